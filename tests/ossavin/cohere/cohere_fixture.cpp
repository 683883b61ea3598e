/*
 * Builds the program text of a small encoder and decoder whose tokens follow from the audio length
 * alone, and writes both to disk with a vocabulary. The length travels from encoder to decoder in
 * the first cell of the hidden states, and the decoder's step count travels in key cache 0, which
 * grows by one per call. A caller must therefore feed the returned caches back and widen the mask
 * step by step to get the right tokens. The reference function computes the same sequence by plain
 * arithmetic, so it and the decoder text must change together.
 */
#include "cohere_fixture.h"

#include <fstream>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::program;

// Formats a constant int32 vector for the program text, with its size in the type: {1, 1} becomes
// tensor<int32, [2]>([1, 1]).
std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// The extra coremldata.bin gives the folder the description file that a compiled model has. It is
// written after the model folder, since an output stream does not create directories.
void writeCompiled(const std::filesystem::path& folder, const std::string& mil) {
    mlrt::testing::writeModelFolder(folder, mil);
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
}

// Number of scores per step. It has to exceed the highest token the decoder can choose, 16 +
// period - 1, or no score would be hit.
constexpr int kVocabulary = 256;

// The features are declared as an input but not read. The padding lists an amount before and after
// each axis, so the single length value grows to 1 + 437 = 438 by 1 + 3 = 4 and stays at position
// 0, 0, 0, where the decoder slices it out.
std::string encoderProgram() {
    const std::string body =
        "tensor<fp32, [1]> lengthF = cast(x = feature_length, dtype = string(\"fp32\"));\n"
        "tensor<fp32, [1, 1, 1]> length3 = reshape(x = lengthF, shape = " +
        ints({1, 1, 1}) +
        ");\n"
        "tensor<fp32, [1, 438, 4]> hidden_states = pad(x = length3, pad = " +
        ints({0, 0, 0, 437, 0, 3}) + ", mode = string(\"constant\"), constant_val = fp32(0.0));\n";
    return program("tensor<fp32, [1, 128, 3500]> input_features, tensor<int32, [1]> feature_length", body,
                   "hidden_states");
}

