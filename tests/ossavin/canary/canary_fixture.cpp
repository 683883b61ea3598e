/*
 * Writes a set of Core ML model folders with simple arithmetic in place of trained weights, so
 * that the tokens for given audio can be worked out in advance. The preprocessor reduces each
 * frame of samples to a mean level and an audio flag, the encoder widens that with zeros, the
 * decoder picks one frame by counting filled mask positions, and the projection turns its level
 * and index into one token id. The reference functions repeat this arithmetic in C++, so a change
 * to the programs has to be made there too. A separate helper produces real speech samples with
 * command-line tools.
 */
#include "canary_fixture.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "../shared/test_support.h"
#include "ossavin/asr/canary/canary_models.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::program;

// Renders a constant with its value: {1, 75} becomes tensor<int32, [2]>([1, 75]).
std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// Renders only a type, for declarations: "fp32" with {1, 75} becomes tensor<fp32, [1, 75]>.
std::string tensor(const std::string& type, const std::vector<std::int64_t>& dims) {
    std::string s = "tensor<" + type + ", [";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]>";
}

// The model folder is written first because an ofstream does not create missing directories.
void writeCompiled(const std::filesystem::path& folder, const std::string& mil) {
    mlrt::testing::writeModelFolder(folder, mil);
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
}

// The reshape to kFrames rows of kCanaryFrameSamples needs this division to be exact: 240000 /
// 3200 = 75.
constexpr std::int64_t kFrames = 240000 / kCanaryFrameSamples;  // 75

// Output row 0 holds the mean magnitude of each frame and row 1 is 1 where the frame starts before
// audio_length. A partly filled frame counts, and the length is rounded up to match: 3201 samples
// flag the frames starting at 0 and 3200, and (3201 + 3199) / 3200 is 2.
std::string preprocessorProgram() {
    const std::string body =
        tensor("fp32", {1, kFrames, kCanaryFrameSamples}) +
        " frames = reshape(x = audio_signal, shape = " + ints({1, kFrames, kCanaryFrameSamples}) + ");\n" +
        tensor("fp32", {1, kFrames, kCanaryFrameSamples}) + " magnitude = abs(x = frames);\n" +
        tensor("fp32", {1, kFrames}) + " level = reduce_mean(x = magnitude, axes = " + ints({2}) +
        ", keep_dims = bool(false));\n" + tensor("int32", {kFrames}) +
        " idx = range_1d(start = int32(0), end = int32(" + std::to_string(kFrames) + "), step = int32(1));\n" +
        tensor("int32", {kFrames}) + " starts = mul(x = idx, y = int32(" + std::to_string(kCanaryFrameSamples) +
        "));\n" + tensor("bool", {kFrames}) + " hasAudioB = less(x = starts, y = audio_length);\n" +
        tensor("fp32", {kFrames}) + " hasAudioF = cast(x = hasAudioB, dtype = string(\"fp32\"));\n" +
        tensor("fp32", {1, 1, kFrames}) + " hasAudio = reshape(x = hasAudioF, shape = " + ints({1, 1, kFrames}) +
        ");\n" + tensor("fp32", {1, 1, kFrames}) + " level3 = reshape(x = level, shape = " + ints({1, 1, kFrames}) +
        ");\n" + tensor("fp32", {1, 2, kFrames}) +
        " processed = concat(axis = int32(1), values = (level3, hasAudio));\n" +
        "tensor<int32, [1]> rounded = add(x = audio_length, y = int32(" + std::to_string(kCanaryFrameSamples - 1) +
        "));\n" + "tensor<int32, [1]> processed_length = floor_div(x = rounded, y = int32(" +
        std::to_string(kCanaryFrameSamples) + "));\n";
    return program("tensor<fp32, [1, 240000]> audio_signal, tensor<int32, [1]> audio_length", body,
                   "processed, processed_length");
}

