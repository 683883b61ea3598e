/*
 * Builds, as raw bytes and text, the small tables and the model folder that the Mandarin tests
 * read. Both kinds of dictionary record end in the same length-prefixed list of readings, and
 * numbers are written byte by byte, so the result does not depend on the host's byte order. The
 * model is a lookup: its program returns the row of a constant table that belongs to the target
 * position, so a test picks the winning label by writing scores.
 */
#include "mandarin_fixture.h"

#include <bit>
#include <fstream>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

// A count byte, then a length byte and the UTF-8 bytes of each reading: {"nǐ"} gives 1, 3 and
// three bytes. Counts and lengths must stay below 256.
std::string readingList(const std::vector<std::string>& readings) {
    std::string out(1, static_cast<char>(readings.size()));
    for (const auto& reading : readings) out += static_cast<char>(reading.size()) + reading;
    return out;
}

}  // namespace

std::string littleEndian32(std::uint32_t value) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

std::string float32s(const std::vector<float>& values) {
    std::string out;
    for (const auto value : values) out += littleEndian32(std::bit_cast<std::uint32_t>(value));
    return out;
}

std::string singlesRecord(std::uint32_t scalar, const std::vector<std::string>& readings) {
    return littleEndian32(scalar) + readingList(readings);
}

std::string phrasesRecord(const std::string& key, const std::vector<std::string>& syllables) {
    std::string out;
    // The key length takes two bytes, low one first, and counts bytes rather than characters: 你好
    // gives 6, 0.
    out += static_cast<char>(key.size() & 0xFF);
    out += static_cast<char>(key.size() >> 8);
    return out + key + readingList(syllables);
}

std::string bertVocabulary(const std::vector<std::string>& characters) {
    std::string text = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
    for (const auto& character : characters) text += character + "\n";
    return text;
}

void writeG2pwFolder(const std::filesystem::path& folder, const G2pwScript& script) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "vocab.txt", std::ios::binary) << script.vocabulary;
    std::ofstream(folder / "POLYPHONIC_CHARS.txt", std::ios::binary) << script.catalogue;
    std::vector<double> table(static_cast<std::size_t>(script.rows * script.width), 0.0);
    // The table starts as zeros, so short and absent rows score 0. The rows given must fit
    // script.rows and be no longer than script.width, as a longer one would run into the next row.
    for (std::size_t p = 0; p < script.scoresByPosition.size(); ++p)
        for (std::size_t k = 0; k < script.scoresByPosition[p].size(); ++k)
            table[p * static_cast<std::size_t>(script.width) + k] = script.scoresByPosition[p][k];
    const std::string dims = std::to_string(script.rows) + ", " + std::to_string(script.width);
    const std::string body = "tensor<fp32, [" + dims + "]> table = const()[name = string(\"table\"), val = " +
                             mlrt::testing::tensorLiteral("fp32", {script.rows, script.width}, table) +
                             "];\n"
                             "tensor<fp32, [1, " +
                             std::to_string(script.width) + "]> " + script.outputName +
                             " = gather(x = table, indices = target_position, axis = int32(0));\n";
    // The program declares the usual BERT inputs, but its body reads only target_position.
    mlrt::testing::writeModelFolder(
        folder / "g2pw.mlmodelc",
        mlrt::testing::program("tensor<int32, [1, ?]> input_ids, tensor<int32, [1, ?]> attention_mask, "
                               "tensor<int32, [1, ?]> token_type_ids, tensor<int32, [1]> target_position",
                               body, script.outputName));
}

}  // namespace ossavin::testing
