/*
 * Writes a tiny model set whose encoder output can be predicted from the loudness of the audio,
 * and computes the text to expect from it. The writer puts a frame preprocessor, an encoder
 * program with its weights and metadata, and a vocabulary into one folder; the reference function
 * applies the same level buckets to the samples directly, without a model. Both sides share one
 * numbering: 0 is the blank, 1 to 6 are tags and 7 to 10 are the words. It is spelled out
 * separately in the program text and in the vocabulary, so a change to one needs the other.
 */
#include "sensevoice_fixture.h"

#include <fstream>

#include "../paraformer/paraformer_fixture.h"
#include "ossavin/asr/sensevoice/sensevoice_models.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::blobTensor;
using mlrt::testing::program;
using mlrt::testing::WeightBlobWriter;

// Number of scores per position. The program text also contains 16 as a literal, so changing this
// constant alone would make the shapes disagree. Ids 11 to 15 have no vocabulary entry.
constexpr int kVocabulary = 16;
// Indexed by level bucket; the token id is 7 plus the index. Each word starts with U+2581, three
// bytes in UTF-8.
const char* const kWords[] = {"\u2581cat", "\u2581dog", "\u2581sun", "\u2581sea"};

// Renders a list as a constant of the program text: {1, 1, 16} becomes tensor<int32, [3]>([1, 1,
// 16]).
std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// The program leaves the frame count open as "?", so the permitted lengths are stated here.
const std::string kMetadata = R"([{"inputSchema": [
    {"name": "speech", "dataType": "Float32", "shape": "[1, 128, 560]",
     "enumeratedShapes": "[[1, 128, 560], [1, 256, 560], [1, 512, 560], [1, 1024, 560], [1, 1800, 560]]"},
    {"name": "speech_lengths", "dataType": "Int32", "shape": "[1]"},
    {"name": "language", "dataType": "Int32", "shape": "[1]"},
    {"name": "textnorm", "dataType": "Int32", "shape": "[1]"}]}])";

