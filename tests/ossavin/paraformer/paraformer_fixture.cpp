/*
 * Builds the program text and weights of a tiny preprocessor, encoder, CIF model and decoder, and
 * works out in plain C++ what they should transcribe. A frame's level travels through all the
 * models in channel 0 until the decoder turns it into a token. The frame length, the 0.01
 * threshold, the factor 16 and the limit 3 appear both in the models and in frameBuckets, so a
 * change to one has to be made in the other. Each builder adds its weights to the writer it is
 * given, and the same writer must then be passed to writeCompiledProgram with the text that refers
 * to them.
 */
#include "paraformer_fixture.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "ossavin/asr/paraformer/paraformer_models.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::blobTensor;
using mlrt::testing::program;
using mlrt::testing::WeightBlobWriter;

// The index is the bucket. vocab.json lists these after three special pieces, so piece i has the
// id i + 3, the same 3 that the decoder adds; the order here and there must agree.
const char* const kPieces[] = {"\u4e2d", "\u6587", "\u8bed", "\u97f3"};

// Writes a constant tensor as program text: ints({1, -1}) gives "tensor<int32, [2]>([1, -1])".
std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// A [rows, columns] matrix of zeros with ones at the given (row, column).
std::vector<float> selector(std::int64_t rows, std::int64_t columns,
                            const std::vector<std::pair<std::int64_t, std::int64_t>>& ones) {
    std::vector<float> m(static_cast<std::size_t>(rows * columns), 0.0f);
    for (const auto& [r, c] : ones) m[static_cast<std::size_t>(r * columns + c)] = 1.0f;
    return m;
}

// A linear weight has one row per output channel and one column per input channel, so the ones at
// (0, 0) and (1, 1) pass the first two features through and leave the other 510 channels at 0.
std::string encoderProgram(WeightBlobWriter& weights) {
    const auto w = weights.addFloat32(selector(512, 560, {{0, 0}, {1, 1}}));
    const auto b = weights.addFloat32(std::vector<float>(512, 0.0f));
    const std::string body = "tensor<fp32, [1, ?, 512]> enc_out = linear(bias = " + blobTensor("fp32", {512}, b) +
                             ", weight = " + blobTensor("fp32", {512, 560}, w) + ", x = speech);\n";
    return program("tensor<fp32, [1, ?, 560]> speech, tensor<int32, [1]> speech_lengths", body, "enc_out");
}

// The program itself takes a length of "?", so the five permitted lengths are stated only here.
// Names and types have to match the inputs that encoderProgram declares.
const std::string kEncoderMetadata = R"([{"inputSchema": [
    {"name": "speech", "dataType": "Float32", "shape": "[1, 128, 560]",
     "enumeratedShapes": "[[1, 128, 560], [1, 256, 560], [1, 512, 560], [1, 1024, 560], [1, 1800, 560]]"},
    {"name": "speech_lengths", "dataType": "Int32", "shape": "[1]"}]}])";

// The weight picks channel 0, the level, and the comparison makes it 1 or 0. A row of zeros, such
// as padding, therefore counts as silent.
std::string cifProgram(WeightBlobWriter& weights, bool shortAlphas) {
    const auto w = weights.addFloat32(selector(1, 512, {{0, 0}}));
    const auto b = weights.addFloat32({0.0f});
    std::string body = "tensor<fp32, [1, ?, 1]> level = linear(bias = " + blobTensor("fp32", {1}, b) +
                       ", weight = " + blobTensor("fp32", {1, 512}, w) +
                       ", x = enc_out);\n"
                       "tensor<bool, [1, ?, 1]> voicedB = greater(x = level, y = fp32(0.01));\n"
                       "tensor<fp32, [1, ?, 1]> voiced = cast(dtype = string(\"fp32\"), x = voicedB);\n";
    // Takes only the first row's weight, so the output is [1, 1] whatever the length of the input.
    if (shortAlphas)
        body += "tensor<fp32, [1, 1, 1]> first = slice_by_size(begin = " + ints({0, 0, 0}) +
                ", size = " + ints({1, 1, 1}) +
                ", x = voiced);\ntensor<fp32, [1, 1]> alphas = reshape(shape = " + ints({1, 1}) + ", x = first);\n";
    else
        body += "tensor<fp32, [1, ?]> alphas = reshape(shape = " + ints({1, -1}) + ", x = voiced);\n";
    return program("tensor<fp32, [1, ?, 512]> enc_out", body, "alphas");
}

