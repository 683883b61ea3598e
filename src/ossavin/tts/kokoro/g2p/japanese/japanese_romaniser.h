#pragma once
// Japanese text to the phoneme string of the Kokoro Japanese voice: the
// text is normalised, cut into words by the lattice tokenizer, each word
// read in hiragana (pronunciation, else kana reading, else the surface),
// neighbouring words of one category that together form an entry of the
// word list joined, and each word's kana mapped to phonemes through the
// kana table with its context rules (digraphs, small kana, the moraic
// nasal, the geminate mark, the long-vowel mark, iteration marks). Words
// are separated by single spaces; punctuation is attached to its
// neighbours. Pure functions over immutable tables, each pass over the text
// linear; they throw base::CancellationError when the current task is asked
// to stop.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ossavin/tts/kokoro/g2p/japanese/japanese_tokenizer.h"

namespace ossavin {

namespace japanese_cutlet {

// The word list, and the length of its longest entry: neighbouring words
// whose surfaces together are longer can form no entry, which bounds the
// words grouping ever tries to join.
class WordSet {
public:
    WordSet() = default;
    WordSet(std::initializer_list<std::string> entries);
    void insert(std::string entry);
    bool contains(const std::string& surface) const { return entries_.contains(surface); }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t longestEntryBytes() const noexcept { return longestEntryBytes_; }
    bool operator==(const WordSet& other) const { return entries_ == other.entries_; }

private:
    std::unordered_set<std::string> entries_;
    std::size_t longestEntryBytes_ = 0;
};

// The category a word is read by: kReadFromKana words map their hiragana
// reading with the context rules, kReadByCharacter words map each character
// of the surface through the kana table; any other category is dropped.
inline constexpr std::int64_t kReadByCharacter = 3;
inline constexpr std::int64_t kReadFromKana = 6;
// Unknown words of this category are still read from their kana.
inline constexpr std::int64_t kKanaCategory = 7;

struct Word {
    std::string surface;
    std::string hira;
    std::int64_t charType = 0;
    friend bool operator==(const Word&, const Word&) = default;
};

// The phonemes of one output word and whether a space follows them.
struct Token {
    std::string surface;
    bool space = false;
    friend bool operator==(const Token&, const Token&) = default;
};

std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer, const WordSet& words);

// Katakana U+30A1..U+30F6 moved to hiragana; everything else kept.
std::string katakanaToHiragana(std::string_view text);
std::vector<Token> romajiTokens(const std::vector<Word>& words, const WordSet& dictionaryWords);
std::string romajiWord(const Word& word);
std::string singleMapping(std::optional<std::string_view> previous, std::string_view current,
                          std::optional<std::string_view> next);
std::optional<std::string> addDakuten(std::string_view character);
std::string removingSpacesAroundGlottalStop(std::string_view text);

// The phonemes of a kana, kana digraph or Japanese punctuation mark; none
// for anything else.
std::optional<std::string_view> kanaPhonemes(std::string_view kana);

}  // namespace japanese_cutlet

}  // namespace ossavin