// Gives each output position a target id and compares it with the row 0 to 15: the score is 1 at
// the target and 0 elsewhere, so the best score is the target. The weights go into the caller's
// writer, which must be the one saved with the returned text.
std::string encoderProgram(WeightBlobWriter& weights, const SenseVoiceFixtureOptions& options) {
    // With weight 1 on feature 0 and zeros elsewhere, the linear layer just reads a frame's first
    // feature as its level.
    std::vector<float> pick(560, 0.0f);
    pick[0] = 1.0f;
    const auto w = weights.addFloat32(pick);
    const auto b = weights.addFloat32({0.0f});
    const std::string one = "tensor<fp32, [1, 1, 1]> ";
    // Language 0 gives id 1 and a positive one is clipped to 1 and gives id 2; textnorm 15 gives
    // 5, other values 6. A frame at level 0.09 gives floor(1.44) = 1, plus 7 is id 8, "dog". At
    // 0.01 or below, the factor `voiced` is 0 and the target becomes the blank. The four tags come
    // first, so the output is four positions longer than the input.
    std::string body =
        // Query targets.
        "tensor<fp32, [1]> languageF = cast(dtype = string(\"fp32\"), x = language);\n"
        "tensor<fp32, [1]> languageC = clip(alpha = fp32(0.0), beta = fp32(1.0), x = languageF);\n"
        "tensor<fp32, [1]> q0f = add(x = languageC, y = fp32(1.0));\n" +
        one + "q0 = reshape(shape = " + ints({1, 1, 1}) + ", x = q0f);\n" + one +
        "zero = mul(x = q0, y = fp32(0.0));\n" + one + "q1 = add(x = zero, y = fp32(3.0));\n" + one +
        "q2 = add(x = zero, y = fp32(4.0));\n"
        "tensor<bool, [1]> plainB = not_equal(x = textnorm, y = int32(15));\n"
        "tensor<fp32, [1]> plainF = cast(dtype = string(\"fp32\"), x = plainB);\n"
        "tensor<fp32, [1]> q3f = add(x = plainF, y = fp32(5.0));\n" +
        one + "q3 = reshape(shape = " + ints({1, 1, 1}) +
        ", x = q3f);\n"
        // Frame targets.
        "tensor<fp32, [1, ?, 1]> level = linear(bias = " +
        blobTensor("fp32", {1}, b) + ", weight = " + blobTensor("fp32", {1, 560}, w) +
        ", x = speech);\n"
        "tensor<bool, [1, ?, 1]> voicedB = greater(x = level, y = fp32(0.01));\n"
        "tensor<fp32, [1, ?, 1]> voiced = cast(dtype = string(\"fp32\"), x = voicedB);\n"
        "tensor<fp32, [1, ?, 1]> scaled = mul(x = level, y = fp32(16.0));\n"
        "tensor<fp32, [1, ?, 1]> floored = floor(x = scaled);\n"
        "tensor<fp32, [1, ?, 1]> bucket = clip(alpha = fp32(0.0), beta = fp32(3.0), x = floored);\n"
        "tensor<fp32, [1, ?, 1]> word = add(x = bucket, y = fp32(7.0));\n"
        "tensor<fp32, [1, ?, 1]> frameTarget = mul(x = word, y = voiced);\n"
        "tensor<fp32, [1, ?, 1]> target = concat(axis = int32(1), values = (q0, q1, q2, q3, frameTarget));\n"
        "tensor<int32, [16]> vocabIdx = range_1d(end = int32(16), start = int32(0), step = int32(1));\n"
        "tensor<fp32, [16]> vocabF = cast(dtype = string(\"fp32\"), x = vocabIdx);\n"
        "tensor<fp32, [1, 1, 16]> vocabRow = reshape(shape = " +
        ints({1, 1, kVocabulary}) +
        ", x = vocabF);\n"
        "tensor<bool, [1, ?, 16]> hitB = equal(x = vocabRow, y = target);\n"
        "tensor<fp32, [1, ?, 16]> hit = cast(dtype = string(\"fp32\"), x = hitB);\n";
    // Scores of 0 and 1 become -2 and -1, whose logarithm is NaN at every position.
    if (options.nanLogits)
        body += "tensor<fp32, [1, ?, 16]> negative = sub(x = hit, y = fp32(2.0));\ntensor<fp32, [1, ?, 16]> " +
                options.logitsName + " = log(x = negative);\n";
    else
        body += "tensor<fp32, [1, ?, 16]> " + options.logitsName + " = identity(x = hit);\n";
    return program(
        "tensor<fp32, [1, ?, 560]> speech, tensor<int32, [1]> speech_lengths, tensor<int32, [1]> language, "
        "tensor<int32, [1]> textnorm",
        body, options.logitsName);
}

}  // namespace

void writeSenseVoiceModelSet(const std::filesystem::path& folder, const SenseVoiceFixtureOptions& options) {
    std::filesystem::create_directories(folder);
    writeFramePreprocessor(folder, "SenseVoicePreprocessor");
    WeightBlobWriter weights;
    // Has to run before the program is written, because it fills `weights`.
    const auto mil = encoderProgram(weights, options);
    writeCompiledProgram(folder / (std::string(SenseVoiceModels::encoderName(options.precision)) + ".mlmodelc"), mil,
                         &weights, kMetadata);
    std::string json = R"({"0": "<blank>", "1": "<|zh|>", "2": "<|en|>", "3": "<|NEUTRAL|>", "4": "<|Speech|>", )"
                       R"("5": "<|withitn|>", "6": "<|woitn|>")";
    for (int i = 0; i < 4; ++i) json += ", \"" + std::to_string(7 + i) + "\": \"" + kWords[i] + "\"";
    std::ofstream(folder / "vocab.json") << json << "}";
}

// Repeats the CTC collapse on the buckets: 1 1 2, silence, 1 gives "dog sun dog". Adding 3 to the
// word skips its boundary mark.
std::string senseVoiceReferenceText(std::span<const float> audio) {
    std::string text;
    int previous = -1;
    for (const int bucket : frameBuckets(audio)) {
        if (bucket >= 0 && bucket != previous) text += std::string(text.empty() ? "" : " ") + (kWords[bucket] + 3);
        // Also set for silent frames, so the same word after a pause counts again.
        previous = bucket;
    }
    return text;
}

}  // namespace ossavin::testing
