/*
 * Generates MIL program text and vocabulary JSON and writes them out as a G2P model folder. The
 * encoder only casts its token ids to floats, so a decoder receives the word's own ids as
 * encoder_hidden_states. The echo decoder picks from those ids by position, while the scripted
 * decoder ignores them and reads a constant score table by position. Both take the same parameters
 * and end in logits kG2PVocabularySize wide, and writeG2PFolder chooses between them by whether
 * the script has rows.
 */
#include "g2p_fixture.h"

#include <algorithm>
#include <fstream>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::program;
using mlrt::testing::tensorLiteral;

std::string encoderProgram() {
    return program("tensor<int32, [1, ?]> input_ids",
                   "tensor<fp32, [1, ?]> encoder_hidden_states = cast(x = input_ids, dtype = string(\"fp32\"));\n",
                   "encoder_hidden_states");
}

const std::string kDecoderParams =
    "tensor<int32, [1, ?]> decoder_input_ids, tensor<fp32, [1, ?]> encoder_hidden_states, "
    "tensor<int32, [1, ?]> position_ids, tensor<fp32, [1, ?, ?]> causal_mask";

// Position p answers ids[p - 1], and step s asks at position s + 2, so step 0 skips the start id.
// For "cat" the ids are 1, 12, 10, 29, 2: step 0 gives 12 ("c") and step 3 gives 2, the end. The
// variable must be called `chosen`, the name oneHotLogitsBody reads.
std::string echoDecoderProgram() {
    const std::string body =
        "tensor<fp32, [?]> ids = squeeze(x = encoder_hidden_states, axes = tensor<int32, [1]>([0]));\n"
        "tensor<int32, [1, ?]> next = sub(x = position_ids, y = int32(1));\n"
        "tensor<fp32, [1, ?]> chosen = gather(x = ids, indices = next, axis = int32(0));\n" +
        oneHotLogitsBody(kG2PVocabularySize);
    return program(kDecoderParams, body, "logits");
}

std::string scriptedDecoderProgram(const std::vector<std::vector<float>>& rows) {
    // Positions start at 2: step s reads row s + 2.
    return program(kDecoderParams, tableLogitsBody(rows, kScriptedSteps + 2, 2, kG2PVocabularySize, "position_ids"),
                   "logits");
}

}  // namespace

// Compares each id, as a column, with the whole range 0 to vocabularySize - 1 by broadcasting; the
// cast then turns the one match into 1. An id of 12 gives a row with 1 at index 12. Exact float
// equality works here because ids this small are exact in fp32.
std::string oneHotLogitsBody(int vocabularySize) {
    const auto v = std::to_string(vocabularySize);
    return "tensor<fp32, [1, ?, 1]> column = expand_dims(x = chosen, axes = tensor<int32, [1]>([-1]));\n"
           "tensor<int32, [" +
           v + "]> vocab = range_1d(start = int32(0), end = int32(" + v +
           "), step = int32(1));\n"
           "tensor<fp32, [" +
           v +
           "]> vocabF = cast(x = vocab, dtype = string(\"fp32\"));\n"
           "tensor<bool, [1, ?, " +
           v +
           "]> hit = equal(x = column, y = vocabF);\n"
           "tensor<fp32, [1, ?, " +
           v + "]> logits = cast(x = hit, dtype = string(\"fp32\"));\n";
}

// `rows` must not be empty, as rows.size() - 1 would wrap, and each row needs vocabularySize
// values or the literal no longer fits its declared shape. With 3 rows, 2 leading rows and 82
// table rows, table rows 0 to 2 hold rows[0], row 3 holds rows[1] and rows 4 to 81 hold rows[2].
std::string tableLogitsBody(const std::vector<std::vector<float>>& rows, int tableRows, int leadingRows,
                            int vocabularySize, const std::string& indices) {
    std::vector<double> table;
    for (int r = 0; r < tableRows; ++r) {
        // Clamped while still signed: a negative difference cast to size_t would be huge, and the
        // min below would then pick the last row instead of the first.
        const auto index = static_cast<std::size_t>(std::max(0, r - leadingRows));
        const auto& row = rows[std::min(index, rows.size() - 1)];
        table.insert(table.end(), row.begin(), row.end());
    }
    const auto v = std::to_string(vocabularySize);
    return "tensor<fp32, [" + std::to_string(tableRows) + ", " + v +
           "]> table = const()[name = string(\"table\"), val = " +
           tensorLiteral("fp32", {tableRows, vocabularySize}, table) +
           "];\n"
           "tensor<fp32, [1, ?, " +
           v + "]> logits = gather(x = table, indices = " + indices + ", axis = int32(0));\n";
}

// `id` must lie in 0 to kG2PVocabularySize - 1, as the index is not checked.
std::vector<float> scoresFor(int id, float value) {
    std::vector<float> scores(kG2PVocabularySize, 0.0f);
    scores[static_cast<std::size_t>(id)] = value;
    return scores;
}

std::string g2pVocabularyJson() {
    // Each table starts with a fixed entry so that the loop can put a comma before every letter it
    // adds.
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

// A part switched off is skipped, not deleted, so a later call on the same folder can add what an
// earlier one left out.
void writeG2PFolder(const std::filesystem::path& folder, const G2PScript& script) {
    std::filesystem::create_directories(folder);
    if (script.writeVocabulary) std::ofstream(folder / "g2p_vocab.json") << g2pVocabularyJson();
    if (script.writeEncoder)
        mlrt::testing::writeModelFolder(folder / "G2PEncoder.mlmodelc", encoderProgram(), nullptr,
                                        script.encoderMetadata);
    if (script.writeDecoder)
        mlrt::testing::writeModelFolder(folder / "G2PDecoder.mlmodelc", script.rows.empty()
                                                                            ? echoDecoderProgram()
                                                                            : scriptedDecoderProgram(script.rows));
}

std::shared_ptr<G2PModel> baSpellingG2PModel(const std::filesystem::path& folder) {
    // Rows are chosen by step and not by word, so any word gives id 11 ("b"), id 10 ("a") and then
    // the end id 2.
    writeG2PFolder(folder, {.rows = {scoresFor(11), scoresFor(10), scoresFor(2)}});
    G2PModelOptions options;
    options.folder = folder;
    return std::make_shared<G2PModel>(options);
}

}  // namespace ossavin::testing
