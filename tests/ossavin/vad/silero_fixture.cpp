/*
 * Writes a small voice activity model as ML program text with chosen weights. Audio passes through
 * a windowed DFT, four convolutions, an LSTM and a one-channel output layer, and the per-step
 * probabilities are averaged into one. Weights come either from a hand-set design that answers to
 * loudness or from random numbers. The program text and the weight arrays rely on the same layer
 * tables, so a change to a table changes the shapes on both sides. The LSTM state goes in and out
 * as plain tensors, which leaves the caller to carry it between runs.
 */
#include "silero_fixture.h"

#include <cmath>
#include <numbers>

#include "mil_text.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::WeightBlobWriter;

// With 64 reflected samples the input is 4224 long, and (4224 - 256) / 128 + 1 = 32 frames.
constexpr int kInput = 4160;
constexpr int kHop = 128;
constexpr int kFrames = 32;
// Each layer's input count must equal the output count of the layer before it. The first is the
// number of DFT bins and the last output is the LSTM's input width.
constexpr int kChannelsIn[4] = {129, 128, 64, 64};
constexpr int kChannelsOut[4] = {128, 64, 64, 128};
// The strides shorten the 32 frames to 32, 16, 8 and 8, and the literal shapes after the loop in
// writeSileroModel depend on that final 8.
constexpr int kStrides[4] = {1, 2, 2, 1};

std::string type(const std::vector<std::int64_t>& dims) {
    std::string text = "tensor<fp32, [";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return text + "]>";
}

// Stores the values in the blob and returns a line of program text that refers to them. The writer
// must be the one later written beside the program, or the reference would point at nothing.
std::string constant(WeightBlobWriter& w, const std::string& name, const std::vector<std::int64_t>& dims,
                     const std::vector<float>& values) {
    return type(dims) + " " + name + " = const()[name = string(\"" + name +
           "\"), val = " + mlrt::testing::blobTensor("fp32", dims, w.addFloat32(values)) + "];\n";
}

// 129 real rows then 129 imaginary rows of a Hann-windowed DFT of 256 points.
std::vector<float> stftBasis() {
    constexpr int N = SileroWeights::window, K = SileroWeights::bins;
    std::vector<float> basis(static_cast<std::size_t>(2 * K * N));
    for (int k = 0; k < K; ++k)
        for (int n = 0; n < N; ++n) {
            // Divides by N and not N - 1, so the window is periodic: 0 at n = 0 and 1 at n = 128.
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / N);
            const double angle = 2 * std::numbers::pi * k * n / N;
            basis[static_cast<std::size_t>(k * N + n)] = static_cast<float>(hann * std::cos(angle));
            // Imaginary rows follow the K real ones, so bin k is at row K + k. The program slices
            // the spectrum at the same place.
            basis[static_cast<std::size_t>((K + k) * N + n)] = static_cast<float>(-hann * std::sin(angle));
        }
    return basis;
}

// Output channels × input channels × 3 taps, stored in that order: 128 × 129 × 3 = 49536 for layer
// 0.
std::size_t convSize(int layer) { return static_cast<std::size_t>(kChannelsOut[layer] * kChannelsIn[layer] * 3); }

// Sizes every array and fills it with zeros, so a caller sets only the weights it needs.
// decoderBias is not assigned here.
SileroWeights zeroWeights() {
    SileroWeights w;
    for (int layer = 0; layer < 4; ++layer) {
        w.conv[layer].assign(convSize(layer), 0.0f);
        w.convBias[layer].assign(static_cast<std::size_t>(kChannelsOut[layer]), 0.0f);
    }
    constexpr int H = SileroWeights::hidden;
    w.weightIh.assign(static_cast<std::size_t>(4 * H * H), 0.0f);
    w.weightHh.assign(static_cast<std::size_t>(4 * H * H), 0.0f);
    w.lstmBias.assign(static_cast<std::size_t>(4 * H), 0.0f);
    w.decoder.assign(H, 0.0f);
    return w;
}

}  // namespace

