#include "multilingual_g2p_fixture.h"

#include <algorithm>
#include <string>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::program;
using mlrt::testing::tensorLiteral;

const std::string kVocabulary = std::to_string(kByteVocabularySize);

std::string byteEncoderProgram() {
    return program("tensor<int32, [1, ?]> input_ids, tensor<int32, [1, ?]> attention_mask",
                   "tensor<int32, [1, 1]> end = const()[name = string(\"end\"), val = tensor<int32, [1, 1]>([[1]])];\n"
                   "tensor<int32, [1, ?]> ids = concat(axis = int32(1), interleave = bool(false), values = "
                   "(input_ids, end));\n"
                   "tensor<fp32, [1, ?]> last_hidden_state = cast(x = ids, dtype = string(\"fp32\"));\n",
                   "last_hidden_state");
}

const std::string kByteDecoderParams =
    "tensor<int32, [1, ?]> decoder_input_ids, tensor<fp32, [1, ?]> encoder_hidden_states, "
    "tensor<int32, [1, ?]> encoder_attention_mask";

// 0 .. m-1 for a decoder input of length m.
const std::string kPositions =
    "tensor<int32, [1, ?]> ones = fill_like(ref_tensor = decoder_input_ids, value = int32(1));\n"
    "tensor<int32, [1, ?]> counted = cumsum(axis = int32(1), x = ones);\n"
    "tensor<int32, [1, ?]> positions = sub(x = counted, y = int32(1));\n";

std::string echoByteDecoderProgram() {
    const std::string body =
        kPositions +
        "tensor<int32, [1, ?]> next = add(x = positions, y = int32(7));\n"
        "tensor<fp32, [?]> ids = squeeze(x = encoder_hidden_states, axes = tensor<int32, [1]>([0]));\n"
        "tensor<fp32, [1, ?]> chosen = gather(x = ids, indices = next, axis = int32(0));\n"
        "tensor<fp32, [1, ?, 1]> column = expand_dims(x = chosen, axes = tensor<int32, [1]>([-1]));\n"
        "tensor<int32, [" +
        kVocabulary + "]> vocab = range_1d(start = int32(0), end = int32(" + kVocabulary +
        "), step = int32(1));\n"
        "tensor<fp32, [" +
        kVocabulary +
        "]> vocabF = cast(x = vocab, dtype = string(\"fp32\"));\n"
        "tensor<bool, [1, ?, " +
        kVocabulary +
        "]> hit = equal(x = column, y = vocabF);\n"
        "tensor<fp32, [1, ?, " +
        kVocabulary + "]> logits = cast(x = hit, dtype = string(\"fp32\"));\n";
    return program(kByteDecoderParams, body, "logits");
}

std::string scriptedByteDecoderProgram(const std::vector<std::vector<float>>& rows) {
    std::vector<double> table;
    for (int r = 0; r < kByteScriptedSteps; ++r) {
        const auto& row = rows[std::min<std::size_t>(static_cast<std::size_t>(r), rows.size() - 1)];
        table.insert(table.end(), row.begin(), row.end());
    }
    const std::string body = kPositions + "tensor<fp32, [" + std::to_string(kByteScriptedSteps) + ", " + kVocabulary +
                             "]> table = const()[name = string(\"table\"), val = " +
                             tensorLiteral("fp32", {kByteScriptedSteps, kByteVocabularySize}, table) +
                             "];\n"
                             "tensor<fp32, [1, ?, " +
                             kVocabulary + "]> logits = gather(x = table, indices = positions, axis = int32(0));\n";
    return program(kByteDecoderParams, body, "logits");
}

}  // namespace

std::vector<float> byteScores(int id, float value) {
    std::vector<float> scores(kByteVocabularySize, 0.0f);
    scores[static_cast<std::size_t>(id)] = value;
    return scores;
}

std::vector<std::vector<float>> spellingRows(std::string_view answer) {
    std::vector<std::vector<float>> rows;
    for (const unsigned char byte : answer) rows.push_back(byteScores(byte + 3));
    rows.push_back(byteScores(1));
    return rows;
}

void writeMultilingualG2PFolder(const std::filesystem::path& folder, const MultilingualG2PScript& script) {
    std::filesystem::create_directories(folder);
    if (script.writeEncoder)
        mlrt::testing::writeModelFolder(folder / "MultilingualG2PEncoder.mlmodelc", byteEncoderProgram());
    if (script.writeDecoder)
        mlrt::testing::writeModelFolder(
            folder / "MultilingualG2PDecoder.mlmodelc",
            script.rows.empty() ? echoByteDecoderProgram() : scriptedByteDecoderProgram(script.rows));
}

}  // namespace ossavin::testing
