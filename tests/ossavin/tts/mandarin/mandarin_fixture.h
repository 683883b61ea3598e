#pragma once
// Writers for the Mandarin tables the tests build: pinyin dictionary
// records, jieba tables and the pieces of a g2pW folder.

#include <cstdint>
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

}  // namespace ossavin::testing
