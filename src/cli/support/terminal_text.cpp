/*
 * Filters text scalar by scalar and applies the same filter to a stream whose writes may split a
 * character. Each write is appended to pending_, its whole sequences are filtered and sent to the
 * target, and an unfinished tail waits for the next write or for close(). The target is not owned
 * and must outlive the buffer, because the destructor still writes to it.
 */
#include "cli/support/terminal_text.h"

#include "base/text/utf8.h"

namespace vantoril::cli {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Where the incomplete UTF-8 sequence at the end of text starts, or
// text.size() when it ends on a whole one.
std::size_t incompleteTail(std::string_view text) {
    const std::size_t size = text.size();
    // Three bytes back suffice, as an unfinished sequence has at most three. For a tail E2 82, the
    // second step finds E2, which needs 3 bytes but has 2, so the result is size - 2.
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if (byte < 0x80) return size;
        if (byte < 0xC0) continue;  // a continuation byte: look further back
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        return length > back ? size - back : size;
    }
    return size;
}

}  // namespace

bool isDroppedOnTerminal(char32_t scalar) noexcept {
    if (scalar == U'\n' || scalar == U'\t') return false;
    return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F);
}

std::string terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    base::text::forEachScalar(text, [&](char32_t scalar, std::size_t begin, std::size_t end) {
        if (isDroppedOnTerminal(scalar)) return;
        // An ill-formed subsequence is read as U+FFFD; its bytes never pass.
        if (scalar == 0xFFFD && text.substr(begin, end - begin) != kReplacement)
            out += kReplacement;
        else
            out.append(text, begin, end - begin);
    });
    return out;
}

void TerminalTextBuffer::close() {
    if (!pending_.empty()) {
        const std::string text = terminalText(pending_);
        // Emptied so that the destructor, after an explicit close(), does not write the remainder
        // again.
        pending_.clear();
        target_->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    }
    target_->pubsync();
}

TerminalTextBuffer::int_type TerminalTextBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize TerminalTextBuffer::xsputn(const char* text, std::streamsize count) {
    pending_.append(text, static_cast<std::size_t>(count));
    const std::size_t whole = incompleteTail(pending_);
    const std::string filtered = terminalText(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    const auto size = static_cast<std::streamsize>(filtered.size());
    if (target_->sputn(filtered.data(), size) != size) return 0;
    return count;
}

// A flush leaves pending_ alone, since the rest of the character may still come.
int TerminalTextBuffer::sync() { return target_->pubsync(); }

}  // namespace vantoril::cli
