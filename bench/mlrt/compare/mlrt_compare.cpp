// The runtime's side of the comparison against ONNX Runtime (compare.py
// drives it; never part of CI).
//
//   mlrt_compare write DIR LAYERS fp32|fp16|int8
//     Writes DIR/encoder.mlmodelc, a FastConformer-sized encoder (LAYERS
//     layers, width 1024, 8 heads, feed-forward 4096, depthwise conv k = 9,
//     188 frames) with seeded weights, and the same weights as raw
//     little-endian files in DIR/weights/ listed in DIR/manifest.txt
//     ("name kind rows cols" per line; kind f32, f16 or i8 + a per-row f32
//     scale file NAME.scale) for make_onnx.py. Also DIR/step.mlmodelc and
//     its weights: one step of a two-layer 640-wide LSTM and a 640-wide joint;
//     and DIR/decoder.mlmodelc and its weights: one step of a LAYERS-layer
//     transformer decoder with its key/value cache in states.
//
//   mlrt_compare serve
//     Reads commands on stdin and answers one line each:
//       load FOLDER THREADS NAME:PATH:DIMS[:f16]... -> "ok LOAD_MS" (each input: raw
//                                             f32, or f16 with ":f16", in PATH, DIMS
//                                             like 1x188x1024; a NAME that is one of
//                                             the model's states fills that state,
//                                             which every later call then uses)
//       time ITERATIONS                     -> "ok MIN_MS MEDIAN_MS"
//       output PATH                         -> writes the first output as raw f32, "ok"
//       memory                              -> "ok PEAK_RSS_MIB RSS_MIB" (peak since the last load)
//       kernels automatic|avx512|avx2|portable -> "ok FAMILY": the matrix kernels of later
//                                             loads, as resolved on this CPU
//       integer on|off                      -> "ok": ModelConfiguration::integerProducts of later loads
//     compare.py gives both runtimes the same input files.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "mlrt/array/half.h"
#include "mlrt/model/model.h"
#include "support/mlrt/model_folder.h"

