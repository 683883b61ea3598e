/*
 * Builds small model programs as text, one typed op per line, and hands the text to mlrt::testing
 * to be written as a model folder. The public functions start a Body, append ops through the
 * shared helpers and wrap the result with its inputs and output name. frameFeatures turns samples
 * into the per-frame measures "e" and "de", brightnessSplit turns an energy and a difference into
 * "high" and "low", and work adds dense layers. The helpers are tied together by fixed op names,
 * so their order matters: an op can refer only to names written above it, and a helper can run
 * once per Body.
 */
#include "support/diarizer_models/scripted_diarizer_models.h"

#include <cstdint>
#include <string>
#include <vector>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::hexFloat;

constexpr std::int64_t kWindow = 160000;
// 589 × 270 = 159030 samples fill whole frames, so the last 970 of the 160000 don't reach the
// frame measures. That remainder also leaves room for the slice shifted by one sample, which ends
// at 159031.
constexpr std::int64_t kUsed = std::int64_t{scriptedFrames} * scriptedFrameSamples;
constexpr double kBrightnessCut = 0.35;

// Writes a list as the program text wants it: {1, 589} becomes "[1, 589]" and an empty list "[]".
std::string dims(const std::vector<std::int64_t>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + std::to_string(list[i]);
    return text + "]";
}

std::string fp32(const std::vector<std::int64_t>& list) { return "tensor<fp32, " + dims(list) + ">"; }

// A one-dimensional int32 constant whose length comes from the list, so {1, 589, 7} becomes
// "tensor<int32, [3]>([1, 589, 7])". Shapes, axes and slice bounds all go through here.
std::string ints(const std::vector<std::int64_t>& list) {
    return "tensor<int32, [" + std::to_string(list.size()) + "]>(" + dims(list) + ")";
}

std::string scalar(double value) { return "fp32(" + hexFloat(value) + ")"; }

// `name` = the op, typed with `shape`.
struct Body {
    std::string text;
    // The shape is written as the declared result type and isn't worked out from the op, so a
    // caller that changes an op has to change its shape by hand. Names must be unique within one
    // Body.
    void add(const std::vector<std::int64_t>& shape, const std::string& name, const std::string& op) {
        text += fp32(shape) + " " + name + " = " + op + ";\n";
    }
};

// Frames [rows, 589, 270] of x and of its first difference, from an input
// of shape `inputShape` whose last axis holds the samples.
void frameFeatures(Body& b, const std::string& input, std::int64_t rows, bool keepBatchAxis) {
    const std::vector<std::int64_t> begin0 =
        keepBatchAxis ? std::vector<std::int64_t>{0, 0, 0} : std::vector<std::int64_t>{0, 0};
    const std::vector<std::int64_t> begin1 =
        keepBatchAxis ? std::vector<std::int64_t>{0, 0, 1} : std::vector<std::int64_t>{0, 1};
    const std::vector<std::int64_t> end0 =
        keepBatchAxis ? std::vector<std::int64_t>{1, 1, kUsed} : std::vector<std::int64_t>{rows, kUsed};
    const std::vector<std::int64_t> end1 =
        keepBatchAxis ? std::vector<std::int64_t>{1, 1, kUsed + 1} : std::vector<std::int64_t>{rows, kUsed + 1};
    const std::vector<std::int64_t> sliced =
        keepBatchAxis ? std::vector<std::int64_t>{1, 1, kUsed} : std::vector<std::int64_t>{rows, kUsed};
    const std::vector<std::int64_t> framed{rows, scriptedFrames, scriptedFrameSamples};
    const std::vector<std::int64_t> perFrame{rows, scriptedFrames};
    b.add(sliced, "x0", "slice_by_index(begin = " + ints(begin0) + ", end = " + ints(end0) + ", x = " + input + ")");
    // The same slice one sample later, so x1 − x0 pairs every sample with its successor, also
    // across frame borders. Taking the difference before the cut into frames gives each frame 270
    // differences, not 269.
    b.add(sliced, "x1", "slice_by_index(begin = " + ints(begin1) + ", end = " + ints(end1) + ", x = " + input + ")");
    b.add(sliced, "dx", "sub(x = x1, y = x0)");
    b.add(framed, "xf", "reshape(shape = " + ints(framed) + ", x = x0)");
    b.add(framed, "df", "reshape(shape = " + ints(framed) + ", x = dx)");
    b.add(framed, "xsq", "mul(x = xf, y = xf)");
    b.add(framed, "dsq", "mul(x = df, y = df)");
    b.add(perFrame, "e", "reduce_mean(axes = " + ints({2}) + ", keep_dims = bool(false), x = xsq)");
    b.add(perFrame, "de", "reduce_mean(axes = " + ints({2}) + ", keep_dims = bool(false), x = dsq)");
}

