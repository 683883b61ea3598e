/*
 * Generates the program text of a tiny encoder and decoder and writes both as the model folders
 * that the G2P model loads. The encoder hands its input ids on as floats; the decoder turns either
 * those floats or a table of scores into logits. Both decoders share one parameter list and the
 * position arithmetic that tells a step where to read. Callers build score rows first and pass
 * them in the script, where an empty table selects the echo decoder.
 */
#include "multilingual_g2p_fixture.h"

#include <string>

#include "ossavin/tts/g2p_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::program;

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

// For "chat" after "<fra>: " the word's bytes sit at indices 7 to 10, so steps 0 to 3 gather them.
// Step 4 gathers index 11, the end id the encoder appended, and the echo stops there.
std::string echoByteDecoderProgram() {
    const std::string body =
        kPositions +
        "tensor<int32, [1, ?]> next = add(x = positions, y = int32(7));\n"
        "tensor<fp32, [?]> ids = squeeze(x = encoder_hidden_states, axes = tensor<int32, [1]>([0]));\n"
        "tensor<fp32, [1, ?]> chosen = gather(x = ids, indices = next, axis = int32(0));\n" +
        oneHotLogitsBody(kByteVocabularySize);
    return program(kByteDecoderParams, body, "logits");
}

std::string scriptedByteDecoderProgram(const std::vector<std::vector<float>>& rows) {
    return program(kByteDecoderParams,
                   kPositions + tableLogitsBody(rows, kByteScriptedSteps, 0, kByteVocabularySize, "positions"),
                   "logits");
}

}  // namespace

// The id must lie in 0 to 259, since it indexes the vector directly.
std::vector<float> byteScores(int id, float value) {
    std::vector<float> scores(kByteVocabularySize, 0.0f);
    scores[static_cast<std::size_t>(id)] = value;
    return scores;
}

std::vector<std::vector<float>> spellingRows(std::string_view answer) {
    std::vector<std::vector<float>> rows;
    // The byte is read as unsigned so that bytes from 0x80 up give ids up to 258 and not a
    // negative index; 'a' (97) becomes id 100.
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