namespace {

using namespace mlrt;
using namespace mlrt::testing;
namespace fs = std::filesystem;

// The program text below repeats these sizes as literals (188, 1024, 4096, 8 heads of 128), so
// changing a constant here means changing the shapes in the text as well.
constexpr std::int64_t kFrames = 188, kWidth = 1024, kHeads = 8, kFeed = 4096, kKernel = 9;
// Cache positions of the decoder step.
constexpr std::int64_t kContext = 512;

// Weights of both programs: the blob and the raw files for the ONNX graph.
class Weights {
public:
    // The matrix, vector and tensor methods work alike: they draw seeded values, write them as raw
    // files with a manifest line, add the same values to the blob, and return the declaration that
    // binds the name in the program text. One call thus keeps both runtimes on equal weights.
    Weights(fs::path dir, std::string precision) : dir_(std::move(dir)), precision_(std::move(precision)) {
        // The folders must exist before the manifest is opened, since a file stream does not
        // create them.
        fs::create_directories(dir_ / "weights");
        manifest_.open(dir_ / "manifest.txt");
    }
    // A [rows, cols] product weight in the chosen precision.
    std::string matrix(const std::string& name, std::int64_t rows, std::int64_t cols) {
        // Each weight takes the next seed, so adding or dropping a call changes the values of the
        // weights after it. The spread 1/sqrt(cols) keeps the size of a product's output near that
        // of its input; for 1024 columns it is 1/32.
        auto v = randomWeights(static_cast<std::size_t>(rows * cols), seed_++, 1.0f / std::sqrt(float(cols)));
        std::string shape = "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
        if (precision_ == "fp16") {
            std::vector<float> h(v.size());
            // Both sides get the values after rounding to half precision. The raw file still
            // stores them as four-byte floats, because raw() writes floats whatever the kind says.
            roundToHalf(v, h);
            raw(name, "f16", rows, cols, h);
            return "tensor<fp16, " + shape + "> " + name +
                   " = const()[val = " + blobTensor("fp16", {rows, cols}, w_.addFloat16(h)) + "];\n";
        }
        if (precision_ == "fp32") {
            raw(name, "f32", rows, cols, v);
            return "tensor<fp32, " + shape + "> " + name +
                   " = const()[val = " + blobTensor("fp32", {rows, cols}, w_.addFloat32(v)) + "];\n";
        }
        // What remains is int8: symmetric quantisation with one scale per row and no offset.
        std::vector<std::int8_t> q(v.size());
        std::vector<float> scales(static_cast<std::size_t>(rows));
        for (std::int64_t r = 0; r < rows; ++r) {
            // The tiny floor keeps the scale above zero, so a row of zeros does not divide by zero
            // below.
            float m = 1e-12f;
            for (std::int64_t c = 0; c < cols; ++c)
                m = std::max(m, std::abs(v[static_cast<std::size_t>(r * cols + c)]));
            // The largest magnitude of the row maps to 127. With a maximum of 0.0635 the scale is
            // 0.0005, and a value of -0.02 is stored as -40. The codes therefore stay within -127
            // to 127.
            scales[static_cast<std::size_t>(r)] = m / 127.0f;
            for (std::int64_t c = 0; c < cols; ++c)
                q[static_cast<std::size_t>(r * cols + c)] = static_cast<std::int8_t>(
                    std::lround(v[static_cast<std::size_t>(r * cols + c)] / scales[static_cast<std::size_t>(r)]));
        }
        // This case writes its own manifest line and files, since raw() handles float data only:
        // one byte per value, plus a second file with one f32 scale per row.
        manifest_ << name << " i8 " << rows << " " << cols << "\n";
        write(dir_ / "weights" / (name + ".bin"), q.data(), q.size());
        write(dir_ / "weights" / (name + ".scale"), scales.data(), scales.size() * 4);
        // The declared type is fp32 because the operation yields data times scale, so the linear
        // layers that use the name read the same in all three precisions.
        return "tensor<fp32, " + shape + "> " + name +
               " = constexpr_blockwise_shift_scale(data = " + blobTensor("int8", {rows, cols}, w_.addInt8(q)) +
               ", scale = " + blobTensor("fp32", {rows, 1}, w_.addFloat32(scales)) + ");\n";
    }
    // An fp32 vector (biases, norms): seeded around `center`.
    std::string vector(const std::string& name, std::int64_t n, float center, float spread) {
        // Vectors stay fp32 in every precision. Gains and variances are centred on 1, biases and
        // means on 0.
        auto v = randomWeights(static_cast<std::size_t>(n), seed_++, spread);
        for (auto& x : v) x += center;
        raw(name, "f32", 1, n, v);
        return "tensor<fp32, [" + std::to_string(n) + "]> " + name +
               " = const()[val = " + blobTensor("fp32", {n}, w_.addFloat32(v)) + "];\n";
    }
    // An fp32 tensor of any shape, kept fp32 in every precision (small).
    std::string tensor(const std::string& name, std::vector<std::int64_t> dims, float spread) {
        std::int64_t n = 1;
        std::string text;
        for (auto d : dims) {
            n *= d;
            text += (text.empty() ? "" : ", ") + std::to_string(d);
        }
        auto v = randomWeights(static_cast<std::size_t>(n), seed_++, spread);
        // The manifest has room for two sizes only, so the trailing dimensions are folded into the
        // columns: the depthwise weight [1024, 1, 9] is listed as 1024 by 9.
        raw(name, "f32", dims[0], n / dims[0], v);
        return "tensor<fp32, [" + text + "]> " + name +
               " = const()[val = " + blobTensor("fp32", dims, w_.addFloat32(v)) + "];\n";
    }
    const WeightBlobWriter& writer() const { return w_; }

private:
    static void roundToHalf(const std::vector<float>& in, std::vector<float>& out) {
        out = in;
        roundToHalfInPlace(out.data(), out.size());
    }
    static void write(const fs::path& p, const void* data, std::size_t bytes) {
        std::ofstream f(p, std::ios::binary);
        f.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    }
    void raw(const std::string& name, const char* kind, std::int64_t rows, std::int64_t cols,
             const std::vector<float>& v) {
        manifest_ << name << " " << kind << " " << rows << " " << cols << "\n";
        write(dir_ / "weights" / (name + ".bin"), v.data(), v.size() * 4);
    }
    fs::path dir_;
    std::string precision_;
    std::ofstream manifest_;
    // Starts at 1 for each Weights object, so a program's weights do not depend on which programs
    // were written before it.
    unsigned seed_ = 1;
    WeightBlobWriter w_;
};

// A layer norm over the last axis of `x` (of type `T`) with seeded gain and bias.
std::string layerNorm(Weights& w, const std::string& T, const std::string& name, const std::string& x) {
    // Gain and bias are declared ahead of the operation that names them. The result is called name
    // itself, which lets a caller choose it as a program output. The epsilon, 0x1.4f8b58p-17, is
    // 1e-5 as a float.
    return w.vector(name + "_g", kWidth, 1.0f, 0.1f) + w.vector(name + "_b", kWidth, 0.0f, 0.1f) + T + name +
           " = layer_norm(axes = tensor<int32, [1]>([-1]), beta = " + name +
           "_b, epsilon = fp32(0x1.4f8b58p-17), gamma = " + name + "_g, x = " + x + ");\n";
}

// A half-step feed-forward module from `x` to `y` over `rows` rows.
std::string feedForward(Weights& w, std::int64_t rows, const std::string& f, const std::string& x,
                        const std::string& y) {
    const std::string T = "tensor<fp32, [1, " + std::to_string(rows) + ", 1024]> ";
    const std::string H = "tensor<fp32, [1, " + std::to_string(rows) + ", 4096]> ";
    // Computes y = x + 0.5 * w2(silu(w1(norm(x)))), where 0x1p-1 is the 0.5. Matrices are given as
    // output by input size, so w1 is 4096 by 1024 and w2 the reverse. The prefix f goes in front
    // of each inner name to keep the modules of one program apart.
    return layerNorm(w, T, f + "n", x) + w.matrix(f + "w1", kFeed, kWidth) + w.vector(f + "b1", kFeed, 0, 0.02f) +
           w.matrix(f + "w2", kWidth, kFeed) + w.vector(f + "b2", kWidth, 0, 0.02f) + H + f + "h = linear(bias = " + f +
           "b1, weight = " + f + "w1, x = " + f + "n);\n" + H + f + "s = silu(x = " + f + "h);\n" + T + f +
           "o = linear(bias = " + f + "b2, weight = " + f + "w2, x = " + f + "s);\n" + T + f + "half = mul(x = " + f +
           "o, y = fp32(0x1p-1));\n" + T + y + " = add(x = " + x + ", y = " + f + "half);\n";
}

// The attention's weights (query, key, value, output, with biases) and the
// query, key and value of `x` ([1, rows, 1024]) split into 8 heads of 128:
// `<p>qh`, `<p>kh`, `<p>vh`, each [1, 8, rows, 128].
std::string headProjections(Weights& w, const std::string& p, std::int64_t rows, const std::string& x) {
    const std::string R = std::to_string(rows);
    std::string b;
    // The output projection "o" is only declared here; the caller applies it after joining the
    // heads again.
    for (const char* n : {"q", "k", "v", "o"})
        b += w.matrix(p + "w" + n, kWidth, kWidth) + w.vector(p + "b" + n, kWidth, 0, 0.02f);
    // For each of the three, the 1024 values of a row are reshaped to 8 by 128 (the name ending in
    // 4) and the head axis is moved ahead of the rows (the name ending in h), so that one matmul
    // handles all heads.
    for (const char* n : {"q", "k", "v"})
        b += "tensor<fp32, [1, " + R + ", 1024]> " + p + n + " = linear(bias = " + p + "b" + n + ", weight = " + p +
             "w" + n + ", x = " + x + ");\n" + "tensor<fp32, [1, " + R + ", 8, 128]> " + p + n +
             "4 = reshape(shape = tensor<int32, [4]>([1, " + R + ", 8, 128]), x = " + p + n + ");\n" +
             "tensor<fp32, [1, 8, " + R + ", 128]> " + p + n +
             "h = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = " + p + n + "4);\n";
    return b;
}

std::string layer(Weights& w, int i, const std::string& in, const std::string& out) {
    // The layer number in the prefix keeps names unique across the program. Within a layer the
    // residual stream runs from in through r1 (feed-forward), r2 (attention), r3 (convolution) and
    // r4 (feed-forward) to out.
    std::string p = "l" + std::to_string(i) + "_";
    const std::string T = "tensor<fp32, [1, 188, 1024]> ";
    auto ln = [&](const std::string& name, const std::string& x) { return layerNorm(w, T, name, x); };
    auto ff = [&](const std::string& f, const std::string& x, const std::string& y) {
        return feedForward(w, kFrames, f, x, y);
    };
    std::string b = ff(p + "f1", in, p + "r1");
    // Self-attention: 8 heads of 128, the scale and key transpose as converters write them.
    const std::string H = "tensor<fp32, [1, 8, 188, 128]> ";
    b += ln(p + "an", p + "r1") + headProjections(w, p, kFrames, p + "an");
    // Scaling the query before the product gives the same scores as scaling them afterwards. After
    // the weighted sum the head axis is moved back behind the frames before the reshape to 1024;
    // without that, the reshape would mix values of different frames.
    b += H + p + "qs = mul(x = " + p + "qh, y = fp32(0x1.6a09e6p-4));\n" +  // 1/sqrt(128)
         "tensor<fp32, [1, 8, 128, 188]> " + p + "kt = transpose(perm = tensor<int32, [4]>([0, 1, 3, 2]), x = " + p +
         "kh);\n" + "tensor<fp32, [1, 8, 188, 188]> " + p + "sc = matmul(x = " + p + "qs, y = " + p + "kt);\n" +
         "tensor<fp32, [1, 8, 188, 188]> " + p + "pr = softmax(axis = int32(-1), x = " + p + "sc);\n" + H + p +
         "at = matmul(x = " + p + "pr, y = " + p + "vh);\n" + "tensor<fp32, [1, 188, 8, 128]> " + p +
         "ab = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = " + p + "at);\n" + T + p +
         "am = reshape(shape = tensor<int32, [3]>([1, 188, 1024]), x = " + p + "ab);\n" + T + p +
         "ao = linear(bias = " + p + "bo, weight = " + p + "wo, x = " + p + "am);\n" + T + p + "r2 = add(x = " + p +
         "r1, y = " + p + "ao);\n";
    // Convolution module: pointwise + GLU, depthwise k = 9, batch norm, SiLU, pointwise.
    b += ln(p + "cn", p + "r2") + w.matrix(p + "pw1", 2 * kWidth, kWidth) + w.vector(p + "pb1", 2 * kWidth, 0, 0.02f) +
         w.matrix(p + "pw2", kWidth, kWidth) + w.vector(p + "pb2", kWidth, 0, 0.02f) +
         w.tensor(p + "dw", {kWidth, 1, kKernel}, 0.3f) + w.vector(p + "db", kWidth, 0, 0.02f) +
         w.vector(p + "bnm", kWidth, 0, 0.1f) + w.vector(p + "bnv", kWidth, 1.0f, 0.2f) +
         w.vector(p + "bng", kWidth, 1.0f, 0.1f) + w.vector(p + "bnb", kWidth, 0, 0.1f);
    // The first linear layer doubles the width to 2048 and the split halves it again: one half is
    // multiplied by the sigmoid of the other. The convolution wants channels before time, hence
    // the transposes around it. Padding 4 on each side keeps the length: 188 + 8 - 9 + 1 = 188.
    b += "tensor<fp32, [1, 188, 2048]> " + p + "c1 = linear(bias = " + p + "pb1, weight = " + p + "pw1, x = " + p +
         "cn);\n" + T + p + "ga, " + T + p + "gb = split(axis = int32(-1), num_splits = int32(2), x = " + p + "c1);\n" +
         T + p + "gs = sigmoid(x = " + p + "gb);\n" + T + p + "glu = mul(x = " + p + "ga, y = " + p + "gs);\n" +
         "tensor<fp32, [1, 1024, 188]> " + p + "ct = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = " + p +
         "glu);\n" + "tensor<fp32, [1, 1024, 188]> " + p + "dc = conv(bias = " + p +
         "db, groups = int32(1024), pad = " + "tensor<int32, [2]>([4, 4]), pad_type = string(\"custom\"), weight = " +
         p + "dw, x = " + p + "ct);\n" + "tensor<fp32, [1, 1024, 188]> " + p + "bn = batch_norm(beta = " + p +
         "bnb, epsilon = fp32(0x1.4f8b58p-17), " + "gamma = " + p + "bng, mean = " + p + "bnm, variance = " + p +
         "bnv, x = " + p + "dc);\n" + "tensor<fp32, [1, 1024, 188]> " + p + "sw = silu(x = " + p + "bn);\n" + T + p +
         "cb = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = " + p + "sw);\n" + T + p +
         "c2 = linear(bias = " + p + "pb2, weight = " + p + "pw2, x = " + p + "cb);\n" + T + p + "r3 = add(x = " + p +
         "r2, y = " + p + "c2);\n";
    b += ff(p + "f2", p + "r3", p + "r4");
    // The closing norm takes the name out directly, so the next layer can read it as input, or the
    // program can return it.
    b += ln(out, p + "r4");
    return b;
}

// One decoding step: a two-layer 640-wide LSTM on the previous token's
// embedding, then a joint (encoder frame + prediction, tanh, 640 -> 1025).
std::string stepProgram(Weights& w) {
    std::string b;
    for (int l = 0; l < 2; ++l) {
        std::string p = "s" + std::to_string(l) + "_";
        // The rows are 4 * 640 because an LSTM computes four gate vectors from one product. Both
        // weight matrices have 640 columns, as the input and the hidden state have the same width.
        b += w.matrix(p + "wih", 4 * 640, 640) + w.matrix(p + "whh", 4 * 640, 640) +
             w.vector(p + "b", 4 * 640, 0, 0.02f);
    }
    b += w.matrix("je", 640, 640) + w.matrix("jp", 640, 640) + w.vector("jb", 640, 0, 0.02f) +
         w.matrix("jo", 1025, 640) + w.vector("job", 1025, 0, 0.02f);
    // The LSTM wants a sequence, so the single embedding becomes one of length 1. The zero state
    // is spelt out in the text as 640 literals and serves as initial hidden and cell state of both
    // layers, so no call depends on an earlier one.
    b += "tensor<fp32, [1, 1, 640]> x3 = reshape(shape = tensor<int32, [3]>([1, 1, 640]), x = x);\n"
         "tensor<fp32, [1, 640]> z = const()[val = tensor<fp32, [1, 640]>(" +
         [] {
             std::string s = "[[";
             for (int i = 0; i < 640; ++i) s += i ? ", 0x0p+0" : "0x0p+0";
             return s + "]]";
         }() +
         ")];\n";
    std::string in = "x3";
    for (int l = 0; l < 2; ++l) {
        std::string p = "s" + std::to_string(l) + "_";
        b += "tensor<fp32, [1, 1, 640]> " + p + "y, tensor<fp32, [1, 640]> " + p + "h, tensor<fp32, [1, 640]> " + p +
             "c = lstm(bias = " + p +
             "b, initial_c = z, initial_h = z, output_sequence = bool(true), weight_hh = " + p +
             "whh, weight_ih = " + p + "wih, x = " + in + ");\n";
        in = p + "y";
    }
    // The sequence output of the second layer has one step and is flattened to [1, 640]. Only the
    // encoder branch of the joint has a bias; as the two branches are added, a second one would be
    // redundant.
    b += "tensor<fp32, [1, 640]> pred = reshape(shape = tensor<int32, [2]>([1, 640]), x = " + in +
         ");\n"
         "tensor<fp32, [1, 640]> je_o = linear(bias = jb, weight = je, x = enc);\n"
         "tensor<fp32, [1, 640]> jp_o = linear(weight = jp, x = pred);\n"
         "tensor<fp32, [1, 640]> js = add(x = je_o, y = jp_o);\n"
         "tensor<fp32, [1, 640]> jt = tanh(x = js);\n"
         "tensor<fp32, [1, 1025]> y = linear(bias = job, weight = jo, x = jt);\n";
    return program("tensor<fp32, [1, 640]> x, tensor<fp32, [1, 640]> enc", b, "y");
}

// One step of a transformer decoder with its key/value cache: LAYERS layers
// of self-attention (8 heads of 128) over a cache of kContext positions
// held in fp16 states, then a half-step feed-forward module. The step's
// keys and values are written at position `pos` (read the cache, update
// that position, write the cache back); `mask` is added to the scores
// (0 up to `pos`, -1e9 after). `onehot` marks `pos` for the ONNX graph,
// which cannot index by a tensor; this program leaves it unused.
std::string decoderStepProgram(Weights& w, int layers) {
    const std::string X = std::to_string(kContext), T = "tensor<fp32, [1, 1, 1024]> ";
    const std::string H = "tensor<fp32, [1, 8, 1, 128]> ", H16 = "tensor<fp16, [1, 8, 1, 128]> ";
    const std::string C = "tensor<fp16, [1, 8, " + X + ", 128]> ", CF = "tensor<fp32, [1, 8, " + X + ", 128]> ";
    const std::string S = "tensor<fp32, [1, 8, 1, " + X + "]> ";
    std::string params = "tensor<fp32, [1, 1, 1024]> x, tensor<fp32, [1]> pos, tensor<fp32, [1, 1, 1, " + X +
                         "]> mask, tensor<fp32, [1, 1, " + X + ", 1]> onehot";
    // The position arrives as a float and is cast to an index. The slice bounds are built from it:
    // position 5 gives begin [0, 0, 5, 0] and end [1, 8, 6, 128], one cache row in all heads. The
    // position must lie in 0 to 511.
    std::string b =
        "tensor<int32, [1]> posi = cast(dtype = string(\"int32\"), x = pos);\n"
        "tensor<int32, [4]> at0 = concat(axis = int32(0), interleave = bool(false), values = "
        "(tensor<int32, [2]>([0, 0]), posi, tensor<int32, [1]>([0])));\n"
        "tensor<int32, [4]> at1 = add(x = at0, y = tensor<int32, [4]>([1, 8, 1, 128]));\n";
    std::string x = "x";
    for (int i = 0; i < layers; ++i) {
        const std::string p = "d" + std::to_string(i) + "_";
        // Each layer adds two states, k0 and v0 for the first. These are also the names by which
        // the load command of serve() can fill the caches.
        params += ", state<" + C + "> k" + std::to_string(i) + ", state<" + C + "> v" + std::to_string(i);
        b += layerNorm(w, T, p + "an", x) + headProjections(w, p, 1, p + "an");
        for (const char* n : {"k", "v"}) {
            const std::string state = n + std::to_string(i);
            // The new row is written into the cache before attention uses it, so the step attends
            // to itself as well. The state is held in fp16: the row is narrowed before the update,
            // and the updated cache is widened to fp32 for the products.
            b += H16 + p + n + "16 = cast(dtype = string(\"fp16\"), x = " + p + n + "h);\n" + C + p + n +
                 "c = read_state(input = " + state + ");\n" + C + p + n + "u = slice_update(begin = at0, end = at1, " +
                 "update = " + p + n + "16, x = " + p + n + "c);\n" + "write_state(data = " + p + n +
                 "u, input = " + state + ");\n" + CF + p + n + "f = cast(dtype = string(\"fp32\"), x = " + p + n +
                 "u);\n";
        }
        // A single query against 512 keys gives scores of shape [1, 8, 1, 512]. The mask is
        // broadcast over the 8 heads and must be added before the softmax, where -1e9 drives the
        // weight of a masked position to practically zero.
        b += H + p + "qs = mul(x = " + p + "qh, y = fp32(0x1.6a09e6p-4));\n" + S + p +
             "sc = matmul(transpose_x = bool(false), transpose_y = bool(true), x = " + p + "qs, y = " + p + "kf);\n" +
             S + p + "sm = add(x = " + p + "sc, y = mask);\n" + S + p + "pr = softmax(axis = int32(-1), x = " + p +
             "sm);\n" + H + p + "at = matmul(x = " + p + "pr, y = " + p + "vf);\n" + "tensor<fp32, [1, 1, 8, 128]> " +
             p + "ab = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = " + p + "at);\n" + T + p +
             "am = reshape(shape = tensor<int32, [3]>([1, 1, 1024]), x = " + p + "ab);\n" + T + p +
             "ao = linear(bias = " + p + "bo, weight = " + p + "wo, x = " + p + "am);\n" + T + p + "r1 = add(x = " + x +
             ", y = " + p + "ao);\n";
        // Only the last layer produces the name y that the program returns, so at least one layer
        // is needed.
        const std::string next = i + 1 == layers ? "y" : p + "out";
        b += feedForward(w, 1, p + "f", p + "r1", next);
        x = next;
    }
    // Model states belong to the iOS 18 program version, so it is named here.
    return program(params, b, "y", "ios18");
}

int write(const fs::path& dir, int layers, const std::string& precision) {
    // Checked before a file is written. Weights::matrix treats any precision other than fp16 and
    // fp32 as int8, so a misspelt name must be stopped here.
    if (precision != "fp32" && precision != "fp16" && precision != "int8") {
        std::cerr << "precision must be fp32, fp16 or int8\n";
        return 2;
    }
    {
        // Each program gets a subfolder with its own manifest and weights. The block ends the life
        // of w, which flushes and closes the manifest before the next program starts.
        Weights w(dir / "encoder", precision);
        std::string b;
        std::string x = "x";
        for (int i = 0; i < layers; ++i) {
            // Layers are chained by name: h0, h1 and so on, with y for the last.
            std::string y = i + 1 == layers ? "y" : "h" + std::to_string(i);
            b += layer(w, i, x, y);
            x = y;
        }
        // The folder is written only after all layers have been generated, because the layers add
        // their weights to the blob while their text is being built.
        writeModelFolder(dir / "encoder" / "encoder.mlmodelc",
                         program("tensor<fp32, [1, 188, 1024]> x", b, "y", "ios18"), &w.writer());
    }
    {
        Weights w(dir / "step", precision);
        std::string text = stepProgram(w);
        writeModelFolder(dir / "step" / "step.mlmodelc", text, &w.writer());
    }
    {
        Weights w(dir / "decoder", precision);
        std::string text = decoderStepProgram(w, layers);
        writeModelFolder(dir / "decoder" / "decoder.mlmodelc", text, &w.writer());
    }
    return 0;
}

// The key comes without its colon; the extra 1 in the substr call skips it. The kernel reports kB,
// so the result is in MiB, or 0 if no line starts with the key.
double statusMiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key) + 1)) / 1024.0;
    return 0;
}

