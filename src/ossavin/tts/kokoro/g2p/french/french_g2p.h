#pragma once
// The French front end of the Kokoro engine: French text (numbers already
// written out) to one phoneme string, words separated by single spaces.
//
// Words come from a fixed table of citation forms, the pronunciation
// lexicon, or a fallback the caller supplies (the multilingual neural model)
// whose plain IPA goes through FrenchPhonology::mapToEspeak. On top: elided
// clitics (l', jusqu'), five fixed phrases, spelled acronyms (SNCF),
// hyphenated compounds (dis-le, a-t-il), stress classes by word and
// position, and liaison into a following vowel unless that word begins with
// an aspirated h. Digits and underscores are dropped; punctuation passes
// through, attached where the text attached it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ossavin/tts/kokoro/g2p/french/french_phonology.h"
#include "ossavin/tts/kokoro/g2p/roveru_zed_lexicon.h"

namespace ossavin {

// The text-level rules, stateless.
struct FrenchTextRules {
    struct Token {
        std::string text;
        bool isWord = false;
        bool spaceBefore = false;
    };

    // Where a word's pronunciation comes from: a lexicon entry is already in
    // the model's notation; ipa (a citation form or a fallback result) still
    // goes through mapToEspeak.
    struct Pronunciation {
        enum class Kind { lexiconEntry, ipa };
        Kind kind = Kind::ipa;
        std::string phonemes;
        bool hAspire = false;
    };

    struct WordPhonemes {
        std::string phonemes;
        bool hAspire = false;
    };

    struct Piece {
        bool isWord = false;
        std::string text;
        bool spaceBefore = false;
    };

    using Lookup = std::function<std::optional<Pronunciation>(const std::string& word)>;
    using IsLexiconEntry = std::function<bool(const std::string& word)>;

    static std::string phonemize(std::string_view text, const IsLexiconEntry& isLexiconEntry, const Lookup& lookup);

    // The citation forms, then the lexicon's case-sensitive map at the word,
    // then its lower-case map at the lower-cased word.
    static std::optional<Pronunciation> lookup(const std::string& word, const RoveruZedLexicon& lexicon);

    static std::vector<Token> tokenize(std::string_view text);
    // The token count and phonemes of the fixed phrase starting at `index`.
    static std::optional<std::pair<std::size_t, std::string>> matchPhrase(const std::vector<Token>& tokens,
                                                                          std::size_t index);
    // All capitals and read letter by letter: one consonant letter, or two
    // to five letters without a written vowel.
    static bool isSpelledAcronym(std::string_view text);
    static std::string spell(std::string_view lowerWord);
    static WordPhonemes wordPhonemes(const std::string& word, FrenchPhonology::Stress stress, const Lookup& lookup);
    static bool startsWithVowel(std::string_view phonemes);
    // The phonemes with the word's linking consonant before a vowel, if any.
    static std::string applyLiaison(std::string_view word, std::string_view phonemes);
    static std::string join(const std::vector<Piece>& pieces);
};

struct FrenchG2PLimits {
    // A word longer than this many bytes is not sent to the fallback.
    std::size_t maximumFallbackWordBytes = 64;
    // Distinct words the fallback cache keeps; later ones are asked again
    // each time instead of being kept.
    std::size_t maximumCachedWords = 100'000;
};

class FrenchG2P {
public:
    // A pronunciation in plain IPA for a word the lexicon lacks, or none;
    // U+02BC as first character marks an aspirated h. May throw.
    using Fallback = std::function<std::optional<std::string>(const std::string& word)>;

    FrenchG2P(RoveruZedLexicon lexicon, Fallback fallback, FrenchG2PLimits limits = {});

    // Runs the rules once to find the words no table knows, asks the
    // fallback once per all-letter word not yet cached (a word it gives
    // nothing for is remembered as silent), then runs the rules again. An
    // error of the fallback ends the call; what was cached before stays.
    // Calls are serialised.
    std::string phonemize(std::string_view text);

    std::size_t cachedWordCount() const;

private:
    bool isLexiconEntry(const std::string& word) const;

    RoveruZedLexicon lexicon_;
    Fallback fallback_;
    FrenchG2PLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> fallbackCache_;
};

}  // namespace ossavin
