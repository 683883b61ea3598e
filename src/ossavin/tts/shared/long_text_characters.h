#pragma once
// The characters of a long text, found a piece at a time so that the task
// reading it may stop between pieces: one pass of the character rules over
// a mebibyte takes a good part of a second, too long to go unchecked.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "base/text/graphemes.h"

namespace ossavin {

// The end of the piece of `text` that starts at the character boundary
// `begin`: a character boundary of the whole text a few kilobytes on, so
// that no character is cut (text.size() at the end).
std::size_t longTextPieceEnd(std::string_view text, std::size_t begin);

// Calls visit(character) for each character (grapheme cluster) of `text`,
// in order, as views into it: the same characters base::text::graphemes
// gives. Before each piece the current task's cancellation is checked
// (base::CancellationError), so the visits count as part of the piece.
template <class Visit>
void forEachCharacterOfLongText(std::string_view text, Visit&& visit) {
    for (std::size_t begin = 0; begin < text.size();) {
        base::checkCancellation();
        const std::size_t end = longTextPieceEnd(text, begin);
        for (const auto character : base::text::graphemes(text.substr(begin, end - begin))) visit(character);
        begin = end;
    }
}

// The characters of `text`, as base::text::graphemes gives them.
std::vector<std::string_view> longTextCharacters(std::string_view text);

// The byte offset of every character boundary, 0 and text.size() included,
// as base::text::graphemeBoundaries gives them.
std::vector<std::size_t> longTextCharacterBoundaries(std::string_view text);

}  // namespace ossavin
