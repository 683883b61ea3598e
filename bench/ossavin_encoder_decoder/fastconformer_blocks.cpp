/*
 * Generates the text of an encoder stack as a sequence of single-assignment statements, and stores
 * the weights the text refers to in the caller's writer. The weights are added once, before the
 * loop over the blocks, and every block then names the same stored tensors. Each statement spells
 * out its result shape, so the frame count is fixed when the text is made. Data flows by name:
 * each step returns or builds the name of its result, the next step reads it, and the last name is
 * bound to the one the caller asked for.
 */
#include "fastconformer_blocks.h"

#include <cmath>

namespace ossavin::bench {

namespace {

using mlrt::testing::blobTensor;

std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// Ends in a space so that the value's name can follow directly: type({1, 188, 1024}) gives
// "tensor<fp32, [1, 188, 1024]> ".
std::string type(const std::vector<std::int64_t>& dims) {
    std::string s = "tensor<fp32, [";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]> ";
}

// Holds the text that refers to stored weights, not the numbers, so it can be pasted into many
// statements at no cost in weight data.
struct Linear {
    std::string weight, bias;
};

// Weights are laid out as [out, in]. The scale shrinks with the input width, 1/32 for 1024 inputs
// and 1/64 for 4096, so that sums over many inputs do not grow with the width. Biases are zero but
// stored all the same, so the addition is part of the operation.
Linear linearWeights(mlrt::testing::WeightBlobWriter& weights, std::int64_t out, std::int64_t in, unsigned seed) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(in));
    const auto w = weights.addFloat32(mlrt::testing::randomWeights(static_cast<std::size_t>(out * in), seed, scale));
    const auto b = weights.addFloat32(std::vector<float>(static_cast<std::size_t>(out), 0.0f));
    return {blobTensor("fp32", {out, in}, w), blobTensor("fp32", {out}, b)};
}

}  // namespace

