#pragma once
// Rewrites English text for the LuxTTS G2P so that it holds only words and
// punctuation: typographic and East Asian punctuation become plain ASCII
// marks, twenty common abbreviations are expanded, and numbers, money,
// fractions, decimals, percentages and ordinals are spelled out. Spelled-out
// forms carry spaces around them; the G2P collapses repeated spaces.
//
// Pure functions over tables built once; safe from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/regex.h"

namespace ossavin::LuxTtsEnglishNormalizer {

// mapPunctuations, the abbreviations, then normalizeNumbers.
std::string normalize(std::string_view text);
std::string mapPunctuations(std::string_view text);
// The eight number passes: comma groups, pounds, dollars, fractions,
// decimals, percentages, ordinals, whole numbers.
std::string normalizeNumbers(std::string_view text);

// Every match of `pattern` replaced by transform(groups), where groups[0] is
// the whole match and an unmatched group is empty; replaced text is never
// matched again within the pass.
std::string replace(const base::text::Regex& pattern, std::string_view text,
                    const std::function<std::string(const std::vector<std::string>&)>& transform);

// The amount after "$" (digits, dots, commas) as figures and unit words.
std::string expandDollars(std::string_view amount);
std::string expandFraction(std::int64_t numerator, std::int64_t denominator);
// A digit run as words: year-style for 1001 to 2999, cardinal otherwise, and
// digit by digit when it does not fit 64 bits.
std::string expandNumber(std::string_view digits);
std::string cardinalWords(std::int64_t n);
// "21st" -> "twenty-first"; the suffix letters are not checked.
std::string ordinalWords(std::string_view token);
// "twenty-one" -> "twenty-first".
std::string ordinalize(std::string_view cardinal);

}  // namespace ossavin::LuxTtsEnglishNormalizer
