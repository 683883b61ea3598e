#pragma once
// Case mapping and comparison folding.

#include <string>
#include <string_view>

namespace base::text {

// Full Unicode case mappings ("ß" upper-cases to "SS"). Without a locale the
// default, locale-independent mapping applies (Swift's lowercased() and
// uppercased()); a locale id such as "tr" selects its special rules (dotted
// and dotless i). "en_US_POSIX" behaves as no locale.
std::string lowercased(std::string_view text);
std::string lowercased(std::string_view text, std::string_view locale);
std::string uppercased(std::string_view text);
std::string uppercased(std::string_view text, std::string_view locale);

// Full default case folding (CaseFolding.txt C+F): "ß" -> "ss", "ﬁ" -> "fi".
std::string caseFolded(std::string_view text);

// The comparison folding of Foundation's folding(options:locale:) under the
// POSIX English locale (which has no special casing):
//   widthInsensitive:     characters whose decomposition is <wide> or <narrow>
//                         become that decomposition ("Ａ" -> "A", "ｶ" -> "カ",
//                         U+3000 -> " ");
//   caseInsensitive:      full default case folding ("Straße" -> "strasse",
//                         "ﬁ" -> "fi", "İ" -> "i" + U+0307);
//   diacriticInsensitive: after canonical decomposition, nonspacing marks (Mn)
//                         with the Unicode Diacritic property are removed
//                         ("é" -> "e", "ñ" -> "n", "tiếng" -> "tieng"); letters
//                         without a decomposition such as "ø" and "ł" stay.
// The result is in NFC, so canonically equivalent inputs fold to the same bytes.
// No option set: the text in NFC. To tell whether folding changed a text,
// compare with canonicallyEqual (normalization.h), as Swift's == would.
struct FoldOptions {
    bool caseInsensitive = false;
    bool diacriticInsensitive = false;
    bool widthInsensitive = false;
};
std::string folded(std::string_view text, FoldOptions options);

// True when a and b fold to the same text under options.
bool foldedEquals(std::string_view a, std::string_view b, FoldOptions options);

}  // namespace base::text
