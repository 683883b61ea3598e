#pragma once
// The network of the published streaming Sortformer and Nemotron 3
// diarizers, at their sizes, as ML program text for the scripted models'
// encoder work (tests/ossavin/diarizer/scripted_encoder_work.h), with
// seeded random fp16 weights:
//
//   convolutional sub-sampling pre-encoder over the chunk's mel features:
//     a 3 x 3 convolution of stride 2 to 256 channels, then twice a
//     depthwise 3 x 3 convolution of stride 2 and a pointwise one (ReLU
//     after each stage), 8x fewer frames and 16 of 128 bands, and a
//     4096 -> 512 projection (the chunk's pre-encoder embeddings);
//   17 FastConformer layers of width 512 (8 heads, feed-forward 2048,
//     depthwise kernel 9) over the whole sequence the model sees (speaker
//     cache, FIFO and chunk rows), whose input the chunk's embeddings reach;
//   a 512 -> 192 projection and 18 transformer layers of width 192 (8
//     heads, feed-forward 768, layer norm after each residual);
//   a 192 -> speakers head.
//
// Attention is plain scaled dot-product attention: the relative-position
// terms of the real conformer layers are left out.

#include <cstdint>
#include <string>
#include <vector>

#include "../../tests/ossavin/diarizer/scripted_encoder_work.h"
#include "../mlrt/conformer_writer.h"