// Hand-set weights that give a high probability when the mean spectral magnitude is above the
// threshold. weightHh stays zero and the forget gate is shut, so one step does not influence the
// next.
SileroWeights SileroWeights::energyFollowing(float magnitudeThreshold) {
    SileroWeights w = zeroWeights();
    // Channel 0 carries the mean magnitude over the bins through the encoder,
    // averaged over three frames in the strided layers.
    for (int bin = 0; bin < bins; ++bin) w.conv[0][static_cast<std::size_t>(bin * 3 + 1)] = 1.0f / bins;
    // The first output frame also averages the zero padding: a constant level m gives 2m/3 after
    // the first of these layers and (0 + 2m/3 + m) / 3 = 5m/9 after the second.
    for (int layer : {1, 2})
        for (int tap = 0; tap < 3; ++tap) w.conv[layer][static_cast<std::size_t>(tap)] = 1.0f / 3;
    // A single middle tap of 1 passes channel 0 on unchanged.
    w.conv[3][1] = 1.0f;
    // Unit 0 of the LSTM: input and output gates open, forget gate shut, cell
    // input tanh(k (m − threshold)), so its output is positive for loud
    // frames and cut to 0 by the ReLU for quiet ones; the decoder maps that to
    // a probability near 1 or near 0.
    constexpr float kSharpness = 300.0f;
    // The bias holds four blocks of 128 in the order input gate, forget gate, output gate, cell
    // input. A sigmoid of 20 is practically 1 and of -20 practically 0.
    for (int j = 0; j < hidden; ++j) {
        w.lstmBias[static_cast<std::size_t>(j)] = 20.0f;
        w.lstmBias[static_cast<std::size_t>(hidden + j)] = -20.0f;
        w.lstmBias[static_cast<std::size_t>(2 * hidden + j)] = 20.0f;
    }
    // Row 384 is the cell input of unit 0 and column 0 is the magnitude channel. A level 0.01
    // above the threshold already gives tanh(3), about 0.995.
    w.weightIh[static_cast<std::size_t>(3 * hidden) * hidden] = kSharpness;
    w.lstmBias[static_cast<std::size_t>(3 * hidden)] = -kSharpness * magnitudeThreshold;
    // A loud step has a cell value near 1 and an output near tanh(1) = 0.76, so the logit is 16 ×
    // 0.76 - 6, about 6.2, and the probability 0.998. A quiet step leaves -6, or 0.0025.
    w.decoder[0] = 16.0f;
    w.decoderBias = -6.0f;
    return w;
}

// Each array gets its own seed offset: 0 to 3 for kernels, 10 to 13 for their biases and 20 to 23
// for the rest, so no two arrays within one set share a seed. decoderBias keeps its initial value.
SileroWeights SileroWeights::random(unsigned seed) {
    SileroWeights w;
    for (int layer = 0; layer < 4; ++layer) {
        w.conv[layer] = mlrt::testing::randomWeights(convSize(layer), seed + layer, 0.2f);
        w.convBias[layer] =
            mlrt::testing::randomWeights(static_cast<std::size_t>(kChannelsOut[layer]), seed + 10 + layer, 0.05f);
    }
    const auto gates = static_cast<std::size_t>(4 * hidden);
    w.weightIh = mlrt::testing::randomWeights(gates * hidden, seed + 20, 0.15f);
    w.weightHh = mlrt::testing::randomWeights(gates * hidden, seed + 21, 0.15f);
    w.lstmBias = mlrt::testing::randomWeights(gates, seed + 22, 0.1f);
    w.decoder = mlrt::testing::randomWeights(hidden, seed + 23, 0.3f);
    return w;
}