// A level of 0.09 gives 1.44, bucket 1 and target 4; 0.25 gives 4, is clipped to bucket 3 and
// gives target 6. Comparing the [1, 128, 1] targets with the [1, 1, 8] row of ids broadcasts to
// one row of 8 scores per embedding, with 1 at the target and 0 elsewhere. An embedding of zeros
// still scores token 3, so the logits alone don't show where the tokens end.
std::string decoderProgram(WeightBlobWriter& weights, bool nanLogits, const std::string& logitsName) {
    const auto w = weights.addFloat32(selector(1, 512, {{0, 0}}));
    const auto b = weights.addFloat32({0.0f});
    std::string body = "tensor<fp32, [1, 128, 1]> level = linear(bias = " + blobTensor("fp32", {1}, b) +
                       ", weight = " + blobTensor("fp32", {1, 512}, w) +
                       ", x = ac);\n"
                       "tensor<fp32, [1, 128, 1]> scaled = mul(x = level, y = fp32(16.0));\n"
                       "tensor<fp32, [1, 128, 1]> floored = floor(x = scaled);\n"
                       "tensor<fp32, [1, 128, 1]> bucket = clip(alpha = fp32(0.0), beta = fp32(3.0), x = floored);\n"
                       "tensor<fp32, [1, 128, 1]> target = add(x = bucket, y = fp32(3.0));\n"
                       "tensor<int32, [8]> vocabIdx = range_1d(end = int32(8), start = int32(0), step = int32(1));\n"
                       "tensor<fp32, [8]> vocabF = cast(dtype = string(\"fp32\"), x = vocabIdx);\n"
                       "tensor<fp32, [1, 1, 8]> vocabRow = reshape(shape = " +
                       ints({1, 1, 8}) +
                       ", x = vocabF);\n"
                       "tensor<bool, [1, 128, 8]> hitB = equal(x = vocabRow, y = target);\n"
                       "tensor<fp32, [1, 128, 8]> hit = cast(dtype = string(\"fp32\"), x = hitB);\n";
    // The scores are 0 or 1, so subtracting 2 leaves -2 or -1, and the logarithm of a negative
    // number is NaN in every place.
    if (nanLogits)
        body += "tensor<fp32, [1, 128, 8]> negative = sub(x = hit, y = fp32(2.0));\ntensor<fp32, [1, 128, 8]> " +
                logitsName + " = log(x = negative);\n";
    else
        body += "tensor<fp32, [1, 128, 8]> " + logitsName + " = identity(x = hit);\n";
    // The body reads only ac. The other three inputs are declared so that the model accepts the
    // full set of features.
    return program(
        "tensor<fp32, [1, 512, 512]> enc, tensor<int32, [1]> elen, tensor<fp32, [1, 128, 512]> ac, "
        "tensor<int32, [1]> tn",
        body, logitsName);
}

}  // namespace

// The weights pointer must point to a WeightBlobWriter: the cast from void can't check it. The
// marker is written last because its stream doesn't create the folder.
void writeCompiledProgram(const std::filesystem::path& folder, const std::string& mil, const void* weights,
                          const std::string& metadataJson) {
    mlrt::testing::writeModelFolder(folder, mil, static_cast<const WeightBlobWriter*>(weights), metadataJson);
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
}