// The pad list holds a before and after pair per axis, so zeros are added only behind the data: 2
// channels grow to 1024 and 75 frames to the requested number. Level and audio flag therefore stay
// in channels 0 and 1. The number of frames must not be below 75, or the last pad turns negative.
std::string encoderProgram(std::int64_t frames) {
    const std::string body = tensor("fp32", {1, 1024, frames}) +
                             " encoder = pad(x = features, pad = " + ints({0, 0, 0, 1022, 0, frames - kFrames}) +
                             ", mode = string(\"constant\"), constant_val = fp32(0.0));\n" +
                             "tensor<int32, [1]> encoder_length = identity(x = features_length);\n";
    return program(tensor("fp32", {1, 2, kFrames}) + " features, tensor<int32, [1]> features_length", body,
                   "encoder, encoder_length");
}

// The frame index k is the number of filled mask positions minus 10, so 13 filled positions select
// frame 3. Token values in input_ids are not used, which makes the output depend on how far
// decoding has come and not on what was decoded. The frame is picked by multiplying each column
// with a row that is 1 only at k and summing; a k outside 0 to 187 matches nothing and gives
// zeros. A frame is usable only if its audio flag and the encoder mask are both set. The same
// state is repeated at all 128 positions, so it does not matter which one is read.
std::string decoderProgram(std::int64_t hiddenWidth) {
    const std::string body =
        "tensor<fp32, [1]> filled = reduce_sum(x = decoder_mask, axes = " + ints({1}) +
        ", keep_dims = bool(false));\n"
        "tensor<fp32, [1]> k = sub(x = filled, y = fp32(10.0));\n" +
        tensor("fp32", {1, 188, 1}) + " levelCol = slice_by_size(x = encoder_embeddings, begin = " + ints({0, 0, 0}) +
        ", size = " + ints({1, 188, 1}) + ");\n" + tensor("fp32", {1, 188, 1}) +
        " audioCol = slice_by_size(x = encoder_embeddings, begin = " + ints({0, 0, 1}) +
        ", size = " + ints({1, 188, 1}) + ");\n" + tensor("fp32", {188}) +
        " levels = reshape(x = levelCol, shape = " + ints({188}) + ");\n" + tensor("fp32", {188}) +
        " audio = reshape(x = audioCol, shape = " + ints({188}) + ");\n" + tensor("fp32", {188}) +
        " maskRow = reshape(x = encoder_mask, shape = " + ints({188}) + ");\n" + tensor("int32", {188}) +
        " frameIdx = range_1d(start = int32(0), end = int32(188), step = int32(1));\n" + tensor("fp32", {188}) +
        " frameF = cast(x = frameIdx, dtype = string(\"fp32\"));\n" + tensor("bool", {188}) +
        " atKB = equal(x = frameF, y = k);\n" + tensor("fp32", {188}) +
        " atK = cast(x = atKB, dtype = string(\"fp32\"));\n" + tensor("fp32", {188}) +
        " levelAt = mul(x = levels, y = atK);\n" + tensor("fp32", {188}) + " audioAt = mul(x = audio, y = atK);\n" +
        tensor("fp32", {188}) + " maskAt = mul(x = maskRow, y = atK);\n" +
        "tensor<fp32, [1]> levelK = reduce_sum(x = levelAt, axes = " + ints({0}) +
        ", keep_dims = bool(true));\n"
        "tensor<fp32, [1]> audioK = reduce_sum(x = audioAt, axes = " +
        ints({0}) +
        ", keep_dims = bool(true));\n"
        "tensor<fp32, [1]> maskK = reduce_sum(x = maskAt, axes = " +
        ints({0}) +
        ", keep_dims = bool(true));\n"
        "tensor<fp32, [1]> usable = mul(x = audioK, y = maskK);\n"
        "tensor<fp32, [3]> head = concat(axis = int32(0), values = (levelK, usable, k));\n" +
        tensor("fp32", {hiddenWidth}) + " state = pad(x = head, pad = " + ints({0, hiddenWidth - 3}) +
        ", mode = string(\"constant\"), constant_val = fp32(0.0));\n" + tensor("fp32", {1, 1, hiddenWidth}) +
        " state3 = reshape(x = state, shape = " + ints({1, 1, hiddenWidth}) + ");\n" +
        tensor("fp32", {1, 128, hiddenWidth}) + " decoder = tile(x = state3, reps = " + ints({1, 128, 1}) + ");\n";
    // The embeddings are laid out frames first, unlike the encoder's output of channels first, so
    // level and audio flag are columns 0 and 1 here.
    return program(
        "tensor<int32, [1, 128]> input_ids, tensor<fp32, [1, 128]> decoder_mask, "
        "tensor<fp32, [1, 188, 1024]> encoder_embeddings, tensor<fp32, [1, 188]> encoder_mask",
        body, "decoder");
}

