/*
 * Weights and program text are built together: each weight request appends data to a blob and
 * returns the declaration that refers to it by offset, and the block functions join those
 * declarations to the ops that use them. The text is therefore only valid with the blob it was
 * built against, and both go to the model folder writer. A block is a chain of four modules, each
 * adding its result to the sum left by the one before.
 */
#pragma once
// Writes conformer encoder blocks (feed-forward, multi-head self-attention,
// convolution module, feed-forward; FastConformer-sized by default: width
// 1024, 8 heads, depthwise kernel 31) as ML program text, with fp32, int8
// (per-row scales) or fp16 weights. Shared by the model runtime's benchmark
// and the recognisers' and diarizers' benchmarks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/mlrt/model_folder.h"

namespace bench_support {

using mlrt::testing::blobTensor;
using mlrt::testing::WeightBlobWriter;

inline constexpr int kConformerWidth = 1024;

// The sizes of one block: width, attention heads (of width / heads) and the
// depthwise convolution's kernel; the feed-forward modules are 4 x width.
struct ConformerSize {
    int width = kConformerWidth;
    // Must divide the width exactly (1024 / 8 = 128 per head); the head width is an integer
    // division, and a remainder would make the attention reshape's element count wrong.
    int heads = 8;
    int kernel = 31;
};

// Declares a weight constant: fp32 in the blob, or int8 with per-row scales
// decoded at load time. The blob is its own, or one a model writer shares.
class ConformerWeights {
public:
    // If both flags are set fp16 wins, because add tests it first.
    explicit ConformerWeights(bool int8, bool fp16 = false) : int8_(int8), fp16_(fp16) {}
    // Only the address of the shared blob is kept, so that blob must outlive this object.
    ConformerWeights(WeightBlobWriter& shared, bool int8, bool fp16) : int8_(int8), fp16_(fp16), blob_(&shared) {}
    // By default blob_ points at this object's own member, so a memberwise copy would go on
    // writing into the source's blob.
    ConformerWeights(const ConformerWeights&) = delete;
    ConformerWeights& operator=(const ConformerWeights&) = delete;
    std::string add(const std::string& name, std::int64_t rows, std::int64_t cols) {
        // The seed advances on each call, so matrices differ yet repeat from run to run for the
        // same call order. The last argument shrinks with row length, 1/32 for 1024 columns, to
        // offset the longer sums.
        auto v =
            mlrt::testing::randomWeights(static_cast<std::size_t>(rows * cols), seed_++, 1.0f / std::sqrt(float(cols)));
        std::string shape = "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
        if (fp16_) {
            auto off = blob_->addFloat16(v);
            return "tensor<fp16, " + shape + "> " + name + " = const()[val = " + blobTensor("fp16", {rows, cols}, off) +
                   "];\n";
        }
        if (!int8_) {
            auto off = blob_->addFloat32(v);
            return "tensor<fp32, " + shape + "> " + name + " = const()[val = " + blobTensor("fp32", {rows, cols}, off) +
                   "];\n";
        }
        std::vector<std::int8_t> q(v.size());
        std::vector<float> scales(static_cast<std::size_t>(rows));
        for (std::int64_t r = 0; r < rows; ++r) {
            // The tiny floor keeps the scale above zero for an all-zero row, which would otherwise
            // divide zero by zero below.
            float m = 1e-12f;
            for (std::int64_t c = 0; c < cols; ++c) m = std::max(m, std::abs(v[r * cols + c]));
            // The row's largest magnitude maps to 127 and zero stays zero, so the cast to int8
            // cannot overflow. With a maximum of 0.5 the scale is about 0.00394, and 0.2 is stored
            // as 51, which decodes to about 0.201.
            scales[r] = m / 127.0f;
            for (std::int64_t c = 0; c < cols; ++c)
                q[r * cols + c] = static_cast<std::int8_t>(std::lround(v[r * cols + c] / scales[r]));
        }
        auto qo = blob_->addInt8(q);
        auto so = blob_->addFloat32(scales);
        // The declared type is fp32 although the data is int8, so the ops that use the constant
        // read the same as in the fp32 case. The [rows, 1] scale shape gives one scale per row.
        return "tensor<fp32, " + shape + "> " + name +
               " = constexpr_blockwise_shift_scale(data = " + blobTensor("int8", {rows, cols}, qo) +
               ", scale = " + blobTensor("fp32", {rows, 1}, so) + ");\n";
    }
    // Fills n elements with one value. The int8 flag has no effect here: vectors stay fp32 unless
    // fp16 is set, and the seed is not advanced.
    std::string vector(const std::string& name, std::int64_t n, float value) {
        std::vector<float> v(static_cast<std::size_t>(n), value);
        if (fp16_) {
            auto off = blob_->addFloat16(v);
            return "tensor<fp16, [" + std::to_string(n) + "]> " + name +
                   " = const()[val = " + blobTensor("fp16", {n}, off) + "];\n";
        }
        auto off = blob_->addFloat32(v);
        return "tensor<fp32, [" + std::to_string(n) + "]> " + name +
               " = const()[val = " + blobTensor("fp32", {n}, off) + "];\n";
    }
    const WeightBlobWriter& writer() const { return *blob_; }
    // The element type of the constants `add` declares.
    std::string dtype() const { return fp16_ ? "fp16" : "fp32"; }

private:
    bool int8_;
    bool fp16_;
    unsigned seed_ = 1;
    WeightBlobWriter own_;
    WeightBlobWriter* blob_ = &own_;
};

namespace detail {
// Type prefix of an activation, with a trailing space so that a name can follow. It says fp32 even
// when the weights are fp16; a caller wanting a full fp16 program has to rewrite the text.
inline std::string act(int frames, int width) {
    return "tensor<fp32, [1, " + std::to_string(frames) + ", " + std::to_string(width) + "]> ";
}
}  // namespace detail

// One feed-forward module with half-step residual, names prefixed by `p`.
inline std::string conformerFeedForward(ConformerWeights& w, const std::string& p, int frames, const std::string& in,
                                        const std::string& out, const ConformerSize& size = {}) {
    const int D = size.width;
    const std::string a = detail::act(frames, D), h = detail::act(frames, 4 * D);
    // Weights are [outputs, inputs], so w1 widens 1024 to 4096 and w2 narrows it back. The hex
    // literal 0x1p-1 is 0.5, the half step. Operands of + may be evaluated in either order, so
    // blob order and seeds can vary by compiler, but each declaration carries its own offset.
    return w.add(p + "w1", 4 * D, D) + w.add(p + "w2", D, 4 * D) + a + p +
           "n = layer_norm(axes = tensor<int32, [1]>([-1]), x = " + in + ");\n" + h + p + "h = linear(weight = " + p +
           "w1, x = " + p + "n);\n" + h + p + "a = silu(x = " + p + "h);\n" + a + p + "o = linear(weight = " + p +
           "w2, x = " + p + "a);\n" + a + p + "s = mul(x = " + p + "o, y = fp32(0x1p-1));\n" + a + out +
           " = add(x = " + in + ", y = " + p + "s);\n";
}

// One whole block from `in` to `out` ([1, frames, width]); every name it
// declares starts with `p`.
inline std::string conformerBlock(ConformerWeights& w, const std::string& p, int frames, const std::string& in,
                                  const std::string& out, const ConformerSize& size = {}) {
    const int D = size.width, K = size.kernel;
    const std::string T = std::to_string(frames), W = std::to_string(D), Ks = std::to_string(K);
    const std::string heads = std::to_string(size.heads), headWidth = std::to_string(D / size.heads);
    const std::string a = detail::act(frames, D);
    // The names `in` and `out` are used without the prefix, so they must not clash with names
    // declared here, such as r1 to r3 when the prefix is empty.
    std::string b = conformerFeedForward(w, p + "f1", frames, in, p + "r1", size);
    // Multi-head self-attention.
    b += w.add(p + "wq", D, D) + w.add(p + "wk", D, D) + w.add(p + "wv", D, D) + w.add(p + "wo", D, D);
    const std::string h4 = "tensor<fp32, [1, " + T + ", " + heads + ", " + headWidth + "]> ";
    const std::string hh = "tensor<fp32, [1, " + heads + ", " + T + ", " + headWidth + "]> ";
    // Heads move ahead of frames so that attention runs over frames separately in each head: [1,
    // 188, 1024] becomes [1, 188, 8, 128], then [1, 8, 188, 128]. The permutation swaps two axes
    // and is its own inverse, so the same constant restores the order before the heads are merged.
    b += a + p + "an = layer_norm(axes = tensor<int32, [1]>([-1]), x = " + p + "r1);\n" + a + p +
         "q = linear(weight = " + p + "wq, x = " + p + "an);\n" + a + p + "k = linear(weight = " + p + "wk, x = " + p +
         "an);\n" + a + p + "v = linear(weight = " + p + "wv, x = " + p + "an);\n" + "tensor<int32, [4]> " + p +
         "hs = const()[val = tensor<int32, [4]>([1, " + T + ", " + heads + ", " + headWidth + "])];\n" +
         "tensor<int32, [4]> " + p + "perm = const()[val = tensor<int32, [4]>([0, 2, 1, 3])];\n" + h4 + p +
         "q4 = reshape(shape = " + p + "hs, x = " + p + "q);\n" + h4 + p + "k4 = reshape(shape = " + p +
         "hs, x = " + p + "k);\n" + h4 + p + "v4 = reshape(shape = " + p + "hs, x = " + p + "v);\n" + hh + p +
         "qh = transpose(perm = " + p + "perm, x = " + p + "q4);\n" + hh + p + "kh = transpose(perm = " + p +
         "perm, x = " + p + "k4);\n" + hh + p + "vh = transpose(perm = " + p + "perm, x = " + p + "v4);\n" + hh + p +
         "att = scaled_dot_product_attention(key = " + p + "kh, query = " + p + "qh, value = " + p + "vh);\n" + h4 + p +
         "ab = transpose(perm = " + p + "perm, x = " + p + "att);\n" + a + p +
         "am = reshape(shape = tensor<int32, [3]>([1, " + T + ", " + W + "]), x = " + p + "ab);\n" + a + p +
         "ao = linear(weight = " + p + "wo, x = " + p + "am);\n" + a + p + "r2 = add(x = " + p + "r1, y = " + p +
         "ao);\n";
    // Convolution module: pointwise (GLU), depthwise, batch norm, SiLU, pointwise.
    b += w.add(p + "pw1", 2 * D, D) + w.add(p + "pw2", D, D) + w.add(p + "dw", D, K) + w.vector(p + "bm", D, 0.0f) +
         w.vector(p + "bv", D, 1.0f);
    const std::string c = "tensor<fp32, [1, " + W + ", " + T + "]> ";
    // Doubled channels are split into values and gates for the GLU, then transposed because the
    // convolution takes channels before frames. The depthwise kernel is declared as a [width,
    // kernel] matrix, giving int8 one scale per channel, and reshaped with the weights' own dtype.
    // Same padding keeps the frame count, which the residual add needs.
    b += a + p + "cn = layer_norm(axes = tensor<int32, [1]>([-1]), x = " + p + "r2);\n" + detail::act(frames, 2 * D) +
         p + "c1 = linear(weight = " + p + "pw1, x = " + p + "cn);\n" + a + p + "ga, " + a + p +
         "gb = split(axis = int32(-1), num_splits = int32(2), x = " + p + "c1);\n" + a + p + "gs = sigmoid(x = " + p +
         "gb);\n" + a + p + "glu = mul(x = " + p + "ga, y = " + p + "gs);\n" + c + p +
         "ct = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = " + p + "glu);\n" + "tensor<" + w.dtype() + ", [" +
         W + ", 1, " + Ks + "]> " + p + "dw3 = reshape(shape = tensor<int32, [3]>([" + W + ", 1, " + Ks +
         "]), x = " + p + "dw);\n" + c + p + "dc = conv(groups = int32(" + W +
         "), pad_type = string(\"same\"), weight = " + p + "dw3, x = " + p + "ct);\n" + c + p +
         "bn = batch_norm(mean = " + p + "bm, variance = " + p + "bv, x = " + p + "dc);\n" + c + p +
         "sw = silu(x = " + p + "bn);\n" + a + p + "cb = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = " + p +
         "sw);\n" + a + p + "c2 = linear(weight = " + p + "pw2, x = " + p + "cb);\n" + a + p + "r3 = add(x = " + p +
         "r2, y = " + p + "c2);\n";
    b += conformerFeedForward(w, p + "f2", frames, p + "r3", out, size);
    return b;
}

// Matrix-product FLOPs of one block over `frames` frames.
inline double conformerBlockFlops(int frames) {
    // Width and kernel are the defaults here, not taken from a ConformerSize, so the result does
    // not fit blocks of other sizes.
    const double T = frames, D = kConformerWidth;
    // A multiply-add counts as two operations. The head count cancels out of the attention term,
    // since heads times head width is the width. For 188 frames the total is about 9.22e9, of
    // which the feed-forward modules make up about 6.31e9.
    return 2 * (2 * T * D * 4 * D * 2)                            // two feed-forward modules
           + 4 * 2 * T * D * D                                    // q, k, v, out projections
           + 2 * 2 * T * T * D                                    // scores and weighted values
           + 2 * T * D * 2 * D + 2 * T * D * D + 2 * T * D * 31;  // convolution module
}

}  // namespace bench_support