void writeFramePreprocessor(const std::filesystem::path& folder, const std::string& name) {
    WeightBlobWriter weights;
    // The kernel holds two filters of 960 taps. The first averages the magnitudes and divides by
    // 32768 to undo the waveform's scale; the second stays zero, so its bias of 1 is its whole
    // output.
    std::vector<float> kernel(2 * kFrameSamples, 0.0f);
    std::fill_n(kernel.begin(), kFrameSamples, 1.0f / (static_cast<float>(kFrameSamples) * 32768.0f));
    const auto w = weights.addFloat32(kernel);
    const auto b = weights.addFloat32({0.0f, 1.0f});
    // The absolute value comes before the convolution because a wave that swings evenly round 0
    // would otherwise average to 0. A stride of one frame with "valid" padding drops an incomplete
    // last frame: 1600 samples give one frame. The final padding adds 558 zeros to the 2 features
    // to reach 560.
    const std::string body =
        "tensor<fp32, [1, 1, ?]> x = reshape(shape = " + ints({1, 1, -1}) +
        ", x = waveform);\n"
        "tensor<fp32, [1, 1, ?]> magnitude = abs(x = x);\n"
        "tensor<fp32, [1, 2, ?]> framed = conv(bias = " +
        blobTensor("fp32", {2}, b) + ", pad_type = string(\"valid\"), strides = " + ints({kFrameSamples}) +
        ", weight = " + blobTensor("fp32", {2, 1, kFrameSamples}, w) +
        ", x = magnitude);\n"
        "tensor<fp32, [1, ?, 2]> frames = transpose(perm = " +
        ints({0, 2, 1}) +
        ", x = framed);\n"
        "tensor<fp32, [1, ?, 560]> features = pad(constant_val = fp32(0.0), mode = string(\"constant\"), pad = " +
        ints({0, 0, 0, 0, 0, 558}) + ", x = frames);\n";
    writeCompiledProgram(folder / (name + ".mlmodelc"), program("tensor<fp32, [1, ?]> waveform", body, "features"),
                         &weights, {});
}

// Can be called again on the same folder with another precision: the encoder and decoder are named
// by precision, while the preprocessor, CIF model and vocabulary are written over.
void writeParaformerModelSet(const std::filesystem::path& folder, const ParaformerFixtureOptions& options) {
    std::filesystem::create_directories(folder);
    writeFramePreprocessor(folder, "ParaformerPreprocessor");
    {
        WeightBlobWriter weights;
        const auto mil = encoderProgram(weights);
        writeCompiledProgram(folder / (std::string(ParaformerModels::encoderName(options.precision)) + ".mlmodelc"),
                             mil, &weights, kEncoderMetadata);
    }
    {
        WeightBlobWriter weights;
        const auto mil = cifProgram(weights, options.shortAlphas);
        writeCompiledProgram(folder / "ParaformerCifAlphas.mlmodelc", mil, &weights, {});
    }
    {
        WeightBlobWriter weights;
        const auto mil = decoderProgram(weights, options.nanLogits, options.logitsName);
        writeCompiledProgram(folder / (std::string(ParaformerModels::decoderName(options.precision)) + ".mlmodelc"),
                             mil, &weights, {});
    }
    if (!options.writeVocabulary) return;
    // A token's id is its position in this list, so the three special pieces take 0 to 2.
    std::string json = "[\"<blank>\", \"<s>\", \"</s>\"";
    for (const char* piece : kPieces) json += std::string(", \"") + piece + "\"";
    std::ofstream(folder / "vocab.json") << json << "]";
}

// Repeats the models' arithmetic on audio in its own scale, counting frames from sample 0 and
// ignoring an incomplete last one. The threshold is tested before the bucket is taken, since
// silence would otherwise fall into bucket 0 along with quiet voiced frames such as level 0.03.
std::vector<int> frameBuckets(std::span<const float> audio) {
    std::vector<int> buckets;
    for (std::size_t start = 0; start + kFrameSamples <= audio.size(); start += kFrameSamples) {
        float sum = 0.0f;
        for (std::size_t i = start; i < start + kFrameSamples; ++i) sum += std::fabs(audio[i]);
        const float level = sum / static_cast<float>(kFrameSamples);
        buckets.push_back(level > 0.01f ? std::clamp(static_cast<int>(std::floor(level * 16.0f)), 0, 3) : -1);
    }
    return buckets;
}

std::string paraformerReferenceText(std::span<const float> audio) {
    std::string text;
    for (const int bucket : frameBuckets(audio))
        if (bucket >= 0) text += kPieces[bucket];
    return text;
}

// The sign alternates with each sample, so the mean absolute value is the level itself. A burst
// fills whole frames only if it starts on a frame boundary and lasts a multiple of 0.06 s, which
// is 960 samples.
void appendBurst(std::vector<float>& audio, float level, double seconds) {
    const auto count = static_cast<std::size_t>(seconds * 16000);
    for (std::size_t i = 0; i < count; ++i) audio.push_back(i % 2 ? level : -level);
}

void appendSilence(std::vector<float>& audio, double seconds) {
    audio.insert(audio.end(), static_cast<std::size_t>(seconds * 16000), 0.0f);
}

}  // namespace ossavin::testing
