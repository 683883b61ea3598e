#!/usr/bin/python3
"""Writes the ONNX graphs of the comparison from the weights mlrt_compare wrote.

    make_onnx.py DIR LAYERS

DIR/encoder/manifest.txt and DIR/step/manifest.txt list the raw weights
("name kind rows cols"); the graphs compute what the ML programs compute:
DIR/encoder/encoder.onnx (the FastConformer-sized encoder),
DIR/step/step.onnx (two LSTM layers and the joint) and
DIR/decoder/decoder.onnx (one step of a transformer decoder whose fp16
key/value cache comes in as inputs "k<i>", "v<i>" and goes out, updated at
the position "onehot" marks, as outputs "present_k<i>", "present_v<i>"). Product weights are
stored as the program stores them: fp32, fp16 (cast to fp32 in the graph)
or int8 with a scale per output channel (DequantizeLinear). Needs Debian's
python3-onnx (and numpy).
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FRAMES, WIDTH, HEADS, HEAD = 188, 1024, 8, 128
CONTEXT = 512  # cache positions of the decoder step
EPS = float(np.float32(1e-5))


class Graph:
    def __init__(self, folder):
        self.folder = folder
        self.nodes, self.inits = [], []
        self.manifest = {}
        with open(os.path.join(folder, "manifest.txt")) as f:
            for line in f:
                name, kind, rows, cols = line.split()
                self.manifest[name] = (kind, int(rows), int(cols))
        self.count = 0

    def raw(self, name):
        kind, rows, cols = self.manifest[name]
        path = os.path.join(self.folder, "weights", name + ".bin")
        if kind == "i8":
            q = np.fromfile(path, dtype=np.int8).reshape(rows, cols)
            s = np.fromfile(os.path.join(self.folder, "weights", name + ".scale"), dtype=np.float32)
            return kind, q, s
        return kind, np.fromfile(path, dtype=np.float32).reshape(rows, cols), None

    def fresh(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def init(self, name, array):
        self.inits.append(numpy_helper.from_array(array, name))
        return name

    def node(self, op, inputs, outputs=None, **attrs):
        outputs = outputs or [self.fresh(op.lower())]
        self.nodes.append(helper.make_node(op, inputs, outputs, **attrs))
        return outputs[0] if len(outputs) == 1 else outputs

    def const(self, values, dtype=np.float32):
        return self.init(self.fresh("c"), np.array(values, dtype=dtype))

    def vector(self, name):
        return self.init(name, self.raw(name)[1].reshape(-1))

    def weight(self, name):
        """The [in, out] right-hand side of x · Wᵀ, in its stored precision."""
        kind, w, scale = self.raw(name)
        if kind == "i8":
            q = self.init(name + "_q", np.ascontiguousarray(w.T))
            s = self.init(name + "_s", scale)
            z = self.init(name + "_z", np.zeros(scale.shape, dtype=np.int8))
            return self.node("DequantizeLinear", [q, s, z], axis=1)
        if kind == "f16":
            h = self.init(name + "_h", np.ascontiguousarray(w.T).astype(np.float16))
            return self.node("Cast", [h], to=TensorProto.FLOAT)
        return self.init(name, np.ascontiguousarray(w.T))

    def dense(self, name, x):
        """The matrix kept as float32 (recurrent weights), decoded here."""
        kind, w, scale = self.raw(name)
        return w.astype(np.float32) * scale[:, None] if kind == "i8" else w

    def linear(self, x, w, b=None):
        y = self.node("MatMul", [x, self.weight(w)])
        return self.node("Add", [y, self.vector(b)]) if b else y

    def layer_norm(self, x, name):
        return self.node("LayerNormalization", [x, self.vector(name + "_g"), self.vector(name + "_b")], axis=-1,
                         epsilon=EPS)

    def silu(self, x):
        return self.node("Mul", [x, self.node("Sigmoid", [x])])


def feed_forward(g, f, x):
    n = g.layer_norm(x, f + "n")
    h = g.silu(g.linear(n, f + "w1", f + "b1"))
    o = g.linear(h, f + "w2", f + "b2")
    return g.node("Add", [x, g.node("Mul", [o, g.const(0.5)])])


def encoder(folder, layers):
    g = Graph(folder)
    x = "x"
    for i in range(layers):
        out_norm = "y" if i + 1 == layers else "h%d" % i
        # The layer's final norm carries the output's name in the program.
        x = build_layer(g, i, x, out_norm)
    graph = helper.make_graph(g.nodes, "encoder",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, FRAMES, WIDTH])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, FRAMES, WIDTH])], g.inits)
    save(graph, os.path.join(folder, "encoder.onnx"))


def build_layer(g, i, x, norm_name):
    p = "l%d_" % i
    r1 = feed_forward(g, p + "f1", x)
    an = g.layer_norm(r1, p + "an")
    heads = {}
    for n in "qkv":
        v = g.linear(an, p + "w" + n, p + "b" + n)
        v4 = g.node("Reshape", [v, g.const([1, FRAMES, HEADS, HEAD], np.int64)])
        heads[n] = g.node("Transpose", [v4], perm=[0, 2, 1, 3])
    qs = g.node("Mul", [heads["q"], g.const(float(np.float32(1 / np.sqrt(128))))])
    kt = g.node("Transpose", [heads["k"]], perm=[0, 1, 3, 2])
    pr = g.node("Softmax", [g.node("MatMul", [qs, kt])], axis=-1)
    at = g.node("Transpose", [g.node("MatMul", [pr, heads["v"]])], perm=[0, 2, 1, 3])
    am = g.node("Reshape", [at, g.const([1, FRAMES, WIDTH], np.int64)])
    r2 = g.node("Add", [r1, g.linear(am, p + "wo", p + "bo")])
    cn = g.layer_norm(r2, p + "cn")
    c1 = g.linear(cn, p + "pw1", p + "pb1")
    ga, gb = g.node("Split", [c1, g.const([WIDTH, WIDTH], np.int64)], [g.fresh("ga"), g.fresh("gb")], axis=-1)
    glu = g.node("Mul", [ga, g.node("Sigmoid", [gb])])
    ct = g.node("Transpose", [glu], perm=[0, 2, 1])
    dw = g.init(p + "dw", g.raw(p + "dw")[1].reshape(WIDTH, 1, 9))
    dc = g.node("Conv", [ct, dw, g.vector(p + "db")], group=WIDTH, kernel_shape=[9], pads=[4, 4])
    bn = g.node("BatchNormalization", [dc, g.vector(p + "bng"), g.vector(p + "bnb"), g.vector(p + "bnm"),
                                       g.vector(p + "bnv")], epsilon=EPS)
    cb = g.node("Transpose", [g.silu(bn)], perm=[0, 2, 1])
    r3 = g.node("Add", [r2, g.linear(cb, p + "pw2", p + "pb2")])
    r4 = feed_forward(g, p + "f2", r3)
    return g.node("LayerNormalization", [r4, g.vector(norm_name + "_g"), g.vector(norm_name + "_b")],
                  [norm_name], axis=-1, epsilon=EPS)


def step(folder):
    g = Graph(folder)
    x = g.node("Reshape", ["x", g.const([1, 1, 640], np.int64)])
    for l in range(2):
        p = "s%d_" % l
        # Gate blocks: the program's [i, f, o, z] become ONNX's [i, o, f, c].
        order = lambda m: np.concatenate([m[0:640], m[1280:1920], m[640:1280], m[1920:2560]])
        w = g.init(p + "W", order(g.dense(p + "wih", None))[None])
        r = g.init(p + "R", order(g.dense(p + "whh", None))[None])
        b = g.raw(p + "b")[1].reshape(-1)
        bias = g.init(p + "B", np.concatenate([order(b), np.zeros(2560, np.float32)])[None])
        y, _, _ = g.node("LSTM", [x, w, r, bias], [g.fresh("y"), g.fresh("h"), g.fresh("c")], hidden_size=640)
        x = g.node("Reshape", [y, g.const([1, 1, 640], np.int64)])
    pred = g.node("Reshape", [x, g.const([1, 640], np.int64)])
    js = g.node("Add", [g.linear("enc", "je", "jb"), g.linear(pred, "jp")])
    g.linear(g.node("Tanh", [js]), "jo", "job")
    g.nodes[-1].output[0] = "y"
    graph = helper.make_graph(g.nodes, "step",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 640]),
                               helper.make_tensor_value_info("enc", TensorProto.FLOAT, [1, 640])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1025])], g.inits)
    save(graph, os.path.join(folder, "step.onnx"))


def decoder(folder, layers):
    g = Graph(folder)
    f32, f16 = TensorProto.FLOAT, TensorProto.FLOAT16
    at_pos = g.node("Greater", ["onehot", g.const(0.5)])
    x = "x"
    presents = []
    for i in range(layers):
        p = "d%d_" % i
        an = g.layer_norm(x, p + "an")
        heads = {}
        for n in "qkv":
            v = g.linear(an, p + "w" + n, p + "b" + n)
            v4 = g.node("Reshape", [v, g.const([1, 1, HEADS, HEAD], np.int64)])
            heads[n] = g.node("Transpose", [v4], perm=[0, 2, 1, 3])
        for n in "kv":
            # The step's key (value) rounded to fp16 replaces the cache row at the position.
            present = g.node("Where", [at_pos, g.node("Cast", [heads[n]], to=f16), "%s%d" % (n, i)],
                             ["present_%s%d" % (n, i)])
            presents.append(helper.make_tensor_value_info(present, f16, [1, HEADS, CONTEXT, HEAD]))
            heads[n] = g.node("Cast", [present], to=f32)
        qs = g.node("Mul", [heads["q"], g.const(float(np.float32(1 / np.sqrt(128))))])
        kt = g.node("Transpose", [heads["k"]], perm=[0, 1, 3, 2])
        scores = g.node("Add", [g.node("MatMul", [qs, kt]), "mask"])
        pr = g.node("Softmax", [scores], axis=-1)
        at = g.node("Transpose", [g.node("MatMul", [pr, heads["v"]])], perm=[0, 2, 1, 3])
        am = g.node("Reshape", [at, g.const([1, 1, WIDTH], np.int64)])
        r1 = g.node("Add", [x, g.linear(am, p + "wo", p + "bo")])
        x = feed_forward(g, p + "f", r1)
    g.node("Identity", [x], ["y"])
    inputs = [helper.make_tensor_value_info("x", f32, [1, 1, WIDTH]),
              helper.make_tensor_value_info("pos", f32, [1]),
              helper.make_tensor_value_info("mask", f32, [1, 1, 1, CONTEXT]),
              helper.make_tensor_value_info("onehot", f32, [1, 1, CONTEXT, 1])]
    for i in range(layers):
        for n in "kv":
            inputs.append(helper.make_tensor_value_info("%s%d" % (n, i), f16, [1, HEADS, CONTEXT, HEAD]))
    outputs = [helper.make_tensor_value_info("y", f32, [1, 1, WIDTH])] + presents
    graph = helper.make_graph(g.nodes, "decoder", inputs, outputs, g.inits)
    save(graph, os.path.join(folder, "decoder.onnx"))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    # Weights beside the graph: protobuf cannot hold a 2 GiB model in one message.
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                    location=os.path.basename(path) + ".data", size_threshold=1024)


if __name__ == "__main__":
    encoder(os.path.join(sys.argv[1], "encoder"), int(sys.argv[2]))
    step(os.path.join(sys.argv[1], "step"))
    decoder(os.path.join(sys.argv[1], "decoder"), int(sys.argv[2]))