std::string decoderProgram(const CohereFixtureOptions& o) {
    const std::string cache = "tensor<fp32, [1, 8, 108, 128]>";
    std::string params =
        "tensor<int32, [1, 1]> input_id, tensor<int32, [1, 1]> position_id, "
        "tensor<fp32, [1, 438, 4]> encoder_hidden_states, tensor<fp32, [1, 1, 1, 438]> cross_attention_mask, "
        "tensor<fp32, [1, 1, 1, 108]> attention_mask";
    for (int layer = 0; layer < 8; ++layer) {
        // Without the external cache the key input of layer 0 alone gets the other name; the
        // remaining layers keep theirs.
        const std::string k = o.cacheExternal || layer > 0 ? "k_cache_" : "key_cache_";
        params += ", " + cache + " " + k + std::to_string(layer) + ", " + cache + " v_cache_" + std::to_string(layer);
    }
    const std::string firstKey = o.cacheExternal ? "k_cache_0" : "key_cache_0";
    // The ten prompt tokens take calls 0 to 9, so k = calls - 9 is 0 on the call that yields the
    // first word. With 50 frames per token and a length of 150, calls = 11 gives k = 2, and 100 <
    // 150 gives token 18; k = 3 gives 150 < 150, which is false, and so the end token 3. The mask
    // must have calls + 1 open zeros, otherwise the target becomes 4. The scores are 1 at the
    // target and 0 elsewhere.
    std::string body =
        "tensor<fp32, [1, 1, 1, 1]> calls4 = slice_by_size(x = " + firstKey + ", begin = " + ints({0, 0, 0, 0}) +
        ", size = " + ints({1, 1, 1, 1}) +
        ");\n"
        "tensor<fp32, [1]> calls = reshape(x = calls4, shape = " +
        ints({1}) +
        ");\n"
        "tensor<fp32, [1, 1, 1]> length3 = slice_by_size(x = encoder_hidden_states, begin = " +
        ints({0, 0, 0}) + ", size = " + ints({1, 1, 1}) +
        ");\n"
        "tensor<fp32, [1]> length = reshape(x = length3, shape = " +
        ints({1}) +
        ");\n"
        "tensor<fp32, [1]> k = sub(x = calls, y = fp32(9.0));\n"
        "tensor<fp32, [1]> melAt = mul(x = k, y = fp32(" +
        std::to_string(o.framesPerToken) +
        ".0));\n"
        "tensor<bool, [1]> insideB = less(x = melAt, y = length);\n"
        "tensor<fp32, [1]> inside = cast(x = insideB, dtype = string(\"fp32\"));\n" +
        std::string(o.neverEnd
                        ? "tensor<fp32, [1]> insidePlus = add(x = inside, y = fp32(1.0));\n"
                          "tensor<fp32, [1]> valid = clip(x = insidePlus, alpha = fp32(0.0), beta = fp32(1.0));\n"
                        : "tensor<fp32, [1]> valid = identity(x = inside);\n") +
        "tensor<fp32, [1]> slot = mod(x = k, y = fp32(" + std::to_string(o.period) +
        ".0));\n"
        "tensor<fp32, [1]> word = add(x = slot, y = fp32(16.0));\n"
        "tensor<fp32, [1]> validWord = mul(x = word, y = valid);\n"
        "tensor<fp32, [1]> notValid = sub(x = fp32(1.0), y = valid);\n"
        "tensor<fp32, [1]> clippedNot = clip(x = notValid, alpha = fp32(0.0), beta = fp32(1.0));\n"
        "tensor<fp32, [1]> endPart = mul(x = clippedNot, y = fp32(3.0));\n"
        "tensor<fp32, [1]> chosen = add(x = validWord, y = endPart);\n"
        "tensor<bool, [1, 1, 1, 108]> openB = equal(x = attention_mask, y = fp32(0.0));\n"
        "tensor<fp32, [1, 1, 1, 108]> open = cast(x = openB, dtype = string(\"fp32\"));\n"
        "tensor<fp32, [1]> opened = reduce_sum(x = open, axes = " +
        ints({1, 2, 3}) +
        ", keep_dims = bool(false));\n"
        "tensor<fp32, [1]> expectedOpen = add(x = calls, y = fp32(1.0));\n"
        "tensor<bool, [1]> maskOkB = equal(x = opened, y = expectedOpen);\n"
        "tensor<fp32, [1]> maskOk = cast(x = maskOkB, dtype = string(\"fp32\"));\n"
        "tensor<fp32, [1]> okPart = mul(x = chosen, y = maskOk);\n"
        "tensor<fp32, [1]> badMask = sub(x = fp32(1.0), y = maskOk);\n"
        "tensor<fp32, [1]> badPart = mul(x = badMask, y = fp32(4.0));\n"
        "tensor<fp32, [1]> target = add(x = okPart, y = badPart);\n"
        "tensor<int32, [" +
        std::to_string(kVocabulary) + "]> vocabIdx = range_1d(start = int32(0), end = int32(" +
        std::to_string(kVocabulary) +
        "), step = int32(1));\n"
        "tensor<fp32, [" +
        std::to_string(kVocabulary) +
        "]> vocabF = cast(x = vocabIdx, dtype = string(\"fp32\"));\n"
        "tensor<bool, [" +
        std::to_string(kVocabulary) +
        "]> hitB = equal(x = vocabF, y = target);\n"
        "tensor<fp32, [" +
        std::to_string(kVocabulary) + "]> hit = cast(x = hitB, dtype = string(\"fp32\"));\n";
    // The scores are 0 or 1, so subtracting 2 leaves -2 or -1, and the logarithm of a negative
    // number is NaN in each place.
    if (o.nanLogits)
        body += "tensor<fp32, [" + std::to_string(kVocabulary) +
                "]> negative = sub(x = hit, y = fp32(2.0));\n"
                "tensor<fp32, [" +
                std::to_string(kVocabulary) + "]> scores = log(x = negative);\n";
    else
        body += "tensor<fp32, [" + std::to_string(kVocabulary) + "]> scores = identity(x = hit);\n";
    body += "tensor<fp32, [1, 1, " + std::to_string(kVocabulary) +
            "]> logits = reshape(x = scores, shape = " + ints({1, 1, kVocabulary}) + ");\n";
    std::string outputs = "logits";
    // Adds one to the whole cache, so the cell sliced at the start of the next call holds the new
    // count. The loop below skips this name when it writes the identity lines, because a second
    // definition would clash.
    body += cache + " k_cache_0_out = add(x = " + firstKey + ", y = fp32(1.0));\n";
    for (int layer = 0; layer < 8; ++layer) {
        for (const std::string kind : {"k", "v"}) {
            const std::string name = kind + "_cache_" + std::to_string(layer) + "_out";
            // A dropped cache is left out of the output list, so a caller looking for it finds
            // nothing under that name.
            if (name == o.droppedCacheOutput) continue;
            if (name != "k_cache_0_out")
                body += cache + " " + name + " = identity(x = " + kind + "_cache_" + std::to_string(layer) + ");\n";
            outputs += ", " + name;
        }
    }
    return program(params, body, outputs);
}

}  // namespace

void writeCohereModelSet(const std::filesystem::path& root, const CohereFixtureOptions& options) {
    // Creates the root as well, which the vocabulary stream at the end needs.
    std::filesystem::create_directories(root / "q8");
    writeCompiled(root / "q8" / "cohere_encoder.mlmodelc", encoderProgram());
    writeCompiled(root / "q8" / "cohere_decoder_cache_external_v2.mlmodelc", decoderProgram(options));
    std::string json = options.vocabularyJson;
    if (json.empty()) {
        // Id 62 is written up front as a special piece and skipped in the loop, which avoids a
        // duplicate key. It lies within the word range: with a period of 60, k = 46 gives 16 + 46
        // = 62.
        json = "{\"3\":\"<|endoftext|>\",\"62\":\"<|en|>\"";
        for (int id = 16; id < kVocabulary; ++id)
            if (id != 62) json += ",\"" + std::to_string(id) + "\":\"\u2581c" + std::to_string(id) + "\"";
        json += "}";
    }
    std::ofstream(root / "vocab.json") << json;
}

// Whole hops of 160 samples count as mel frames, and the division drops the rest: 24000 samples
// are 150 frames and give 16, 17, 18, while fewer than 160 samples give no token. The option that
// suppresses the end token is not considered here.
std::vector<std::int32_t> cohereReferenceTokens(std::size_t samples, const CohereFixtureOptions& options) {
    std::vector<std::int32_t> tokens;
    const std::size_t melFrames = samples / 160;
    for (std::size_t k = 0; k * static_cast<std::size_t>(options.framesPerToken) < melFrames; ++k)
        tokens.push_back(static_cast<std::int32_t>(16 + k % static_cast<std::size_t>(options.period)));
    return tokens;
}

}  // namespace ossavin::testing
