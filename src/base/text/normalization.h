#pragma once
// Unicode normalisation forms and Swift-style string equality and order.

#include <compare>
#include <string>
#include <string_view>

namespace base::text {

enum class NormalizationForm { nfc, nfd, nfkc, nfkd };

// text in the given form. Invalid bytes come out as U+FFFD.
std::string normalized(std::string_view text, NormalizationForm form);

// Equal when the NFC forms are equal (canonical equivalence: "é" precomposed
// equals "e" + U+0301); otherwise ordered by the Unicode scalar values of the
// NFC forms. Case-sensitive and not locale-aware; this is how Swift's String
// compares with == and <.
std::strong_ordering canonicalCompare(std::string_view a, std::string_view b);
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace base::text