// Builds the program from top to bottom, each line using names defined before it. The array sizes
// in weights must match the layer tables and the hidden size.
std::filesystem::path writeSileroModel(const std::filesystem::path& folder, const SileroWeights& weights,
                                       const SileroModelOptions& options) {
    constexpr int H = SileroWeights::hidden;
    WeightBlobWriter w;
    std::string body = constant(w, "basis", {2 * SileroWeights::bins, 1, SileroWeights::window}, stftBasis());
    body += "tensor<fp32, [1, 1, 4160]> x = reshape(shape = " + int32List({1, 1, kInput}) + ", x = audio_input);\n";
    // Padding is at the end only: the last 64 samples' worth is mirrored, and the start is left as
    // it is.
    body += "tensor<fp32, [1, 1, 4224]> xp = pad(constant_val = fp32(0.0), mode = string(\"reflect\"), pad = " +
            int32List({0, 64}) + ", x = x);\n";
    body += "tensor<fp32, [1, 258, 32]> spec = conv(pad_type = string(\"valid\"), strides = " + int32List({kHop}) +
            ", weight = basis, x = xp);\n";
    body += "tensor<fp32, [1, 129, 32]> re = slice_by_index(begin = " + int32List({0, 0, 0}) +
            ", end = " + int32List({1, 129, kFrames}) + ", x = spec);\n";
    body += "tensor<fp32, [1, 129, 32]> im = slice_by_index(begin = " + int32List({0, 129, 0}) +
            ", end = " + int32List({1, 258, kFrames}) + ", x = spec);\n";
    // The magnitude is named r0 so that the first pass of the loop below can read it like the
    // output of an earlier layer.
    body +=
        "tensor<fp32, [1, 129, 32]> re2 = mul(x = re, y = re);\n"
        "tensor<fp32, [1, 129, 32]> im2 = mul(x = im, y = im);\n"
        "tensor<fp32, [1, 129, 32]> power = add(x = re2, y = im2);\n"
        "tensor<fp32, [1, 129, 32]> r0 = sqrt(x = power);\n";
    int length = kFrames;
    for (int layer = 0; layer < 4; ++layer) {
        const std::string l = std::to_string(layer + 1);
        body += constant(w, "w" + l, {kChannelsOut[layer], kChannelsIn[layer], 3}, weights.conv[layer]);
        body += constant(w, "b" + l, {kChannelsOut[layer]}, weights.convBias[layer]);
        // Length after a kernel of 3 with one frame of padding on each side. From 32 at stride 2
        // it is 31 / 2 + 1 = 16, as integer division rounds down.
        length = (length + 2 - 3) / kStrides[layer] + 1;
        const std::string shape = type({1, kChannelsOut[layer], length});
        // Names count from 1 while layer counts from 0, so e1 reads r0 and e4 reads r3.
        body += shape + " e" + l + " = conv(bias = b" + l + ", pad = " + int32List({1, 1}) +
                ", pad_type = string(\"custom\"), strides = " + int32List({kStrides[layer]}) + ", weight = w" + l +
                ", x = r" + std::to_string(layer) + ");\n";
        body += shape + " r" + l + " = relu(x = e" + l + ");\n";
    }
    body += constant(w, "wih", {4 * H, H}, weights.weightIh);
    body += constant(w, "whh", {4 * H, H}, weights.weightHh);
    body += constant(w, "lb", {4 * H}, weights.lstmBias);
    body += constant(w, "wd", {1, H, 1}, weights.decoder);
    body += constant(w, "bd", {1}, {weights.decoderBias});
    // The LSTM wants time first, so [1, 128, 8] becomes [8, 1, 128].
    body += "tensor<fp32, [8, 1, 128]> seq = transpose(perm = " + int32List({2, 0, 1}) + ", x = r4);\n";
    body +=
        "tensor<fp32, [8, 1, 128]> ys, tensor<fp32, [1, 128]> hn, tensor<fp32, [1, 128]> cn = lstm(bias = lb, "
        "direction = string(\"forward\"), initial_c = cell_state, initial_h = hidden_state, output_sequence = "
        "bool(true), weight_hh = whh, weight_ih = wih, x = seq);\n";
    // The ReLU applies only to the sequence that feeds the output layer. The returned state hn
    // comes straight from the LSTM, so negative values survive into the next run.
    body += "tensor<fp32, [8, 1, 128]> yr = relu(x = ys);\n";
    body += "tensor<fp32, [1, 128, 8]> d = transpose(perm = " + int32List({1, 2, 0}) + ", x = yr);\n";
    body +=
        "tensor<fp32, [1, 1, 8]> logit = conv(bias = bd, pad_type = string(\"valid\"), strides = " + int32List({1}) +
        ", weight = wd, x = d);\n";
    body += "tensor<fp32, [1, 1, 8]> frameProbability = sigmoid(x = logit);\n";
    // Averages the eight steps into one value, so a mixed input lands in between: seven loud steps
    // and one quiet give about (7 × 0.998 + 0.0025) / 8 = 0.87.
    body += "tensor<fp32, [1, 1]> " + options.probabilityName + " = reduce_mean(axes = " + int32List({2}) +
            ", keep_dims = bool(false), x = frameProbability);\n";
    // Fewer than 128 hiddenValues yields a state output that is too short to feed back in, for
    // tests of malformed models.
    body += type({1, options.hiddenValues}) + " " + options.hiddenName +
            " = slice_by_index(begin = " + int32List({0, 0}) + ", end = " + int32List({1, options.hiddenValues}) +
            ", x = hn);\n";
    body += "tensor<fp32, [1, 128]> " + options.cellName + " = identity(x = cn);\n";
    const std::string mil = mlrt::testing::program(
        "tensor<fp32, [1, 4160]> audio_input, tensor<fp32, [1, 128]> hidden_state, tensor<fp32, [1, 128]> cell_state",
        body, options.probabilityName + ", " + options.hiddenName + ", " + options.cellName);
    // Comes last because the writer must already hold every constant the text refers to.
    return writeCompiledModel(folder, mil, &w);
}

std::shared_ptr<mlrt::Model> loadSileroModel(const std::filesystem::path& folder, const SileroWeights& weights,
                                             const SileroModelOptions& options) {
    return mlrt::Model::load(writeSileroModel(folder, weights, options));
}

}  // namespace ossavin::testing
