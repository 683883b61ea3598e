/*
 * Counts, compares and trims text, answering from the bytes alone where ASCII allows it and
 * calling the Unicode routines otherwise.
 */
#include "core/vocabulary/vocabulary_text.h"

#include <algorithm>

#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"

namespace vantoril::core::vocabulary_text {

namespace {

bool isAscii(std::string_view text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass as
    // below 0x80. Empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::size_t characterCount(std::string_view text) {
    if (isAscii(text)) {
        // Only CR LF joins two ASCII bytes into one character.
        std::size_t count = text.size();
        // Starts at 1 so that i - 1 exists; "a\r\nb" has 4 bytes and gives 3.
        for (std::size_t i = 1; i < text.size(); ++i)
            if (text[i] == '\n' && text[i - 1] == '\r') --count;
        return count;
    }
    return base::text::graphemeCount(text);
}

bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Normalisation leaves ASCII unchanged, so different bytes settle it. One ASCII side is not
    // enough: the Kelvin sign U+212A is canonically equal to "K".
    if (isAscii(a) && isAscii(b)) return false;
    return base::text::canonicallyEqual(a, b);
}

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return sameText(x, y); });
}

std::string trimmed(std::string_view text) { return base::text::trimmed(text); }

}  // namespace vantoril::core::vocabulary_text
