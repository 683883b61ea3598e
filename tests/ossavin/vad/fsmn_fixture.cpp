/*
 * Builds the text of two small ML programs, a preprocessor that measures the power of each frame
 * and a scorer that turns power into silence and speech classes, and writes both as compiled model
 * folders. The scorer reads the first value of each feature row, which is where the preprocessor
 * puts the power. The options rename outputs or change their sizes, so a test can produce a set
 * that loads but breaks the detector's expectations.
 */
#include "fsmn_fixture.h"

#include "mil_text.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

void writeFsmnModels(const std::filesystem::path& folder, const FsmnModelOptions& options) {
    std::filesystem::create_directories(folder);
    mlrt::testing::WeightBlobWriter weights;
    // Every tap is 1 / hop, so convolving the squared samples with this kernel gives their mean
    // over one frame.
    const auto kernel = weights.addFloat32(
        std::vector<float>(static_cast<std::size_t>(options.hop), 1.0f / static_cast<float>(options.hop)));
    // The stride equals the kernel length, so frames do not overlap and a remainder shorter than
    // hop is dropped: 320000 samples at hop 160 give 2000 frames. The final pad adds featureValues
    // - 1 zeros after the power, 399 for the usual width of 400. Nothing here scales the waveform,
    // so it must arrive at 16-bit scale.
    const std::string preprocessor = "tensor<fp32, [1, 1, ?]> x = reshape(shape = " + int32List({1, 1, -1}) +
                                     ", x = waveform);\n"
                                     "tensor<fp32, [1, 1, ?]> power = mul(x = x, y = x);\n"
                                     "tensor<fp32, [1, 1, ?]> framed = conv(pad_type = string(\"valid\"), strides = " +
                                     int32List({options.hop}) +
                                     ", weight = " + mlrt::testing::blobTensor("fp32", {1, 1, options.hop}, kernel) +
                                     ", x = power);\n"
                                     "tensor<fp32, [1, ?, 1]> frames = transpose(perm = " +
                                     int32List({0, 2, 1}) +
                                     ", x = framed);\n"
                                     "tensor<fp32, [1, ?, " +
                                     std::to_string(options.featureValues) + "]> " + options.featuresName +
                                     " = pad(constant_val = fp32(0.0), mode = string(\"constant\"), pad = " +
                                     int32List({0, 0, 0, 0, 0, options.featureValues - 1}) + ", x = frames);\n";
    writeCompiledModel(folder / "FsmnVadPreprocessor.mlmodelc",
                       mlrt::testing::program("tensor<fp32, [1, ?]> waveform", preprocessor, options.featuresName),
                       &weights);
    // end_mask makes the slice ignore the end of the first two axes, so all frames are kept and
    // only value 0 of each row. Silence is class 0 and speech is class 1.
    std::string scorer = "tensor<fp32, [1, ?, 1]> power = slice_by_index(begin = " + int32List({0, 0, 0}) +
                         ", end = " + int32List({1, 0, 1}) +
                         ", end_mask = tensor<bool, [3]>([true, true, false]), x = feats);\n"
                         "tensor<fp32, [1, ?, 1]> scaled = mul(x = power, y = fp32(-0x1.ad7f2ap-24));\n"
                         "tensor<fp32, [1, ?, 1]> logit = add(x = scaled, y = fp32(10.0));\n"
                         "tensor<fp32, [1, ?, 1]> silence = sigmoid(x = logit);\n"
                         "tensor<fp32, [1, ?, 1]> speech = sub(x = fp32(1.0), y = silence);\n"
                         "tensor<fp32, [1, ?, 2]> classes = concat(axis = int32(2), values = (silence, speech));\n";
    // The cut takes the first scoredFrames frames, so the input must have at least that many.
    if (options.scoredFrames > 0)
        scorer += "tensor<fp32, [1, " + std::to_string(options.scoredFrames) + ", 2]> " + options.scoresName +
                  " = slice_by_index(begin = " + int32List({0, 0, 0}) +
                  ", end = " + int32List({1, options.scoredFrames, 2}) + ", x = classes);\n";
    else
        scorer += "tensor<fp32, [1, ?, 2]> " + options.scoresName + " = identity(x = classes);\n";
    // The declared input stays 400 wide whatever featureValues says. No weights are passed because
    // the scorer's constants are all inline.
    writeCompiledModel(folder / "FsmnVad.mlmodelc",
                       mlrt::testing::program("tensor<fp32, [1, ?, 400]> feats", scorer, options.scoresName));
}

}  // namespace ossavin::testing
