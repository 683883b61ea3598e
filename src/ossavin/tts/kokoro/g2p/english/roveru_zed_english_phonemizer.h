#pragma once
// English text (already normalised: numbers spelled) to the Kokoro model's
// phoneme string: words separated by single spaces, each word its phoneme
// symbols back to back, the model's punctuation attached to the word before
// it (other punctuation dropped).
//
// Each word goes through an ordered chain; the first source that answers
// wins:
//   1. the user's custom lexicon (the word, then its key)
//   2. letter names for "AI" and "US" (EnglishInitialisms)
//   3. the lexicon: case-sensitive map (word, key), then lower-case map
//      (lowered, key); the first entry found decides, an empty one
//      resolves to nothing
//   4. letter names for 2 to 5 ASCII capitals ("NASA")
//   5. a hyphenated possessive looked up whole ("mother-in-law's")
//   6. a hyphenated compound, part by part
//   7. a possessive from its stem, without the neural model
//   8. the neural fallback, with the key
// The key is the word lower-cased with only letters, decimal digits and
// "'" kept. Possessive endings: "s" after p t k f θ, "ᵻz" after s z ʃ ʒ ʧ ʤ,
// "z" otherwise.
//
// A word the fallback cannot spell is left out with a warning; after the
// text one more warning names every word left out, so a run whose G2P
// assets are missing (tolerated where CI is set) says what it dropped.
//
// An immutable value: phonemize may run on any thread at once. The
// fallback is called one word at a time, in text order.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ossavin/tts/shared/lexicon_asset_cache.h"

namespace ossavin {

class RoveruZedEnglishPhonemizer {
public:
    // A word's phoneme strings (joined without separator), or none; may throw.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    // customLexicon: word -> whole phoneme string, used unchanged.
    // allowedPunctuation: single characters the model can pronounce.
    RoveruZedEnglishPhonemizer(EnglishLexicons lexicons, std::unordered_map<std::string, std::string> customLexicon,
                               std::unordered_set<std::string> allowedPunctuation);

    // RoveruZedError::inputProcessingFailed "(empty input)" for blank text,
    // and "produced no phonemes for input '<text>'" when no word gave any;
    // an error of the fallback passes through unchanged.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    // Apostrophe-like characters folded to "'", then split: runs of letters,
    // numbers and "-" (with inner apostrophes, and a leading one for
    // "'tis" and its kin) are words; every other character but white space
    // is a token of its own.
    static std::vector<std::string> splitWords(std::string_view text);

private:
    struct Run;
    std::optional<std::string> resolveWord(const std::string& word, bool allowFallback, Run& run) const;
    std::optional<std::string> lookupMisakiWord(const std::string& word, const std::string& lowered,
                                                const std::string& key) const;
    std::optional<std::string> lookupCustom(const std::string& word, const std::string& key) const;
    std::optional<std::string> spellAsLetterNames(std::string_view word) const;
    std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word,
                                                              const std::string& lowered) const;
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback, Run& run) const;
    std::optional<std::string> resolvePossessive(const std::string& word, const std::string& lowered, Run& run) const;

    EnglishLexicons lexicons_;
    std::unordered_map<std::string, std::string> customLexicon_;
    std::unordered_set<std::string> allowedPunctuation_;
};

}  // namespace ossavin