// "high" and "low" (= 1 − high), typed with `shape`: how far the brightness
// D / E lies above the cut between the two voices.
void brightnessSplit(Body& b, const std::vector<std::int64_t>& shape, const std::string& energy,
                     const std::string& difference) {
    // Keeps the division defined for digital silence. With both measures 0, bright is 0 / 1e-12 =
    // 0, steep is 30 × (0 − 0.35) = −10.5, and high comes out near 0.00003, so silence counts as
    // low.
    b.add(shape, "safe", "add(x = " + energy + ", y = " + scalar(1e-12) + ")");
    b.add(shape, "bright", "real_div(x = " + difference + ", y = safe)");
    b.add(shape, "offset", "sub(x = bright, y = " + scalar(kBrightnessCut) + ")");
    // The factor sets how sharply the voices part. A brightness of 0.45 gives 30 × 0.1 = 3 and
    // high ≈ 0.95, while 0.25 gives −3 and high ≈ 0.05.
    b.add(shape, "steep", "mul(x = offset, y = " + scalar(30) + ")");
    b.add(shape, "high", "sigmoid(x = steep)");
    b.add(shape, "low", "sub(x = " + scalar(1) + ", y = high)");
}

// Dense layers over the frames of row 0; returns the name of a [1, 1] zero
// that depends on all of them.
std::string work(Body& b, mlrt::testing::WeightBlobWriter& weights, int layers, unsigned seed) {
    const std::int64_t F = scriptedFrames, L = scriptedFrameSamples;
    b.add({1, F, L}, "w_in", "slice_by_index(begin = " + ints({0, 0, 0}) + ", end = " + ints({1, F, L}) + ", x = xf)");
    b.add({F, L}, "h0", "reshape(shape = " + ints({F, L}) + ", x = w_in)");
    for (int l = 0; l < layers; ++l) {
        const auto w = weights.addFloat32(
            mlrt::testing::randomWeights(static_cast<std::size_t>(L * L), seed + static_cast<unsigned>(l), 0.06f));
        const std::string in = "h" + std::to_string(l), out = "h" + std::to_string(l + 1);
        b.add({F, L}, "p" + out, "matmul(x = " + in + ", y = " + mlrt::testing::blobTensor("fp32", {L, L}, w) + ")");
        // tanh keeps every value between −1 and 1 however many layers follow. The mean therefore
        // stays finite and its product with zero really is zero; an infinity times zero would be
        // NaN and spoil the answers.
        b.add({F, L}, out, "tanh(x = p" + out + ")");
    }
    b.add({1, 1}, "hm",
          "reduce_mean(axes = " + ints({0, 1}) + ", keep_dims = bool(true), x = h" + std::to_string(layers) + ")");
    b.add({1, 1}, "hz", "mul(x = hm, y = " + scalar(0) + ")");
    return "hz";
}

}  // namespace

