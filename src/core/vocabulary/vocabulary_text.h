#pragma once
// Text rules the vocabulary records share: lengths in user-perceived
// characters, equality by canonical equivalence, trimming of white space and
// line breaks at both ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantoril::core::vocabulary_text {

// Number of extended grapheme clusters.
std::size_t characterCount(std::string_view text);

// Canonical equivalence, case-sensitive ("é" equals "e" + U+0301).
bool sameText(std::string_view a, std::string_view b);
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Without white space and line breaks at either end.
std::string trimmed(std::string_view text);

}  // namespace vantoril::core::vocabulary_text
