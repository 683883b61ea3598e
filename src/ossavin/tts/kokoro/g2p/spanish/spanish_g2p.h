#pragma once
// The Spanish front end of the Kokoro engine: Spanish text (numbers already
// written out) to one phoneme string, by rule.
//
// Words: the lexicon's pronunciation for stressed words it holds, else the
// word phonology below (letters to segments, syllables, the stressed
// syllable by written accent or final letter, falling diphthongs as the
// model's single symbols). Function words are unstressed or take secondary
// stress unless a pause follows; capital words without vowels are spelled.
// Across the utterance: b, d and g soften between sounds, n takes the
// place of the next consonant, and p before t lengthens. Punctuation keeps
// the spacing of written text; digits and underscores are dropped.
//
// Stateless and never fails.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossavin/tts/kokoro/g2p/roveru_zed_lexicon.h"

namespace ossavin {

struct SpanishG2P {
    enum class Stress { primary, secondary, none };

    struct Token {
        std::string text;
        bool isWord = false;
    };

    enum class SegmentKind { consonant, vowel, glide };

    struct Segment {
        std::string phone;  // empty for a silent h inside a word
        SegmentKind kind = SegmentKind::consonant;
        bool accented = false;
    };

    // Positions in a word's segment list.
    struct Syllable {
        std::vector<std::size_t> onset;
        std::vector<std::size_t> nucleus;
        std::vector<std::size_t> coda;
    };

    static std::string phonemize(std::string_view text, const RoveruZedLexicon& lexicon);

    static std::vector<Token> tokenize(std::string_view text);
    static bool isAcronym(std::string_view word);
    static std::string spell(std::string_view word);
    // `previous` is the last sound before the phonemes (none after a pause);
    // with `firstPhoneOnly` only the first sound may change.
    static std::string applyAllophones(std::string_view phonemes, std::optional<char32_t> previous,
                                       bool firstPhoneOnly);
    static std::string join(const std::vector<std::pair<bool, std::string>>& entries);

    // One word to its phonemes with stress marks; empty when nothing of it
    // is spoken.
    static std::string phonemizeWord(std::string_view word, Stress stress);

    // The word layer's steps.
    static std::u32string foldForeign(std::string_view lowerWord);
    static std::vector<Segment> segment(std::u32string_view letters);
    static std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments);
    static std::size_t stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                                        const std::vector<Syllable>& syllables);
    static std::pair<std::string, std::string> nucleus(const Syllable& syllable, const std::vector<Segment>& segments);
    static char32_t stripAccent(char32_t letter) noexcept;
};

}  // namespace ossavin
