#pragma once
// The cache-aware encoder blocks of the Nemotron benchmarks at the real
// models' size: 24 FastConformer blocks at width 1024 (int8 weights, the
// model runtime benchmark's blocks) whose attention reads 70 cached frames
// before each chunk and whose depthwise convolution (kernel 9) reads 8
// cached frames; written as ML program text.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../mlrt/conformer_writer.h"
#include "support/mlrt/model_folder.h"

namespace bench_support {

inline constexpr int kLayers = 24;
inline constexpr int kWidth = bench_support::kConformerWidth;
inline constexpr int kCacheFrames = 70;
inline constexpr int kTimeCache = 8;

inline std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

inline std::string tensor(const std::vector<std::int64_t>& dims) {
    std::string s = "tensor<fp32, [";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]> ";
}

// One cache-aware block of layer `l` from `in` to `out` ([1, T, 1024]); it
// defines `<p>nc` [1, 1, 70, 1024] and `<p>nt` [1, 1, 1024, 8], its next caches.
inline std::string cacheAwareBlock(ConformerWeights& w, int l, std::int64_t T, const std::string& in,
                                   const std::string& out) {
    const std::string p = "L" + std::to_string(l);
    const std::int64_t D = kWidth, C = kCacheFrames, K = C + T;
    std::string b = bench_support::conformerFeedForward(w, p + "f1", static_cast<int>(T), in, p + "r1");
    b += tensor({1, 1, C, D}) + p + "cc4 = slice_by_size(x = cache_channel, begin = " + ints({0, l, 0, 0}) +
         ", size = " + ints({1, 1, C, D}) + ");\n" + tensor({1, C, D}) + p + "cc = reshape(x = " + p +
         "cc4, shape = " + ints({1, C, D}) + ");\n" + tensor({1, 1, D, kTimeCache}) + p +
         "ct4 = slice_by_size(x = cache_time, begin = " + ints({0, l, 0, 0}) +
         ", size = " + ints({1, 1, D, kTimeCache}) + ");\n" + tensor({1, D, kTimeCache}) + p + "tc = reshape(x = " + p +
         "ct4, shape = " + ints({1, D, kTimeCache}) + ");\n";
    // Attention: queries over the chunk, keys and values over cache + chunk.
    b += w.add(p + "wq", D, D) + w.add(p + "wk", D, D) + w.add(p + "wv", D, D) + w.add(p + "wo", D, D);
    b += tensor({1, T, D}) + p + "an = layer_norm(axes = " + ints({-1}) + ", x = " + p + "r1);\n" + tensor({1, K, D}) +
         p + "kv = concat(axis = int32(1), values = (" + p + "cc, " + p + "an));\n" + tensor({1, C, D}) + p +
         "ncs = slice_by_size(x = " + p + "kv, begin = " + ints({0, T, 0}) + ", size = " + ints({1, C, D}) + ");\n" +
         tensor({1, 1, C, D}) + p + "nc = reshape(x = " + p + "ncs, shape = " + ints({1, 1, C, D}) + ");\n" +
         tensor({1, T, D}) + p + "q = linear(weight = " + p + "wq, x = " + p + "an);\n" + tensor({1, K, D}) + p +
         "k = linear(weight = " + p + "wk, x = " + p + "kv);\n" + tensor({1, K, D}) + p + "v = linear(weight = " + p +
         "wv, x = " + p + "kv);\n" + tensor({1, T, 8, 128}) + p + "q4 = reshape(x = " + p +
         "q, shape = " + ints({1, T, 8, 128}) + ");\n" + tensor({1, K, 8, 128}) + p + "k4 = reshape(x = " + p +
         "k, shape = " + ints({1, K, 8, 128}) + ");\n" + tensor({1, K, 8, 128}) + p + "v4 = reshape(x = " + p +
         "v, shape = " + ints({1, K, 8, 128}) + ");\n" + tensor({1, 8, T, 128}) + p +
         "qh = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + "q4);\n" + tensor({1, 8, K, 128}) + p +
         "kh = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + "k4);\n" + tensor({1, 8, K, 128}) + p +
         "vh = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + "v4);\n" + tensor({1, 8, T, 128}) + p +
         "att = scaled_dot_product_attention(key = " + p + "kh, query = " + p + "qh, value = " + p + "vh);\n" +
         tensor({1, T, 8, 128}) + p + "ab = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + "att);\n" +
         tensor({1, T, D}) + p + "am = reshape(x = " + p + "ab, shape = " + ints({1, T, D}) + ");\n" +
         tensor({1, T, D}) + p + "ao = linear(weight = " + p + "wo, x = " + p + "am);\n" + tensor({1, T, D}) + p +
         "r2 = add(x = " + p + "r1, y = " + p + "ao);\n";
    // Convolution module over the cached frames and the chunk.
    b += w.add(p + "pw1", 2 * D, D) + w.add(p + "pw2", D, D) + w.add(p + "dw", D, kTimeCache + 1) +
         w.vector(p + "bm", D, 0.0f) + w.vector(p + "bv", D, 1.0f);
    b += tensor({1, T, D}) + p + "cn = layer_norm(axes = " + ints({-1}) + ", x = " + p + "r2);\n" +
         tensor({1, T, 2 * D}) + p + "c1 = linear(weight = " + p + "pw1, x = " + p + "cn);\n" + tensor({1, T, D}) + p +
         "ga, " + tensor({1, T, D}) + p + "gb = split(axis = int32(-1), num_splits = int32(2), x = " + p + "c1);\n" +
         tensor({1, T, D}) + p + "gs = sigmoid(x = " + p + "gb);\n" + tensor({1, T, D}) + p + "glu = mul(x = " + p +
         "ga, y = " + p + "gs);\n" + tensor({1, D, T}) + p + "gt = transpose(perm = " + ints({0, 2, 1}) + ", x = " + p +
         "glu);\n" + tensor({1, D, kTimeCache + T}) + p + "tw = concat(axis = int32(2), values = (" + p + "tc, " + p +
         "gt));\n" + tensor({1, D, kTimeCache}) + p + "nts = slice_by_size(x = " + p +
         "tw, begin = " + ints({0, 0, T}) + ", size = " + ints({1, D, kTimeCache}) + ");\n" +
         tensor({1, 1, D, kTimeCache}) + p + "nt = reshape(x = " + p + "nts, shape = " + ints({1, 1, D, kTimeCache}) +
         ");\n" + tensor({D, 1, kTimeCache + 1}) + p + "dw3 = reshape(x = " + p +
         "dw, shape = " + ints({D, 1, kTimeCache + 1}) + ");\n" + tensor({1, D, T}) + p +
         "dc = conv(groups = int32(1024), pad_type = string(\"valid\"), weight = " + p + "dw3, x = " + p + "tw);\n" +
         tensor({1, D, T}) + p + "bn = batch_norm(mean = " + p + "bm, variance = " + p + "bv, x = " + p + "dc);\n" +
         tensor({1, D, T}) + p + "sw = silu(x = " + p + "bn);\n" + tensor({1, T, D}) + p +
         "cb = transpose(perm = " + ints({0, 2, 1}) + ", x = " + p + "sw);\n" + tensor({1, T, D}) + p +
         "c2 = linear(weight = " + p + "pw2, x = " + p + "cb);\n" + tensor({1, T, D}) + p + "r3 = add(x = " + p +
         "r2, y = " + p + "c2);\n";
    b += bench_support::conformerFeedForward(w, p + "f2", static_cast<int>(T), p + "r3", out);
    return b;
}

