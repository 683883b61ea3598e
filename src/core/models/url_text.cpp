/*
 * Decides whether a text is a well-formed URL reference, in one pass over its characters followed
 * by a check of the scheme. Relative references pass, since a scheme is checked only when there is
 * one. Nothing is decoded or changed.
 */
#include "core/models/url_text.h"

#include <cstring>

namespace vantoril::core {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved and reserved characters of a URL reference.
bool isURLCharacter(char c) {
    // strchr also finds the terminating zero of its string, so without the first test a NUL
    // character would be accepted.
    return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr);
}

}  // namespace

bool isValidURLText(std::string_view text) noexcept {
    if (text.empty()) return false;
    bool seenFragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%4" i is 1 and the size 3, so 1 + 2 >= 3
            // rejects it.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isURLCharacter(c)) return false;
        if (c == '#') {
            // A fragment runs to the end of the text and cannot itself hold a "#".
            if (seenFragment) return false;
            seenFragment = true;
        }
    }
    // A colon before the first "/", "?" or "#" ends a scheme, which must be
    // ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
    const std::size_t colon = text.find(':');
    const std::size_t delimiter = text.find_first_of("/?#");
    // In "a/b:c" the colon follows the slash, so no scheme is checked and the text passes. "1a:b"
    // fails on its leading digit and ":b" on its empty scheme.
    if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
        const std::string_view scheme = text.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme[0])) return false;
        for (char c : scheme)
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace vantoril::core
