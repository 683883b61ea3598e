#include "base/text/graphemes.h"

#include <unicode/utext.h>

#include "base/text/icu_bridge.h"
#include "base/text/utf8.h"

namespace base::text {

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> out{0};
    if (text.empty()) return out;
    detail::MappedText mapped = detail::toUnicodeMapped(text);
    icu::BreakIterator& it = detail::characterBreakIterator();
    it.setText(mapped.text);
    it.first();
    for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next())
        out.push_back(mapped.byteAt[static_cast<std::size_t>(b)]);
    detail::releaseText(it);
    return out;
}

std::size_t graphemeCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::size_t> bounds = graphemeBoundaries(text);
    std::vector<std::string_view> out;
    out.reserve(bounds.size() - 1);
    for (std::size_t i = 1; i < bounds.size(); ++i)
        out.push_back(text.substr(bounds[i - 1], bounds[i] - bounds[i - 1]));
    return out;
}

namespace {

// Runs fn on this thread's character iterator set over the UTF-8 bytes
// themselves (no UTF-16 copy), so its offsets are byte offsets.
template <class Fn>
int32_t withUtf8Iterator(std::string_view text, Fn&& fn) {
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    detail::check(status, "UTF-8 text");
    icu::BreakIterator& it = detail::characterBreakIterator();
    it.setText(&ut, status);
    if (U_FAILURE(status)) {
        utext_close(&ut);
        detail::check(status, "character break iterator");
    }
    const int32_t found = fn(it);
    detail::releaseText(it);
    utext_close(&ut);
    return found;
}

// The offset itself when a scalar starts there, else the end of the scalar
// (or ill-formed subsequence) it lies in.
std::size_t scalarStartAtOrAfter(std::string_view text, std::size_t offset) {
    std::size_t lead = offset;
    while (lead > 0 && offset - lead < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    while (lead < offset) {
        const std::size_t end = lead + decodeScalar(text, lead).length;
        if (end > offset) return end;
        lead = end;
    }
    return offset;
}

}  // namespace

std::size_t nextCharacterBoundary(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Two ASCII bytes always have a boundary between them, except CR LF.
    if (byte(offset) < 0x80 && (offset + 1 == text.size() || byte(offset + 1) < 0x80) &&
        !(text[offset] == '\r' && offset + 1 < text.size() && text[offset + 1] == '\n'))
        return offset + 1;
    const int32_t next =
        withUtf8Iterator(text, [&](icu::BreakIterator& it) { return it.following(static_cast<int32_t>(offset)); });
    return next == icu::BreakIterator::DONE ? text.size() : static_cast<std::size_t>(next);
}

std::size_t previousCharacterBoundary(std::string_view text, std::size_t offset) {
    if (offset == 0 || text.empty()) return 0;
    // ICU moves an offset inside a scalar back to its start; the boundary
    // before such an offset is the one before the scalar's end.
    offset = offset >= text.size() ? text.size() : scalarStartAtOrAfter(text, offset);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(offset - 1) < 0x80 && (offset == 1 || byte(offset - 2) < 0x80) &&
        !(text[offset - 1] == '\n' && offset >= 2 && text[offset - 2] == '\r'))
        return offset - 1;
    const int32_t previous =
        withUtf8Iterator(text, [&](icu::BreakIterator& it) { return it.preceding(static_cast<int32_t>(offset)); });
    return previous == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(previous);
}

}  // namespace base::text
