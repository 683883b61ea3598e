#pragma once
// Writers for the Mandarin tables the tests build: pinyin dictionary
// records, jieba tables and the pieces of a g2pW folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ossavin::testing {

// One "pinyin_single.bin" record.
std::string singlesRecord(std::uint32_t scalar, const std::vector<std::string>& readings);
// One "pinyin_phrases.bin" record.
std::string phrasesRecord(const std::string& key, const std::vector<std::string>& syllables);
std::string littleEndian32(std::uint32_t value);
std::string float32s(const std::vector<float>& values);

// A g2pW folder: "vocab.txt", "POLYPHONIC_CHARS.txt" and a compiled program
// whose logits for target position p are scoresByPosition[p] (rows past the
// list, and positions without a row, score 0 everywhere). `width` is the
// number of scores per row; `outputName` lets a test misname the output.
struct G2pwScript {
    std::string vocabulary;
    std::string catalogue;
    std::vector<std::vector<float>> scoresByPosition;
    int width = 0;
    int rows = 520;
    std::string outputName = "logits";
};
void writeG2pwFolder(const std::filesystem::path& folder, const G2pwScript& script);

// A vocabulary of the four special tokens (ids 0-3) and the given
// characters (ids 4, 5, ...), one per line.
std::string bertVocabulary(const std::vector<std::string>& characters);

}  // namespace ossavin::testing