std::filesystem::path writeScriptedSegmentationModel(const std::filesystem::path& folder,
                                                     const ScriptedSegmentationOptions& options) {
    const std::int64_t F = scriptedFrames;
    Body b;
    frameFeatures(b, "audio", 1, true);
    std::string energy = "e", difference = "de";
    // Energy and difference get the same weights, so their ratio becomes the brightness of the
    // whole neighbourhood, with loud frames counting most. A value of 1 would average a frame with
    // itself and is treated like 0. Near the ends the "same" padding adds zeros: with K = 3, frame
    // 0 gets (0 + e0 + e1) / 3.
    if (options.smoothFrames > 1) {
        // Box averages over the neighbouring frames bridge the pauses between words.
        const std::int64_t K = options.smoothFrames;
        const std::string box = mlrt::testing::tensorLiteral("fp32", {1, 1, K}, std::vector<double>(K, 1.0 / K));
        for (const char* name : {"e", "de"}) {
            const std::string n = name;
            // The convolution wants batch, channel and length axes, hence the extra axis before
            // it. From here on "es" and "des" stand in for "e" and "de".
            b.add({1, 1, F}, n + "3", "reshape(shape = " + ints({1, 1, F}) + ", x = " + n + ")");
            b.add({1, 1, F}, n + "s", "conv(pad_type = string(\"same\"), weight = " + box + ", x = " + n + "3)");
        }
        energy = "es";
        difference = "des";
    }
    b.add({F, 1}, "e1", "reshape(shape = " + ints({F, 1}) + ", x = " + energy + ")");
    b.add({F, 1}, "de1", "reshape(shape = " + ints({F, 1}) + ", x = " + difference + ")");
    brightnessSplit(b, {F, 1}, "e1", "de1");
    b.add({F, 1}, "zero", "mul(x = e1, y = " + scalar(0) + ")");
    mlrt::testing::WeightBlobWriter weights;
    std::string zero = "zero";
    if (options.workLayers > 0) {
        // Adding the layers' zero to the zero column makes the scores depend on them. The column
        // goes into c0 and the unused classes, so the values stay as they were.
        b.add({F, 1}, "zeroWork", "add(x = zero, y = " + work(b, weights, options.workLayers, 11) + ")");
        zero = "zeroWork";
    }
    // A frame with e = 0.01 and brightness 0.1 has steep = −7.5 and high ≈ 0.00055. Then c1 ≈ 0.01
    // wins, while c2 ≈ 0.0000055 stays below the silence score of 0.00002.
    b.add({F, 1}, "c0", "add(x = " + zero + ", y = " + scalar(2e-5) + ")");
    b.add({F, 1}, "c1", "mul(x = e1, y = low)");
    b.add({F, 1}, "c2", "mul(x = e1, y = high)");
    std::string values = "c0, c1, c2";
    // Classes 0 to 2 are joined whatever the options say, so options.classes must be at least 3 to
    // match the declared shape. Class 4 exists only from 5 classes up.
    for (int c = 3; c < options.classes; ++c) {
        if (c == 4 && options.pairEnergy > 0) {
            b.add({F, 1}, "esq", "mul(x = e1, y = e1)");
            // e² / v beats e × P once e exceeds v × P. With v = 0.02 and a clear voice, e = 0.01
            // gives 0.005 against 0.01 and stays single, while e = 0.03 gives 0.045 against 0.03
            // and counts as a pair.
            b.add({F, 1}, "c4", "mul(x = esq, y = " + scalar(1.0 / options.pairEnergy) + ")");
            values += ", c4";
        } else {
            values += ", " + zero;
        }
    }
    b.add({F, options.classes}, "scores", "concat(axis = int32(1), values = (" + values + "))");
    const std::string output = options.nameOutput ? "segments" : "scores_out";
    b.add({1, F, options.classes}, output, "reshape(shape = " + ints({1, F, options.classes}) + ", x = scores)");
    const std::string mil = mlrt::testing::program(fp32({1, 1, kWindow}) + " audio", b.text, output);
    return mlrt::testing::writeModelFolder(folder, mil, options.workLayers > 0 ? &weights : nullptr);
}

