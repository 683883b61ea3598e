/*
 * Edits and compares text byte by byte, changing case only for A-Z, so the bytes of a UTF-8
 * sequence survive the case mapping. Trimming and replacing return new strings, while the pieces
 * from splitting are views that live only as long as the caller's text.
 */
#include "base/text/ascii.h"

#include <algorithm>

namespace base::text {

namespace {

char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
    // The sizes are compared first because this form of std::equal reads as many bytes of b as a
    // has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string asciiTrimmed(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(characters);
    return std::string(text.substr(first, last - first + 1));
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    std::size_t match = text.find(from);
    if (match == std::string::npos) return text;
    // One pass into a new string: replacing in place would move the tail
    // once per match, quadratic on a long text with many matches.
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    // The search resumes behind the match: "aaa" with "aa" replaced by "b" gives "ba".
    for (; match != std::string::npos; match = text.find(from, copied)) {
        out.append(text, copied, match - copied);
        out += to;
        copied = match + from.size();
    }
    out.append(text, copied);
    return out;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // After a trailing separator start equals text.size(); that round sees an empty piece and ends
    // the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace base::text
