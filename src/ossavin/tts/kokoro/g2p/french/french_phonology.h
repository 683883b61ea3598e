#pragma once
// Phoneme-level work of the French front end: the French phoneme
// inventories, stress marks (U+02C8 primary, U+02CC secondary, written just
// before the stressed vowel) and mapToEspeak, which brings plain French IPA
// into the notation the Kokoro model reads and corrects typical vowel and
// schwa errors by looking at the word's spelling. Indices count Unicode
// scalars, so a nasal vowel such as ɑ̃ is two (the vowel and U+0303).
//
// Stateless; the tables and patterns are built once and only read.

#include <string>
#include <string_view>

namespace ossavin {

struct FrenchPhonology {
    enum class Stress { primary, secondary, none };

    // Vowel bases "aeiouyøœɛɔɑəɜ", consonants and glides
    // "bdfɡklmnpstvzʃʒʁjwɲŋ", and the consonants that may stand second in
    // an onset (ʁ, l, j).
    static bool isVowel(char32_t scalar) noexcept;
    static bool isConsonant(char32_t scalar) noexcept;
    static bool isOnsetSecond(char32_t scalar) noexcept;

    // The index of the vowel that carries the stress: the last vowel, or
    // the one before a final schwa when there is one; -1 without a vowel.
    static int lastVowelIndex(std::u32string_view scalars) noexcept;
    // The mark inserted before that vowel (an existing mark stays); the
    // phonemes unchanged for `none` or without a vowel.
    static std::string addStress(std::string_view phonemes, Stress stress);
    static std::string stripStress(std::string_view phonemes);
    // `word` is the lower-case spelling the phonemes belong to, or empty
    // (which turns off every rule that reads the spelling but the pre-tonic
    // vowel one).
    static std::string mapToEspeak(std::string_view phonemes, std::string_view word);
};

}  // namespace ossavin
