#pragma once
// Text-to-text steps that prepare Japanese text for the lattice tokenizer:
// half-width folding (what the engine reports as its normalised text), the
// romaniser's normalisation (range tildes read as から, small katakana of
// the phonetic extensions made full size, NFKC, digit runs read in
// hiragana) and the reading of a digit string as a Japanese number. All
// are pure; normalize and the number reading, which may read a long text,
// throw base::CancellationError when the current task is stopped.

#include <string>
#include <string_view>

namespace ossavin {

namespace japanese_cutlet {

// Runs of half-width katakana, sound marks and CJK punctuation
// (U+FF61..U+FF9F) become their NFKC forms, so a letter and a following
// voiced mark fold into one letter; a full-width tilde before a decimal
// digit becomes the wave dash U+301C. Everything else is kept as it is.
std::string foldingHalfWidthForms(std::string_view text);

// A wave dash or full-width tilde before a decimal digit written as から,
// U+31F0..U+31FF written full size, the whole text in NFKC, and every run
// of ASCII digits (with the "," of each thousands group: "1,000") replaced
// by one space and its hiragana reading.
std::string normalize(std::string_view text);

// True for a character of exactly one scalar whose numeric type is decimal.
bool isDecimalDigit(std::string_view character);

}  // namespace japanese_cutlet

struct JapaneseNumberReader {
    // Up to nine digits as one number with じゅう, ひゃく, せん, まん and
    // おく (leading zeros dropped, "," ignored); longer runs digit by digit.
    // A character outside the table reads as nothing.
    static std::string hiragana(std::string_view digits);
};

}  // namespace ossavin
