/*
 * Picks the stretch of a field's text to compare with a dictation. window looks for the
 * dictation's opening words with leadingAnchor, places the cut around them and lets
 * droppingLeadingPartialToken remove a word split by the cut. Counting is done in grapheme
 * clusters while slicing is done in bytes, so the code keeps converting between cluster indexes
 * and byte offsets.
 */
#include "app/delivery/insertion_edit_window.h"

#include <algorithm>
#include <vector>

#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"

namespace vantoril::app {
namespace {

// Judges a cluster by its first scalar, so a space with a combining mark still counts; an empty
// cluster does not.
bool isWhiteSpaceCharacter(std::string_view character) {
    std::optional<char32_t> first = base::text::firstScalar(character);
    return first && base::text::isWhiteSpace(*first);
}

}  // namespace

// "llo big world" becomes "big world". Text with nothing after its first white space also gives an
// empty string.
std::string InsertionEditWindow::droppingLeadingPartialToken(std::string_view text) {
    std::vector<std::string_view> characters = base::text::graphemes(text);
    std::size_t i = 0;
    while (i < characters.size() && !isWhiteSpaceCharacter(characters[i])) ++i;
    if (i == characters.size()) return {};
    while (i < characters.size() && isWhiteSpaceCharacter(characters[i])) ++i;
    if (i == characters.size()) return {};
    // The clusters are views into text, so the pointer difference is a byte offset.
    return std::string(text.substr(static_cast<std::size_t>(characters[i].data() - text.data())));
}

// "  Send the  report now" gives "Send the  report": inner spacing is kept, because the result
// must be found verbatim in the field.
std::optional<std::string> InsertionEditWindow::leadingAnchor(std::string_view insertedText) {
    std::vector<std::string_view> characters = base::text::graphemes(insertedText);
    std::size_t i = 0;
    while (i < characters.size() && isWhiteSpaceCharacter(characters[i])) ++i;
    if (i == characters.size()) return std::nullopt;
    std::size_t begin = static_cast<std::size_t>(characters[i].data() - insertedText.data());
    std::size_t end = begin;
    int words = 0;
    while (i < characters.size() && words < 3) {
        while (i < characters.size() && !isWhiteSpaceCharacter(characters[i])) ++i;
        ++words;
        // Recorded before the following white space is skipped, so the anchor ends with its last
        // word.
        end = i < characters.size() ? static_cast<std::size_t>(characters[i].data() - insertedText.data())
                                    : insertedText.size();
        while (i < characters.size() && isWhiteSpaceCharacter(characters[i])) ++i;
    }
    return std::string(insertedText.substr(begin, end - begin));
}

std::string InsertionEditWindow::window(std::string_view observed, std::string_view insertedText, int limit) {
    if (limit <= 0) return std::string(observed);
    std::vector<std::size_t> bounds = base::text::graphemeBoundaries(observed);
    // bounds holds the offset of every character and the end offset.
    std::size_t count = bounds.empty() ? 0 : bounds.size() - 1;
    std::size_t max = static_cast<std::size_t>(limit);
    if (count <= max) return std::string(observed);

    std::size_t start = count - max;
    if (std::optional<std::string> anchor = leadingAnchor(insertedText)) {
        std::size_t byte = observed.find(*anchor);
        // A match must begin on a character boundary to count as a position.
        auto at = std::lower_bound(bounds.begin(), bounds.end(), byte);
        if (byte != std::string_view::npos && at != bounds.end() && *at == byte) {
            std::size_t position = static_cast<std::size_t>(at - bounds.begin());
            std::size_t quarter = max / 4;
            // With 10000 characters and a limit of 4000, an anchor at 3000 starts the window at
            // 2000, one at 500 starts it at 0, and one at 9500 is held to 6000 so that the window
            // stays full. The test avoids unsigned wraparound.
            start = std::min(count - max, position > quarter ? position - quarter : 0);
        }
    }
    std::size_t end = std::min(count, start + max);
    std::string_view slice = observed.substr(bounds[start], bounds[end] - bounds[start]);
    if (start > 0) {
        // The character before the cut tells whether a word was split; after white space the slice
        // already starts cleanly.
        std::string_view before = observed.substr(bounds[start - 1], bounds[start] - bounds[start - 1]);
        if (!isWhiteSpaceCharacter(before)) return droppingLeadingPartialToken(slice);
    }
    return std::string(slice);
}

}  // namespace vantoril::app
