#pragma once
// Cuts the part of a field's text that can hold a pasted dictation, so the
// correction detector compares the dictation with its surroundings rather
// than with a whole document. Lengths and positions are user-perceived
// characters.

#include <optional>
#include <string>
#include <string_view>

namespace vantoril::app {

struct InsertionEditWindow {
    InsertionEditWindow() = delete;

    static constexpr int defaultLimit = 4000;

    // Drops everything up to the first white-space character and the white
    // space after it; a text without white space becomes empty.
    static std::string droppingLeadingPartialToken(std::string_view text);

    // The inserted text from its first word to the end of its third (or
    // last) word; absent when it has no word.
    static std::optional<std::string> leadingAnchor(std::string_view insertedText);

    // observed unchanged when it fits the limit (or the limit is 0 or less);
    // else limit characters starting a quarter limit before the first
    // occurrence of the anchor, or the last limit characters when the anchor
    // is not found, without a cut word at the start.
    static std::string window(std::string_view observed, std::string_view insertedText, int limit = defaultLimit);
};

}  // namespace vantoril::app