std::filesystem::path writeScriptedEmbeddingModel(const std::filesystem::path& folder,
                                                  const ScriptedEmbeddingOptions& options) {
    const std::int64_t F = scriptedFrames, V = options.values;
    Body b;
    frameFeatures(b, "waveform", 3, false);
    // The mask weights energy and difference before they are summed over the frames, so loud
    // frames decide the brightness. A row whose mask is all zero has E = D = 0 and gets the low
    // voice's embedding, about [10, 0, ...].
    b.add({3, F}, "me", "mul(x = mask, y = e)");
    b.add({3, F}, "mde", "mul(x = mask, y = de)");
    b.add({3, 1}, "E", "reduce_sum(axes = " + ints({1}) + ", keep_dims = bool(true), x = me)");
    b.add({3, 1}, "D", "reduce_sum(axes = " + ints({1}) + ", keep_dims = bool(true), x = mde)");
    brightnessSplit(b, {3, 1}, "E", "D");
    b.add({3, 1}, "v0", "mul(x = low, y = " + scalar(10) + ")");
    b.add({3, 1}, "v1", "mul(x = high, y = " + scalar(10) + ")");
    // Value 2: the mean square of rows 1 and 2, on every row.
    b.add({3, kWindow}, "wsq", "mul(x = waveform, y = waveform)");
    // Averages over all 160000 samples, including those past the last frame, so stray audio at the
    // very end is noticed too.
    b.add({3, 1}, "rowEnergy", "reduce_mean(axes = " + ints({1}) + ", keep_dims = bool(true), x = wsq)");
    b.add({2, 1}, "unused", "slice_by_index(begin = " + ints({1, 0}) + ", end = " + ints({3, 1}) + ", x = rowEnergy)");
    // The two row means are added, not averaged. Noise of 0.01 RMS in one of the rows gives
    // 0.0001, which the factor 1000 turns into a readable 0.1.
    b.add({1, 1}, "spill", "reduce_sum(axes = " + ints({0}) + ", keep_dims = bool(true), x = unused)");
    b.add({1, 1}, "spill1000", "mul(x = spill, y = " + scalar(1000) + ")");
    b.add({3, 1}, "zeroCol", "mul(x = E, y = " + scalar(0) + ")");
    mlrt::testing::WeightBlobWriter weights;
    std::string zeroCol = "zeroCol";
    if (options.workLayers > 0) {
        b.add({3, 1}, "zeroWork", "add(x = zeroCol, y = " + work(b, weights, options.workLayers, 101) + ")");
        zeroCol = "zeroWork";
    }
    b.add({3, 1}, "v2", "add(x = " + zeroCol + ", y = spill1000)");
    // Borrows V − 3 columns of the masked energies just to have a block of the right shape to
    // multiply by zero. V therefore has to lie between 4 and 592, as there are 589 columns to take
    // from.
    b.add({3, V - 3}, "rest", "slice_by_index(begin = " + ints({0, 0}) + ", end = " + ints({3, V - 3}) + ", x = me)");
    b.add({3, V - 3}, "restZero", "mul(x = rest, y = " + scalar(0) + ")");
    b.add({3, V}, "embedding", "concat(axis = int32(1), values = (v0, v1, v2, restZero))");
    const std::string mil =
        mlrt::testing::program(fp32({3, kWindow}) + " waveform, " + fp32({3, F}) + " mask", b.text, "embedding");
    return mlrt::testing::writeModelFolder(folder, mil, options.workLayers > 0 ? &weights : nullptr);
}

std::filesystem::path writeScriptedFbankModel(const std::filesystem::path& folder) {
    const std::int64_t F = scriptedFrames;
    Body b;
    frameFeatures(b, "audio", 1, true);
    b.add({1, F, 1}, "e3", "reshape(shape = " + ints({1, F, 1}) + ", x = e)");
    b.add({1, F, 1}, "de3", "reshape(shape = " + ints({1, F, 1}) + ", x = de)");
    // Column 0 is the energy and column 1 the mean squared difference. The weighted embedding
    // model slices them by these positions, so the two must change together.
    b.add({1, F, 2}, "fbank_features", "concat(axis = int32(2), values = (e3, de3))");
    return mlrt::testing::writeModelFolder(
        folder, mlrt::testing::program(fp32({1, 1, kWindow}) + " audio", b.text, "fbank_features"));
}