std::string fastConformerBlocks(const std::string& input, const std::string& output, std::int64_t frames,
                                mlrt::testing::WeightBlobWriter& weights, const FastConformerSize& size) {
    // The width must be divisible by the heads, because the reshapes below need H × hd to equal D:
    // 1024 / 8 = 128.
    const std::int64_t T = frames, D = size.width, H = size.heads, F = size.feedForward, hd = D / H;
    // Both feed-forward halves use this pair. With the default size, all the matrices together
    // hold 15 × 1024² = 15.7 million weights, about 63 MB, however many blocks are written.
    const Linear ffUp = linearWeights(weights, F, D, 1), ffDown = linearWeights(weights, D, F, 2);
    const Linear q = linearWeights(weights, D, D, 3), k = linearWeights(weights, D, D, 4),
                 v = linearWeights(weights, D, D, 5), o = linearWeights(weights, D, D, 6);
    const Linear gate = linearWeights(weights, 2 * D, D, 7), back = linearWeights(weights, D, D, 8);
    const auto lin = [](const Linear& l, const std::string& x) {
        return "linear(bias = " + l.bias + ", weight = " + l.weight + ", x = " + x + ")";
    };
    // Left open on purpose: callers append the input's name and the closing bracket.
    const std::string ln = "layer_norm(axes = " + ints({-1}) + ", epsilon = fp32(0.00001), x = ";

    std::string text;
    std::string x = input;
    for (int b = 0; b < size.blocks; ++b) {
        // The block number goes into every name, since a name may be defined only once in the
        // program.
        const std::string p = "fc" + std::to_string(b) + "_";
        // Appends one half-step residual and returns the name of its result: in block 0, "f1"
        // reading x ends in fc0_f1r = x + 0.5 × d. The name argument keeps a block's two halves
        // apart.
        const auto feedForward = [&](const std::string& name, const std::string& in) {
            const std::string n = p + name;
            text += type({1, T, D}) + n + "n = " + ln + in + ");\n";
            text += type({1, T, F}) + n + "u = " + lin(ffUp, n + "n") + ";\n";
            text += type({1, T, F}) + n + "a = silu(x = " + n + "u);\n";
            text += type({1, T, D}) + n + "d = " + lin(ffDown, n + "a") + ";\n";
            text += type({1, T, D}) + n + "h = mul(x = " + n + "d, y = fp32(0.5));\n";
            text += type({1, T, D}) + n + "r = add(x = " + in + ", y = " + n + "h);\n";
            return n + "r";
        };
        const std::string afterFirst = feedForward("f1", x);

        // Self-attention over all frames.
        text += type({1, T, D}) + p + "an = " + ln + afterFirst + ");\n";
        // Each projection goes from [1, T, D] to [1, T, H, hd] and then to [1, H, T, hd], so that
        // the matrix products below run per head.
        for (const auto& [name, weightsOf] : {std::pair{"q", &q}, std::pair{"k", &k}, std::pair{"v", &v}}) {
            text += type({1, T, D}) + p + name + " = " + lin(*weightsOf, p + "an") + ";\n";
            text += type({1, T, H, hd}) + p + name + "4 = reshape(shape = " + ints({1, T, H, hd}) + ", x = " + p +
                    name + ");\n";
            text += type({1, H, T, hd}) + p + name + "h = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p +
                    name + "4);\n";
        }
        // The cost here grows with the square of the frames: 8 × 188 × 188 = 282752 scores for 188
        // frames.
        text += type({1, H, T, T}) + p + "s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = " + p +
                "qh, y = " + p + "kh);\n";
        // The factor 1/√hd is written as a constant with six decimals: 0.088388 for a head width
        // of 128.
        text += type({1, H, T, T}) + p + "ss = mul(x = " + p + "s, y = fp32(" +
                std::to_string(1.0 / std::sqrt(static_cast<double>(hd))) + "));\n";
        text += type({1, H, T, T}) + p + "w = softmax(axis = int32(-1), x = " + p + "ss);\n";
        text += type({1, H, T, hd}) + p + "c = matmul(x = " + p + "w, y = " + p + "vh);\n";
        // Frames must come before heads again, or the reshape would join values of different
        // frames into one.
        text += type({1, T, H, hd}) + p + "ct = transpose(perm = " + ints({0, 2, 1, 3}) + ", x = " + p + "c);\n";
        text += type({1, T, D}) + p + "cm = reshape(shape = " + ints({1, T, D}) + ", x = " + p + "ct);\n";
        text += type({1, T, D}) + p + "o = " + lin(o, p + "cm") + ";\n";
        text += type({1, T, D}) + p + "ar = add(x = " + afterFirst + ", y = " + p + "o);\n";

        // Gated pointwise stage.
        text += type({1, T, D}) + p + "gn = " + ln + p + "ar);\n";
        text += type({1, T, 2 * D}) + p + "g = " + lin(gate, p + "gn") + ";\n";
        // The doubled projection is cut in two along the channels: the first D carry the values,
        // and the D after them become gates between 0 and 1.
        text += type({1, T, D}) + p + "g1 = slice_by_size(begin = " + ints({0, 0, 0}) + ", size = " + ints({1, T, D}) +
                ", x = " + p + "g);\n";
        text += type({1, T, D}) + p + "g2 = slice_by_size(begin = " + ints({0, 0, D}) + ", size = " + ints({1, T, D}) +
                ", x = " + p + "g);\n";
        text += type({1, T, D}) + p + "gs = sigmoid(x = " + p + "g2);\n";
        text += type({1, T, D}) + p + "gm = mul(x = " + p + "g1, y = " + p + "gs);\n";
        text += type({1, T, D}) + p + "gb = " + lin(back, p + "gm") + ";\n";
        text += type({1, T, D}) + p + "gr = add(x = " + p + "ar, y = " + p + "gb);\n";

        const std::string afterSecond = feedForward("f2", p + "gr");
        text += type({1, T, D}) + p + "out = " + ln + afterSecond + ");\n";
        // The normalised result becomes the next block's input.
        x = p + "out";
    }
    // Gives the last result the caller's name. With zero blocks this would simply pass the input
    // through.
    text += type({1, T, D}) + output + " = identity(x = " + x + ");\n";
    return text;
}

}  // namespace ossavin::bench