// Reads level, usable and k from columns 0 to 2, the order in which decoderProgram joins them. A
// usable frame gives 16 + (k mod 60) * 4 + bucket: level 0.1 at k = 2 scales to 1.6, bucket 1, id
// 25. The largest id is 16 + 59 * 4 + 3 = 255, which just fits the 256 entries. An unusable frame
// gives 3, the end-of-text id. The logits are 1 at the target and 0 elsewhere; comparing floats
// for equality works because these are small whole numbers.
std::string projectionProgram(bool nanLogits, const std::string& logitsName) {
    std::string body =
        "tensor<fp32, [1, 1]> level = slice_by_size(x = hidden, begin = " + ints({0, 0}) + ", size = " + ints({1, 1}) +
        ");\n"
        "tensor<fp32, [1, 1]> usable = slice_by_size(x = hidden, begin = " +
        ints({0, 1}) + ", size = " + ints({1, 1}) +
        ");\n"
        "tensor<fp32, [1, 1]> k = slice_by_size(x = hidden, begin = " +
        ints({0, 2}) + ", size = " + ints({1, 1}) +
        ");\n"
        "tensor<fp32, [1, 1]> scaled = mul(x = level, y = fp32(16.0));\n"
        "tensor<fp32, [1, 1]> floored = floor(x = scaled);\n"
        "tensor<fp32, [1, 1]> bucket = clip(x = floored, alpha = fp32(0.0), beta = fp32(3.0));\n"
        "tensor<fp32, [1, 1]> slot = mod(x = k, y = fp32(60.0));\n"
        "tensor<fp32, [1, 1]> slot4 = mul(x = slot, y = fp32(4.0));\n"
        "tensor<fp32, [1, 1]> withBucket = add(x = slot4, y = bucket);\n"
        "tensor<fp32, [1, 1]> word = add(x = withBucket, y = fp32(16.0));\n"
        "tensor<fp32, [1, 1]> wordPart = mul(x = word, y = usable);\n"
        "tensor<fp32, [1, 1]> unusable = sub(x = fp32(1.0), y = usable);\n"
        "tensor<fp32, [1, 1]> endPart = mul(x = unusable, y = fp32(3.0));\n"
        "tensor<fp32, [1, 1]> target = add(x = wordPart, y = endPart);\n"
        "tensor<int32, [256]> vocabIdx = range_1d(start = int32(0), end = int32(256), step = int32(1));\n"
        "tensor<fp32, [256]> vocabF = cast(x = vocabIdx, dtype = string(\"fp32\"));\n"
        "tensor<fp32, [1, 256]> vocabRow = reshape(x = vocabF, shape = " +
        ints({1, 256}) +
        ");\n"
        "tensor<bool, [1, 256]> hitB = equal(x = vocabRow, y = target);\n"
        "tensor<fp32, [1, 256]> hit = cast(x = hitB, dtype = string(\"fp32\"));\n";
    // Subtracting 2 leaves only -2 and -1, whose logarithm is NaN, so no entry of the row is a
    // usable score.
    if (nanLogits)
        body +=
            "tensor<fp32, [1, 256]> negative = sub(x = hit, y = fp32(2.0));\n"
            "tensor<fp32, [1, 256]> " +
            logitsName + " = log(x = negative);\n";
    else
        body += "tensor<fp32, [1, 256]> " + logitsName + " = identity(x = hit);\n";
    // The caller's output name has to appear both in the last statement of the body and here.
    return program("tensor<fp32, [1, 1024]> hidden", body, logitsName);
}

}  // namespace

