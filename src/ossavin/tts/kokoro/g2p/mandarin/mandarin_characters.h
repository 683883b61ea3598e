#pragma once
// The characters of a long text, found a piece at a time so that the task
// reading it may stop between pieces.

#include <string_view>
#include <vector>

namespace ossavin {

// The characters (grapheme clusters) of `text` as views into it, the same
// as base::text::graphemes gives. Each piece of text ends on a character
// boundary of the whole text, so no character is cut; between pieces the
// current task's cancellation is checked (base::CancellationError).
std::vector<std::string_view> mandarinCharacters(std::string_view text);

}  // namespace ossavin
