#pragma once
// User-perceived characters: extended grapheme clusters (UAX #29, ICU 72's
// rules, as Swift's Character counts them). A flag, an emoji ZWJ sequence, an
// emoji with its skin tone, "e" + U+0301 and "\r\n" are one character each.
// Invalid bytes read as U+FFFD (see utf8.h); offsets and views refer to the
// original bytes.

#include <cstddef>
#include <string_view>
#include <vector>

namespace base::text {

// Number of characters; 0 for an empty text.
std::size_t graphemeCount(std::string_view text);

// Byte offsets of every character boundary, 0 and text.size() included
// (so {0} for an empty text).
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The characters of text as views into it, in order.
std::vector<std::string_view> graphemes(std::string_view text);

// The character boundary after / before a byte offset, for walking a long
// text one character at a time without building the whole boundary list.
// next: the first boundary greater than offset (text.size() at the end);
// previous: the last boundary smaller than offset (0 at the start). offset
// need not be a boundary itself.
std::size_t nextCharacterBoundary(std::string_view text, std::size_t offset);
std::size_t previousCharacterBoundary(std::string_view text, std::size_t offset);

}  // namespace base::text