// The name of the last block's output [1, T, 1024] in cacheAwareEncoderBody.
inline std::string lastBlockOutput() { return "L" + std::to_string(kLayers) + "in"; }

// The body both Nemotron encoders share, for chunks of F mel frames behind P
// cached ones: the chunk's mel frames ("fg" [1, 128, T, 8], 8 mel frames of
// 128 bins make one 1024-wide frame) through the 24 blocks, then the caches'
// outputs "cache_channel_out", "cache_time_out" and "cache_len_out". The
// caller adds its "encoded" from lastBlockOutput() or "fg".
inline std::string cacheAwareEncoderBody(ConformerWeights& w, std::int64_t P, std::int64_t F) {
    const std::int64_t T = F / 8, D = kWidth;
    std::string body = tensor({1, 128, F}) + "fm = slice_by_size(x = mel, begin = " + ints({0, 0, P}) +
                       ", size = " + ints({1, 128, F}) + ");\n" + tensor({1, 128, T, 8}) +
                       "fg = reshape(x = fm, shape = " + ints({1, 128, T, 8}) + ");\n" + tensor({1, T, 128, 8}) +
                       "ft = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = fg);\n" + tensor({1, T, D}) +
                       "L0in = reshape(x = ft, shape = " + ints({1, T, D}) + ");\n";
    std::string channels, times;
    for (int l = 0; l < kLayers; ++l) {
        body += cacheAwareBlock(w, l, T, "L" + std::to_string(l) + "in", "L" + std::to_string(l + 1) + "in");
        channels += (l ? ", L" : "L") + std::to_string(l) + "nc";
        times += (l ? ", L" : "L") + std::to_string(l) + "nt";
    }
    body += tensor({1, kLayers, kCacheFrames, D}) + "cache_channel_out = concat(axis = int32(1), values = (" +
            channels + "));\n" + tensor({1, kLayers, D, kTimeCache}) +
            "cache_time_out = concat(axis = int32(1), values = (" + times + "));\n" +
            "tensor<int32, [1]> cache_len_out = add(x = cache_len, y = int32(" + std::to_string(T) + "));\n";
    return body;
}