void writeCanaryModelSet(const std::filesystem::path& folder, const CanaryFixtureOptions& options) {
    std::filesystem::create_directories(folder);
    writeCompiled(folder / "Preprocessor.mlmodelc", preprocessorProgram());
    writeCompiled(folder / (std::string(CanaryModels::encoderName(options.precision)) + ".mlmodelc"),
                  encoderProgram(options.encoderFrames));
    writeCompiled(folder / (std::string(CanaryModels::decoderName(options.precision)) + ".mlmodelc"),
                  decoderProgram(options.decoderHidden));
    writeCompiled(folder / "Projection.mlmodelc", projectionProgram(options.nanLogits, options.logitsName));
    // The models are in place by now, so this option yields a set that lacks only its vocabulary.
    if (!options.writeVocabulary) return;
    // Besides 3 and 5 the vocabulary names 16 to 255, the range of word ids the projection can
    // produce.
    std::string json = "{\"3\":\"<|endoftext|>\",\"5\":\"<|en|>\"";
    for (int id = 16; id < 256; ++id) json += ",\"" + std::to_string(id) + "\":\"\u2581t" + std::to_string(id) + "\"";
    std::ofstream(folder / "vocab.json") << json << "}";
}

// Mirrors the preprocessor and projection for audio held in memory. It adds no end token, and
// empty audio gives an empty list.
std::vector<std::int32_t> canaryReferenceTokens(std::span<const float> audio) {
    std::vector<std::int32_t> tokens;
    for (std::size_t start = 0, frame = 0; start < audio.size(); start += kCanaryFrameSamples, ++frame) {
        float sum = 0.0f;
        const std::size_t end = std::min(audio.size(), start + kCanaryFrameSamples);
        for (std::size_t i = start; i < end; ++i) sum += std::fabs(audio[i]);
        // A short last frame is still divided by the full frame size, as if the rest were silence.
        // With 1600 samples at 0.2 the level is 320 / 3200 = 0.1, bucket 1; dividing by 1600 would
        // give 0.2 and bucket 3.
        const float level = sum / static_cast<float>(kCanaryFrameSamples);
        const int bucket = std::clamp(static_cast<int>(std::floor(level * 16.0f)), 0, 3);
        tokens.push_back(static_cast<std::int32_t>(16 + (frame % 60) * 4 + bucket));
    }
    return tokens;
}

// Matches the vocabulary pieces once decoded: a space between words and none in front, as in "t16
// t20".
std::string canaryReferenceText(std::span<const float> audio) {
    std::string text;
    for (const auto token : canaryReferenceTokens(audio)) text += (text.empty() ? "t" : " t") + std::to_string(token);
    return text;
}

// Returns 16 kHz mono samples, or an empty vector when a tool fails or yields nothing, so callers
// can tell that no speech was made.
std::vector<float> spokenAudio(const std::string& text, double minimumSeconds) {
    TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    const auto raw = dir.path() / "speech.raw";
    if (!run("espeak-ng -w " + quote(wav) + " '" + text + "'") ||
        !run("sox " + quote(wav) + " -r 16000 -c 1 -e floating-point -b 32 -t raw " + quote(raw)))
        return {};
    const auto once = readRawFloats(raw);
    // Without this check the loop below would insert nothing and never end.
    if (once.empty()) return {};
    std::vector<float> out;
    while (static_cast<double>(out.size()) < minimumSeconds * 16000) out.insert(out.end(), once.begin(), once.end());
    // Only whole copies are appended, so the result may run over: 3 seconds of speech with a
    // minimum of 10 gives four copies, 12 seconds. A minimum of 0 gives no samples at all.
    return out;
}

}  // namespace ossavin::testing
