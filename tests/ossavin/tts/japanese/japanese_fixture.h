#pragma once
// Writers for small MeCab dictionaries the Japanese tests build: a compiled
// lexicon with its double-array trie, the character category table, the
// connection-cost matrix, and a folder of all five Japanese assets.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ossavin::testing {

// One token of a lexicon: its key and the fields of the token table.
struct MecabWord {
    std::string surface;
    std::uint16_t leftID = 1;
    std::uint16_t rightID = 1;
    std::int16_t cost = 0;
    std::string feature;
};

// The units (base, check) of a double-array trie holding the keys with
// their values; the root's base sits in unit 0.
std::string doubleArrayTrie(const std::vector<std::pair<std::string, std::int32_t>>& keys);

// A whole "sys.dic"/"unk.dic": tokens of one surface form one run.
std::string mecabLexicon(const std::vector<MecabWord>& words, std::uint32_t leftSize, std::uint32_t rightSize);
// A lexicon of the raw sections (no check of their content).
std::string mecabLexiconOf(std::uint32_t version, std::uint32_t tokenCount, std::uint32_t leftSize,
                           std::uint32_t rightSize, const std::string& trie, const std::string& tokens,
                           const std::string& features);

// One 32-bit char.bin entry.
std::uint32_t charEntry(std::uint32_t mask, std::uint32_t defaultCategory, std::uint32_t length, bool group,
                        bool invoke);
std::string charTable(const std::vector<std::string>& names, const std::function<std::uint32_t(char32_t)>& entryOf);
// L x R zero costs but for the listed (right id, left id, cost) triples.
std::string connectionMatrix(std::uint16_t leftSize, std::uint16_t rightSize,
                             const std::vector<std::tuple<int, int, int>>& costs = {});

struct MecabFixture {
    std::vector<MecabWord> system;
    std::vector<MecabWord> unknown;
    std::vector<std::string> categories;
    std::function<std::uint32_t(char32_t)> entryOf;
    std::uint16_t contexts = 3;
    std::vector<std::tuple<int, int, int>> costs;
    std::string wordList = "\n";
};

// Categories DEFAULT, SPACE, KANJI, SYMBOL, NUMERIC, ALPHA, HIRAGANA,
// KATAKANA (indices 0-7) over the usual blocks, one unknown entry per
// category, and a few words: くる, まで, くるま, で, がっこう, 東京, あっ.
MecabFixture standardFixture();
// The standard fixture with a run of parentheses read as one word, as the
// usual character table groups symbols: a long run of them is then little
// work for the tokenizer and a long run of marks for what follows it.
MecabFixture fixtureGroupingParentheses();
void writeMecabFolder(const std::filesystem::path& folder, const MecabFixture& fixture);

}  // namespace ossavin::testing