// The encoder inputs both share: "mel" [1, 128, P + F], "mel_length" and
// the three caches.
inline std::string cacheAwareEncoderInputs(std::int64_t P, std::int64_t F) {
    return tensor({1, 128, P + F}) + "mel, tensor<int32, [1]> mel_length, " +
           tensor({1, kLayers, kCacheFrames, kWidth}) + "cache_channel, " + tensor({1, kLayers, kWidth, kTimeCache}) +
           "cache_time, tensor<int32, [1]> cache_len";
}

// Writes encoder model folders whose weights (the blocks' weights do not
// depend on the chunk) are one file: the first folder's, hard-linked.
class CacheAwareEncoderFolders {
public:
    void write(const std::filesystem::path& encoder, const std::string& program, ConformerWeights& weights) {
        if (firstWeights_.empty()) {
            mlrt::testing::writeModelFolder(encoder, program, &weights.writer());
            firstWeights_ = encoder / "weights" / "weight.bin";
        } else {
            mlrt::testing::writeModelFolder(encoder, program);
            std::filesystem::create_directories(encoder / "weights");
            std::filesystem::create_hard_link(firstWeights_, encoder / "weights" / "weight.bin");
        }
        std::ofstream(encoder / "coremldata.bin") << "compiled";
    }

private:
    std::filesystem::path firstWeights_;
};

// Multiply-adds (×2) of one block over a chunk of T encoder frames.
inline double blockFlops(std::int64_t T) {
    const double t = static_cast<double>(T), D = kWidth, K = t + kCacheFrames;
    return 2 * (2 * t * D * 4 * D * 2)              // feed-forward modules
           + 2 * t * D * D * 2 + 2 * 2 * K * D * D  // q, out; k, v over cache + chunk
           + 2 * 2 * t * K * D                      // scores and weighted values
           + 2 * t * D * 2 * D + 2 * t * D * D;     // pointwise convolutions
}

}  // namespace bench_support