namespace vantoril_bench {

struct DiarizerNetworkSize {
    int subsamplingChannels = 256;
    int conformerLayers = 17;
    bench_support::ConformerSize conformer{512, 8, 9};
    int transformerLayers = 18;
    int transformerWidth = 192;
    int transformerHeads = 8;
    int transformerFeedForward = 768;
};

namespace detail {

inline std::string fp32(const std::vector<std::int64_t>& dims) {
    std::string text = "tensor<fp32, [";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return text + "]> ";
}

inline std::string ints(const std::vector<std::int64_t>& values) {
    std::string text = "tensor<int32, [" + std::to_string(values.size()) + "]>([";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "])";
}

// Frames after a 3-wide convolution of stride 2 padded by 1 on both sides.
inline std::int64_t halved(std::int64_t frames) { return (frames - 1) / 2 + 1; }

// A [out, in, kh, kw] convolution weight declared as `name`.
inline std::string convWeight(bench_support::ConformerWeights& w, const std::string& name, std::int64_t out,
                              std::int64_t in, std::int64_t k) {
    return w.add(name + "m", out, in * k * k) + "tensor<" + w.dtype() + ", [" + std::to_string(out) + ", " +
           std::to_string(in) + ", " + std::to_string(k) + ", " + std::to_string(k) + "]> " + name +
           " = reshape(shape = " + ints({out, in, k, k}) + ", x = " + name + "m);\n";
}

// One convolution stage from `in` [1, cin, t, f] to `out` [1, cout, t', f'], then ReLU.
inline std::string convStage(bench_support::ConformerWeights& w, const std::string& p, const std::string& in,
                             std::int64_t cin, std::int64_t cout, std::int64_t groups, int k, int stride,
                             std::int64_t t, std::int64_t f, const std::string& out) {
    const std::int64_t pad = k / 2, to = stride == 1 ? t : halved(t), fo = stride == 1 ? f : halved(f);
    return convWeight(w, p + "w", cout, cin / groups, k) + fp32({1, cout, to, fo}) + p +
           "c = conv(dilations = " + ints({1, 1}) + ", groups = int32(" + std::to_string(groups) +
           "), pad = " + ints({pad, pad, pad, pad}) +
           ", pad_type = string(\"custom\"), strides = " + ints({stride, stride}) + ", weight = " + p + "w, x = " + in +
           ");\n" + fp32({1, cout, to, fo}) + out + " = relu(x = " + p + "c);\n";
}

// One post-norm transformer layer over `in` [1, rows, width].
inline std::string transformerLayer(bench_support::ConformerWeights& w, const std::string& p, std::int64_t rows,
                                    const DiarizerNetworkSize& size, const std::string& in, const std::string& out) {
    const std::int64_t D = size.transformerWidth, H = size.transformerHeads, F = size.transformerFeedForward;
    const auto a = fp32({1, rows, D});
    std::string b = w.add(p + "wq", D, D) + w.add(p + "wk", D, D) + w.add(p + "wv", D, D) + w.add(p + "wo", D, D) +
                    w.add(p + "w1", F, D) + w.add(p + "w2", D, F);
    for (const char* n : {"q", "k", "v"})
        b += a + p + n + " = linear(weight = " + p + "w" + n + ", x = " + in + ");\n" + fp32({1, rows, H, D / H}) + p +
             n + "4 = reshape(shape = " + ints({1, rows, H, D / H}) + ", x = " + p + n + ");\n" +
             fp32({1, H, rows, D / H}) + p + n + "h = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + n +
             "4);\n";
    b += fp32({1, H, rows, D / H}) + p + "att = scaled_dot_product_attention(key = " + p + "kh, query = " + p +
         "qh, value = " + p + "vh);\n" + fp32({1, rows, H, D / H}) + p + "ab = transpose(perm = " + ints({0, 2, 1, 3}) +
         ", x = " + p + "att);\n" + a + p + "am = reshape(shape = " + ints({1, rows, D}) + ", x = " + p + "ab);\n" + a +
         p + "ao = linear(weight = " + p + "wo, x = " + p + "am);\n" + a + p + "r1 = add(x = " + in + ", y = " + p +
         "ao);\n" + a + p + "n1 = layer_norm(axes = " + ints({-1}) + ", x = " + p + "r1);\n" + fp32({1, rows, F}) + p +
         "h = linear(weight = " + p + "w1, x = " + p + "n1);\n" + fp32({1, rows, F}) + p + "hr = relu(x = " + p +
         "h);\n" + a + p + "fo = linear(weight = " + p + "w2, x = " + p + "hr);\n" + a + p + "r2 = add(x = " + p +
         "n1, y = " + p + "fo);\n" + a + out + " = layer_norm(axes = " + ints({-1}) + ", x = " + p + "r2);\n";
    return b;
}

}  // namespace detail

// Statements defining `output` [1, rows, speakers] from the chunk and the
// sequence of `in`; the sequence's width must be the conformer's.
inline std::string diarizerNetwork(mlrt::testing::WeightBlobWriter& blob, const ossavin::testing::EncoderWorkInputs& in,
                                   const std::string& output, const DiarizerNetworkSize& size = {}) {
    using detail::fp32;
    using detail::ints;
    bench_support::ConformerWeights w(blob, false, true);
    const std::int64_t C = size.subsamplingChannels, D = size.conformer.width, N = in.rows;
    std::int64_t t = in.melFrames, f = in.bands;
    // Pre-encoder.
    std::string b =
        fp32({1, 1, t, f}) + "pre_in = reshape(shape = " + ints({1, 1, t, f}) + ", x = " + in.chunk + ");\n";
    b += detail::convStage(w, "pre0", "pre_in", 1, C, 1, 3, 2, t, f, "pre0");
    t = detail::halved(t), f = detail::halved(f);
    std::string x = "pre0";
    for (int stage = 1; stage <= 2; ++stage) {
        const std::string p = "pre" + std::to_string(stage);
        b += detail::convWeight(w, p + "dw", C, 1, 3) + fp32({1, C, detail::halved(t), detail::halved(f)}) + p +
             "d = conv(dilations = " + ints({1, 1}) + ", groups = int32(" + std::to_string(C) +
             "), pad = " + ints({1, 1, 1, 1}) + ", pad_type = string(\"custom\"), strides = " + ints({2, 2}) +
             ", weight = " + p + "dw, x = " + x + ");\n";
        t = detail::halved(t), f = detail::halved(f);
        b += detail::convStage(w, p + "p", p + "d", C, C, 1, 1, 1, t, f, p);
        x = p;
    }
    b += fp32({1, t, C, f}) + "pre_t = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + x + ");\n" +
         fp32({1, t, C * f}) + "pre_flat = reshape(shape = " + ints({1, t, C * f}) + ", x = pre_t);\n" +
         w.add("pre_out", D, C * f) + fp32({1, t, D}) + "pre_embs = linear(weight = pre_out, x = pre_flat);\n";
    // The chunk's embeddings reach every row of the sequence.
    b += fp32({1, 1, D}) + "pre_sum = reduce_sum(axes = " + ints({1}) + ", keep_dims = bool(true), x = pre_embs);\n" +
         fp32({1, N, D}) + "enc0 = add(x = " + in.sequence + ", y = pre_sum);\n";
    x = "enc0";
    for (int l = 0; l < size.conformerLayers; ++l) {
        const std::string next = "enc" + std::to_string(l + 1);
        b += bench_support::conformerBlock(w, "cf" + std::to_string(l) + "_", static_cast<int>(N), x, next,
                                           size.conformer);
        x = next;
    }
    const std::int64_t T = size.transformerWidth;
    b += w.add("enc_proj", T, D) + fp32({1, N, T}) + "tf0 = linear(weight = enc_proj, x = " + x + ");\n";
    x = "tf0";
    for (int l = 0; l < size.transformerLayers; ++l) {
        const std::string next = "tf" + std::to_string(l + 1);
        b += detail::transformerLayer(w, "tl" + std::to_string(l) + "_", N, size, x, next);
        x = next;
    }
    b += w.add("head", in.speakers, T) + fp32({1, N, in.speakers}) + output + " = linear(weight = head, x = " + x +
         ");\n";
    return b;
}

}  // namespace vantoril_bench
