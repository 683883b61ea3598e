#pragma once
// English text to the IPA phoneme string StyleTTS2 (and Inflect) speak, and
// the StyleTTS2 symbol table that turns that string into token ids.
//
// Each word of the normalised text is resolved by the first rule that
// applies:
//   1. a token made only of the 16 table punctuation characters: copied
//   2. "AI" and "US" (exact case): spelled by letter names
//   3. the lexicon: the case-sensitive map (word, then its key), then the
//      lower-case map (key); the key is the word lower-cased with only
//      letters, marks, decimal digits and "'" kept
//   4. 2 to 5 ASCII capitals: spelled by letter names
//   5. the neural G2P fallback; a word it cannot spell (no answer, or an
//      error) is passed on as its letters, with a notice or a warning
// Tokens are joined with single spaces. Phoneme tokens may use the five
// diphthong shorthands A I O W Y, which are expanded.
//
// An immutable value: phonemize may run on any thread at once; the
// fallback is called one word at a time, in text order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/shared/lexicon_asset_cache.h"

namespace ossavin {

namespace StyleTTS2TextCleaner {
inline constexpr std::string_view padSymbol = "$";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// ; : , . ! ? ¡ ¿ — … " « » “ ” and the space, in this order.
const std::vector<std::string>& punctuation();
// The 109 IPA code points, the last four being ' U+0329 ' U+1D7B.
std::string_view ipaLetters();
// The pad, the punctuation, the letters, then the IPA characters, each an
// extended grapheme cluster (the apostrophe with U+0329 is one symbol):
// 177 entries.
const std::vector<std::string>& symbols();
// Symbol -> index.
const std::unordered_map<std::string, std::int32_t>& dictionary();
std::size_t vocabularySize();
// 0 first when prependPad, then the index of each grapheme cluster of the
// text; clusters outside the table are skipped without notice.
std::vector<std::int32_t> encode(std::string_view phonemes, bool prependPad);
// The symbols as one-character strings: the tokens a lexicon may keep.
std::unordered_set<std::string> allowedTokens();
}  // namespace StyleTTS2TextCleaner

class StyleTTS2Phonemizer {
public:
    // A word's phoneme tokens, or none; may throw (the word is then passed
    // on as its letters, with a warning).
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    // Either lexicon may be empty; an empty fallback answers nothing.
    StyleTTS2Phonemizer(EnglishLexicons lexicons, Fallback fallback);

    // The empty string for blank text. StyleTTS2Error::phonemizationFailed
    // "no words resolved by lexicon or G2P (input='<first 40 characters>')"
    // when no token resolved.
    std::string phonemize(std::string_view text) const;
    // encode(phonemize(text), true).
    std::vector<std::int32_t> encode(std::string_view text) const;

    const EnglishLexicons& lexicons() const noexcept { return lexicons_; }

    // A -> eɪ, I -> aɪ, O -> oʊ, W -> aʊ, Y -> ɔɪ; every other character kept.
    static std::string expandMisakiShorthand(std::string_view tokens);
    // Splits at white space; letters, numbers, "'" and "-" build words, every
    // other character is a token of its own.
    static std::vector<std::string> splitWords(std::string_view text);

private:
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(std::string_view word) const;

    AppLogger logger_{"StyleTTS2Phonemizer"};
    EnglishLexicons lexicons_;
    Fallback fallback_;
};

}  // namespace ossavin
