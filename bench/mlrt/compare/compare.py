#!/usr/bin/python3
"""The runtime against ONNX Runtime on the same weights and inputs.

    compare.py --mlrt BUILD/bench/mlrt/mlrt_compare --ort-modules NODE_MODULES [--layers 24]
               [--precisions fp32,fp16,int8] [--threads 1,2,0] [--rounds 5] [--work DIR]
               [--integer-products] [--models encoder,step,decoder]

For each precision: writes the models (mlrt_compare write, make_onnx.py:
the encoder, the LSTM step and a decoder step with its key/value cache),
loads them in both runtimes side by side (one long-lived process each) and
times them in interleaved rounds (one round of the runtime, one of ONNX
Runtime, and again), keeping each side's minimum. Threads 0 means all
cores. Prints per-call times, their ratio, how far the outputs differ, the
peak resident memory of each process after loading and one prediction, and
the machine's load average.
Not part of CI: it needs python3-onnx and onnxruntime-node (see README.md).
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


class Server:
    def __init__(self, argv, env=None):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise RuntimeError("%s: %s" % (line, answer))
        return [float(v) for v in answer.split()[1:]]

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def inputs_for(folder, specs):
    """Writes each input beside the model: (name, dims) draws uniform values
    in [-1, 1); (name, dims, array) writes the array (fp16 arrays as f16)."""
    rng = np.random.default_rng(99)
    args = []
    for spec in specs:
        name, dims = spec[0], spec[1]
        data = spec[2] if len(spec) > 2 else rng.uniform(-1, 1, size=dims).astype(np.float32)
        path = os.path.join(folder, name + ".input")
        data.reshape(dims).tofile(path)
        kind = ":f16" if data.dtype == np.float16 else ""
        args.append("%s:%s:%s%s" % (name, path, "x".join(str(d) for d in dims), kind))
    return " ".join(args)


def decoder_inputs(folder, layers, context=512, position=300):
    """A step at `position` of a cache filled with seeded fp16 values."""
    rng = np.random.default_rng(7)
    mask = np.where(np.arange(context) <= position, 0.0, -1e9).astype(np.float32)
    onehot = (np.arange(context) == position).astype(np.float32)
    specs = [("x", [1, 1, 1024]), ("pos", [1], np.array([position], np.float32)),
             ("mask", [1, 1, 1, context], mask), ("onehot", [1, 1, context, 1], onehot)]
    for i in range(layers):
        for n in "kv":
            specs.append(("%s%d" % (n, i), [1, 8, context, 128],
                          rng.uniform(-1, 1, size=(1, 8, context, 128)).astype(np.float16)))
    return inputs_for(folder, specs)


def measure(mlrt, ort, model_mlrt, model_onnx, inputs, threads, rounds, iterations, label):
    mlrt.ask("load %s %d %s" % (model_mlrt, threads, inputs))
    ort.ask("load %s %d %s" % (model_onnx, threads, inputs))
    folder = os.path.dirname(model_onnx)
    mlrt.ask("output %s/out.mlrt" % folder)
    ort.ask("output %s/out.ort" % folder)
    a = np.fromfile(folder + "/out.mlrt", dtype=np.float32)
    b = np.fromfile(folder + "/out.ort", dtype=np.float32)
    diff = float(np.max(np.abs(a - b)) / max(1e-30, float(np.max(np.abs(b)))))
    best_m = best_o = float("inf")
    for _ in range(rounds):
        best_m = min(best_m, mlrt.ask("time %d" % iterations)[0])
        best_o = min(best_o, ort.ask("time %d" % iterations)[0])
    mem_m, mem_o = mlrt.ask("memory")[0], ort.ask("memory")[0]
    print("%-26s %7s %10.3f %10.3f %7.2f %10.1e %9.0f %9.0f %6.2f" %
          (label, "all" if threads == 0 else threads, best_m, best_o, best_m / best_o, diff, mem_m, mem_o,
           os.getloadavg()[0]), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mlrt", required=True)
    ap.add_argument("--ort-modules", required=True)
    ap.add_argument("--layers", type=int, default=24)
    ap.add_argument("--precisions", default="fp32,fp16,int8")
    ap.add_argument("--threads", default="1,2,0")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--work", default=None)
    ap.add_argument("--integer-products", action="store_true",
                    help="also time the int8 encoder with ModelConfiguration::integerProducts on")
    ap.add_argument("--models", default="encoder,step,decoder")
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="mlrt-compare-")
    env = dict(os.environ, NODE_PATH=args.ort_modules)
    mlrt = Server([args.mlrt, "serve"])
    ort = Server(["node", "--expose-gc", os.path.join(HERE, "ort_serve.js")], env)
    threads = [int(t) for t in args.threads.split(",")]
    # The other work on the machine changes the all-core rows most: the
    # load average (one minute) is printed before the run and with each row.
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    print("%-26s %7s %10s %10s %7s %10s %9s %9s %6s" %
          ("model", "threads", "mlrt ms", "ORT ms", "ratio", "max diff", "mlrt MiB", "ORT MiB", "load"))
    for precision in args.precisions.split(","):
        folder = os.path.join(work, precision)
        if not os.path.exists(os.path.join(folder, "decoder", "decoder.onnx")):
            subprocess.run([args.mlrt, "write", folder, str(args.layers), precision], check=True)
            subprocess.run([sys.executable, os.path.join(HERE, "make_onnx.py"), folder, str(args.layers)], check=True)
        models = args.models.split(",")
        enc = os.path.join(folder, "encoder")
        enc_inputs = inputs_for(enc, [("x", [1, 188, 1024])])
        for t in threads if "encoder" in models else []:
            measure(mlrt, ort, enc + "/encoder.mlmodelc", enc + "/encoder.onnx", enc_inputs, t, args.rounds, 3,
                    "encoder %d layers %s" % (args.layers, precision))
        if precision == "int8" and args.integer_products and "encoder" in models:
            # The runtime quantises the activations as ONNX Runtime does.
            mlrt.ask("integer on")
            for t in threads:
                measure(mlrt, ort, enc + "/encoder.mlmodelc", enc + "/encoder.onnx", enc_inputs, t, args.rounds, 3,
                        "encoder %d layers int8 integer" % args.layers)
            mlrt.ask("integer off")
        dec = os.path.join(folder, "decoder")
        if "decoder" in models:
            dec_inputs = decoder_inputs(dec, args.layers)
            for t in threads:
                measure(mlrt, ort, dec + "/decoder.mlmodelc", dec + "/decoder.onnx", dec_inputs, t, args.rounds, 10,
                        "decoder step %d layers %s" % (args.layers, precision))
        step = os.path.join(folder, "step")
        step_inputs = inputs_for(step, [("x", [1, 640]), ("enc", [1, 640])])
        for t in sorted(set([1, 0]) & set(threads) or {1}) if "step" in models else []:
            measure(mlrt, ort, step + "/step.mlmodelc", step + "/step.onnx", step_inputs, t, args.rounds, 200,
                    "LSTM step + joint %s" % precision)
    mlrt.close()
    ort.close()


if __name__ == "__main__":
    main()