std::filesystem::path writeScriptedWeightedEmbeddingModel(const std::filesystem::path& folder, int workLayers) {
    const std::int64_t F = scriptedFrames;
    Body b;
    // Takes the two feature columns apart again under the names the masked sums use. The program's
    // input called "weights" is the per-frame mask; the C++ variable of that name below is the
    // blob for the dense layers.
    b.add({1, F, 1}, "e3",
          "slice_by_index(begin = " + ints({0, 0, 0}) + ", end = " + ints({1, F, 1}) + ", x = fbank_features)");
    b.add({1, F, 1}, "de3",
          "slice_by_index(begin = " + ints({0, 0, 1}) + ", end = " + ints({1, F, 2}) + ", x = fbank_features)");
    b.add({1, F}, "e", "reshape(shape = " + ints({1, F}) + ", x = e3)");
    b.add({1, F}, "de", "reshape(shape = " + ints({1, F}) + ", x = de3)");
    b.add({1, F}, "me", "mul(x = weights, y = e)");
    b.add({1, F}, "mde", "mul(x = weights, y = de)");
    b.add({1, 1}, "E", "reduce_sum(axes = " + ints({1}) + ", keep_dims = bool(true), x = me)");
    b.add({1, 1}, "D", "reduce_sum(axes = " + ints({1}) + ", keep_dims = bool(true), x = mde)");
    brightnessSplit(b, {1, 1}, "E", "D");
    b.add({1, 1}, "v0", "mul(x = low, y = " + scalar(10) + ")");
    b.add({1, 1}, "v1", "mul(x = high, y = " + scalar(10) + ")");
    b.add({1, 254}, "rest", "slice_by_index(begin = " + ints({0, 0}) + ", end = " + ints({1, 254}) + ", x = me)");
    b.add({1, 254}, "restZero", "mul(x = rest, y = " + scalar(0) + ")");
    mlrt::testing::WeightBlobWriter weights;
    std::string first = "v0";
    if (workLayers > 0) {
        const std::int64_t L = scriptedFrameSamples;
        // The dense layers read "xf", which no frameFeatures call has made here. Multiplying by a
        // 2 × 270 matrix of ones spreads each frame's pair into 270 copies of e + de.
        b.add({1, F, L}, "xf",
              "matmul(x = fbank_features, y = " +
                  mlrt::testing::tensorLiteral("fp32", {2, L},
                                               std::vector<double>(static_cast<std::size_t>(2 * L), 1.0)) +
                  ")");
        b.add({1, 1}, "v0Work", "add(x = v0, y = " + work(b, weights, workLayers, 101) + ")");
        first = "v0Work";
    }
    b.add({1, 256}, "embedding", "concat(axis = int32(1), values = (" + first + ", v1, restZero))");
    return mlrt::testing::writeModelFolder(
        folder,
        mlrt::testing::program(fp32({1, F, 2}) + " fbank_features, " + fp32({1, F}) + " weights", b.text, "embedding"),
        workLayers > 0 ? &weights : nullptr);
}

std::filesystem::path writeScriptedPldaModel(const std::filesystem::path& folder, std::optional<int> fixedBatch) {
    // "?" declares a dimension of any size. dims prints numbers only, so this program's text is
    // put together by hand and not through Body.
    const std::string rows = fixedBatch ? std::to_string(*fixedBatch) : "?";
    // rho = 3 × the first 128 values of the embedding.
    std::vector<float> weight(128 * 256, 0.0f);
    // The matrix is stored row by row with 256 columns, so output k reads input k at index k × 256
    // + k, for example 514 for k = 2. Inputs 128 to 255 have no weight and drop out.
    for (std::size_t k = 0; k < 128; ++k) weight[k * 256 + k] = 3.0f;
    mlrt::testing::WeightBlobWriter blob;
    const auto w = blob.addFloat32(weight);
    const auto bias = blob.addFloat32(std::vector<float>(128, 0.0f));
    const std::string body = "tensor<fp32, [" + rows +
                             ", 128]> rho = linear(bias = " + mlrt::testing::blobTensor("fp32", {128}, bias) +
                             ", weight = " + mlrt::testing::blobTensor("fp32", {128, 256}, w) + ", x = embeddings);\n";
    return mlrt::testing::writeModelFolder(
        folder, mlrt::testing::program("tensor<fp32, [" + rows + ", 256]> embeddings", body, "rho"), &blob);
}

}  // namespace ossavin::testing