// Keeps the loaded model, its state and its inputs between commands, so load has to come before
// time and output. Each command gets one reply line, flushed at once with endl, because the
// driving process waits for it.
int serve() {
    std::shared_ptr<Model> model;
    std::shared_ptr<State> state;
    std::vector<MultiArray> inputs;
    std::vector<std::string> names;
    std::string line;
    MatrixKernels kernels = MatrixKernels::automatic;
    bool integerProducts = ModelConfiguration{}.integerProducts;
    using Clock = std::chrono::steady_clock;
    // Builds the feature provider anew from the stored inputs. A model with states runs on the one
    // shared state, so whatever a call writes there is seen by the next call.
    auto run = [&] {
        DictionaryFeatureProvider in;
        for (std::size_t i = 0; i < inputs.size(); ++i) in.set(names[i], inputs[i]);
        return state ? model->prediction(in, *state) : model->prediction(in);
    };
    while (std::getline(std::cin, line)) {
        std::istringstream cmd(line);
        std::string op;
        cmd >> op;
        // A failing command turns into one error line, and the loop goes on with the next command.
        try {
            if (op == "load") {
                std::string folder;
                int threads = 0;
                cmd >> folder >> threads;
                // The old model, state and inputs are released before the peak is reset, so that
                // the memory command reports on the new model alone.
                model.reset();
                state.reset();
                inputs.clear();
                names.clear();
                std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak resident size
                ModelConfiguration config;
                config.maximumThreads = threads;
                config.matrixKernels = kernels;
                config.integerProducts = integerProducts;
                // Only Model::load is timed; making the state and reading the input files come
                // after the clock has stopped.
                auto t0 = Clock::now();
                model = Model::load(folder, config);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                // For a model without states the pointer stays null, which makes run() pick the
                // plain prediction call.
                if (!model->description().states.empty()) state = model->makeState();
                std::string spec;
                while (cmd >> spec) {
                    std::vector<std::string> fields;
                    std::istringstream parts(spec);
                    // Splits on colons, so x:/tmp/x.bin:1x188x1024 gives three fields and a path
                    // cannot itself contain a colon.
                    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
                    if (fields.size() < 3) throw std::runtime_error("input " + spec + " is not NAME:PATH:DIMS");
                    const bool half = fields.size() > 3 && fields[3] == "f16";
                    Shape shape;
                    std::istringstream dims(fields[2]);
                    // The text 1x188x1024 becomes the shape {1, 188, 1024}. A part that is not a
                    // number makes stoll throw, which is reported as an error line.
                    for (std::string d; std::getline(dims, d, 'x');) shape.push_back(std::stoll(d));
                    MultiArray array(shape, half ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32);
                    std::ifstream f(fields[1], std::ios::binary);
                    // The shape decides how many bytes are read: 1x188x1024 as f32 takes 770,048
                    // bytes, and half of that as f16.
                    f.read(static_cast<char*>(array.dataAs<void>()),
                           static_cast<std::streamsize>(array.count() * (half ? 2 : 4)));
                    const auto& states = model->description().states;
                    // An input named like a state is copied into that state and then skipped, so
                    // it is not passed again as a feature. It has to be f16 and of the state's
                    // exact shape, as the bytes are copied without conversion.
                    if (std::any_of(states.begin(), states.end(), [&](auto& d) { return d.name == fields[0]; })) {
                        state->withMultiArray(fields[0], [&](MultiArray& buffer) {
                            if (buffer.shape() != shape || !half)
                                throw std::runtime_error("state " + fields[0] + " takes f16 of its own shape");
                            std::memcpy(buffer.dataAs<void>(), array.dataAs<void>(),
                                        static_cast<std::size_t>(array.count() * 2));
                        });
                        continue;
                    }
                    // The two lists run in parallel: run() pairs names[i] with inputs[i].
                    names.push_back(fields[0]);
                    inputs.push_back(array);
                }
                std::cout << "ok " << ms << std::endl;
            } else if (op == "time") {
                // A bare time command runs once.
                int iterations = 1;
                cmd >> iterations;
                std::vector<double> ms;
                for (int i = 0; i < iterations; ++i) {
                    auto t0 = Clock::now();
                    run();
                    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
                std::sort(ms.begin(), ms.end());
                // After sorting, the first entry is the minimum. For an even count the median is
                // the upper of the two middle values, for example the third smallest of four.
                std::cout << "ok " << ms.front() << " " << ms[ms.size() / 2] << std::endl;
            } else if (op == "output") {
                std::string path;
                cmd >> path;
                // Makes a fresh prediction rather than reusing one from time, so on a model with
                // states it also updates them once more.
                auto out = run();
                MultiArray y = out->multiArray(model->description().outputs[0].name);
                std::ofstream f(path, std::ios::binary);
                for (std::int64_t k = 0; k < y.count(); ++k) {
                    // Walking by logical index through offsetOf writes the values densely in
                    // order, whatever the layout in memory. The cast makes the file f32 for any
                    // element type.
                    float v = static_cast<float>(y.valueAtOffset(y.offsetOf(k)));
                    f.write(reinterpret_cast<const char*>(&v), 4);
                }
                // The file is complete before the caller hears back and reads it.
                f.close();
                std::cout << "ok" << std::endl;
            } else if (op == "kernels") {
                std::string name;
                cmd >> name;
                // An unknown name leaves the earlier choice in place. The choice takes effect only
                // at the next load, which copies it into the configuration.
                bool known = false;
                for (MatrixKernels k :
                     {MatrixKernels::automatic, MatrixKernels::avx512, MatrixKernels::avx2, MatrixKernels::portable})
                    if (name == toString(k)) kernels = k, known = true;
                // The reply names the resolved family, not the requested one, so the caller learns
                // what automatic stands for on this machine.
                if (known)
                    std::cout << "ok " << toString(resolveMatrixKernels(kernels)) << std::endl;
                else
                    std::cout << "error unknown kernels " << name << std::endl;
            } else if (op == "integer") {
                std::string value;
                cmd >> value;
                // Anything else leaves the setting as it was. Like the kernels, it is read at the
                // next load.
                if (value == "on" || value == "off") {
                    integerProducts = value == "on";
                    std::cout << "ok" << std::endl;
                } else {
                    std::cout << "error integer takes on or off" << std::endl;
                }
            } else if (op == "memory") {
                // Peak first, then current size, both in MiB.
                std::cout << "ok " << statusMiB("VmHWM") << " " << statusMiB("VmRSS") << std::endl;
            } else {
                std::cout << "error unknown command" << std::endl;
            }
        } catch (const std::exception& e) {
            std::cout << "error " << e.what() << std::endl;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Five arguments with the program name: write, the folder, the number of layers and the
    // precision. The exit code is that of the chosen mode, and a call that fits neither form
    // prints the usage and returns 2.
    if (argc == 5 && std::string(argv[1]) == "write") return write(argv[2], std::stoi(argv[3]), argv[4]);
    if (argc == 2 && std::string(argv[1]) == "serve") return serve();
    std::cerr << "usage: mlrt_compare write DIR LAYERS fp32|fp16|int8 | mlrt_compare serve\n";
    return 2;
}
