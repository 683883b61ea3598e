/*
 * Moves text between UTF-8 and ICU strings and lends out a per-thread break iterator, with ICU
 * failures raised through check(). Plain conversion relies on the UTF-16 helpers of utf8.h, while
 * the mapped one encodes the units itself so that it can note a byte offset beside each. The
 * iterator is shared by all its users on a thread, so one use has to end with releaseText() before
 * the next begins.
 */
#include "base/text/icu_bridge.h"

#include <unicode/locid.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <memory>

#include "base/text/text_error.h"
#include "base/text/utf8.h"

namespace base::text::detail {

namespace {
// ICU strings are indexed by int32_t.
void checkLength(std::size_t units) {
    if (units > static_cast<std::size_t>(INT32_MAX))
        throw TextError::serviceUnavailable("text", "longer than 2^31 UTF-16 units");
}
}  // namespace

icu::UnicodeString toUnicode(std::string_view text) {
    std::u16string units = toUtf16(text);
    checkLength(units.size());
    return icu::UnicodeString(units.data(), static_cast<int32_t>(units.size()));
}

std::string toUtf8(const icu::UnicodeString& text) {
    // The buffer need not end in NUL, so the length goes along with it; embedded NULs survive too.
    return fromUtf16(std::u16string_view(text.getBuffer(), static_cast<std::size_t>(text.length())));
}

MappedText toUnicodeMapped(std::string_view text) {
    MappedText out;
    std::u16string units;
    units.reserve(text.size());
    out.byteAt.reserve(text.size() + 1);
    forEachScalar(text, [&](char32_t c, std::size_t begin, std::size_t) {
        // For "a" followed by U+1F600 (four bytes), byteAt becomes {0, 1, 1, 5}.
        out.byteAt.push_back(begin);
        if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
            out.byteAt.push_back(begin);  // between the halves: never a match boundary
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    });
    // The extra entry gives a match that ends at the end of the text, or an empty text, an offset
    // to look up.
    out.byteAt.push_back(text.size());
    checkLength(units.size());
    out.text = icu::UnicodeString(units.data(), static_cast<int32_t>(units.size()));
    return out;
}

icu::BreakIterator& characterBreakIterator() {
    // Break iterators are costly to build and not thread-safe: one per thread.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "character break iterator");
        return it;
    }();
    return *iterator;
}

void releaseText(icu::BreakIterator& iterator) {
    // Static because ICU keeps a reference to the string it is given; a local would dangle on
    // return.
    static const icu::UnicodeString empty;
    iterator.setText(empty);
}

void check(UErrorCode status, const char* service) {
    if (U_FAILURE(status)) throw TextError::serviceUnavailable(service, u_errorName(status));
}

}  // namespace base::text::detail
