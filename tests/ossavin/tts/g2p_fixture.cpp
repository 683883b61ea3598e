#include "g2p_fixture.h"

#include <fstream>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::program;
using mlrt::testing::tensorLiteral;

const std::string kVocabularyRange = "tensor<int32, [" + std::to_string(kG2PVocabularySize) +
                                     "]> vocab = range_1d(start = int32(0), end = int32(" +
                                     std::to_string(kG2PVocabularySize) + "), step = int32(1));\n";

std::string encoderProgram() {
    return program("tensor<int32, [1, ?]> input_ids",
                   "tensor<fp32, [1, ?]> encoder_hidden_states = cast(x = input_ids, dtype = string(\"fp32\"));\n",
                   "encoder_hidden_states");
}

const std::string kDecoderParams =
    "tensor<int32, [1, ?]> decoder_input_ids, tensor<fp32, [1, ?]> encoder_hidden_states, "
    "tensor<int32, [1, ?]> position_ids, tensor<fp32, [1, ?, ?]> causal_mask";

std::string echoDecoderProgram() {
    const std::string body =
        "tensor<fp32, [?]> ids = squeeze(x = encoder_hidden_states, axes = tensor<int32, [1]>([0]));\n"
        "tensor<int32, [1, ?]> next = sub(x = position_ids, y = int32(1));\n"
        "tensor<fp32, [1, ?]> chosen = gather(x = ids, indices = next, axis = int32(0));\n"
        "tensor<fp32, [1, ?, 1]> column = expand_dims(x = chosen, axes = tensor<int32, [1]>([-1]));\n" +
        kVocabularyRange + "tensor<fp32, [" + std::to_string(kG2PVocabularySize) +
        "]> vocabF = cast(x = vocab, dtype = string(\"fp32\"));\n"
        "tensor<bool, [1, ?, " +
        std::to_string(kG2PVocabularySize) +
        "]> hit = equal(x = column, y = vocabF);\n"
        "tensor<fp32, [1, ?, " +
        std::to_string(kG2PVocabularySize) + "]> logits = cast(x = hit, dtype = string(\"fp32\"));\n";
    return program(kDecoderParams, body, "logits");
}

std::string scriptedDecoderProgram(const std::vector<std::vector<float>>& rows) {
    std::vector<double> table;
    // Rows 0 and 1 are never read (positions start at 2); step s reads row s + 2.
    for (int r = 0; r < kScriptedSteps + 2; ++r) {
        const auto& row = rows[std::min<std::size_t>(r < 2 ? 0 : static_cast<std::size_t>(r - 2), rows.size() - 1)];
        table.insert(table.end(), row.begin(), row.end());
    }
    const std::string body = "tensor<fp32, [" + std::to_string(kScriptedSteps + 2) + ", " +
                             std::to_string(kG2PVocabularySize) +
                             "]> table = const()[name = string(\"table\"), val = " +
                             tensorLiteral("fp32", {kScriptedSteps + 2, kG2PVocabularySize}, table) +
                             "];\n"
                             "tensor<fp32, [1, ?, " +
                             std::to_string(kG2PVocabularySize) +
                             "]> logits = gather(x = table, indices = position_ids, axis = int32(0));\n";
    return program(kDecoderParams, body, "logits");
}

}  // namespace

std::vector<float> scoresFor(int id, float value) {
    std::vector<float> scores(kG2PVocabularySize, 0.0f);
    scores[static_cast<std::size_t>(id)] = value;
    return scores;
}

std::string g2pVocabularyJson() {
    std::string graphemes = "\"ch\": 9";
    std::string phonemes =
        "\"0\": \"ZERO\", \"1\": \"BOS\", \"2\": \"EOS\", \"3\": \"UNK\", \"07\": \"x\", "
        "\"x1\": \"never\"";
    for (int i = 0; i < 26; ++i) {
        const std::string letter(1, static_cast<char>('a' + i));
        graphemes += ", \"" + letter + "\": " + std::to_string(10 + i);
        phonemes += ", \"" + std::to_string(10 + i) + "\": \"" + letter + "\"";
    }
    return "{\"grapheme_to_id\": {" + graphemes + "}, \"id_to_phoneme\": {" + phonemes +
           "}, \"bos_token_id\": 1, \"eos_token_id\": 2, \"unk_token_id\": 3}";
}

void writeG2PFolder(const std::filesystem::path& folder, const G2PScript& script) {
    std::filesystem::create_directories(folder);
    if (script.writeVocabulary) std::ofstream(folder / "g2p_vocab.json") << g2pVocabularyJson();
    if (script.writeEncoder) mlrt::testing::writeModelFolder(folder / "G2PEncoder.mlmodelc", encoderProgram());
    if (script.writeDecoder)
        mlrt::testing::writeModelFolder(folder / "G2PDecoder.mlmodelc", script.rows.empty()
                                                                            ? echoDecoderProgram()
                                                                            : scriptedDecoderProgram(script.rows));
}

}  // namespace ossavin::testing
