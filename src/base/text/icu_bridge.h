#pragma once
// Internal to base/text: moving text between UTF-8 std::string and ICU's
// UTF-16 UnicodeString with the invalid-byte rule of utf8.h, and turning ICU
// status codes into TextError.

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base::text::detail {

icu::UnicodeString toUnicode(std::string_view text);
std::string toUtf8(const icu::UnicodeString& text);

// A UTF-16 copy of a UTF-8 text that remembers, for every UTF-16 offset from 0
// to length() inclusive, the byte offset it came from.
struct MappedText {
    icu::UnicodeString text;
    std::vector<std::size_t> byteAt;
};
MappedText toUnicodeMapped(std::string_view text);

// This thread's character (grapheme cluster) break iterator. Callers set
// their text and call releaseText() when done, so the iterator never keeps a
// reference to a string that is gone.
icu::BreakIterator& characterBreakIterator();
void releaseText(icu::BreakIterator& iterator);

// Throws TextError::serviceUnavailable when status is a failure.
void check(UErrorCode status, const char* service);

}  // namespace base::text::detail
