#pragma once
// The first step of the French and Spanish front ends: the text in
// canonical composed form (NFC) with some characters written another way
// (typographic quotes folded, apostrophes made plain or spaces).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ossavin {

using ScalarReplacement = std::pair<char32_t, std::string_view>;

// The NFC form of text with every scalar of `replacements` replaced by its text.
std::string composedWithReplacements(std::string_view text, std::initializer_list<ScalarReplacement> replacements);

}  // namespace ossavin
