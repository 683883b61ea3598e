#pragma once
// The passes of the English number normaliser (english_text_normalizer.h), in
// the order they run: a pattern, and what one of its matches becomes. The
// normaliser runs each pass over the output of the one before.

#include <optional>
#include <string>
#include <vector>

#include "base/text/regex.h"

namespace ossavin::english_numbers {

// Captures of one match: index 0 the whole match, then each group (empty
// when it took no part).
using Captures = std::vector<std::string>;

struct NumberPass {
    base::text::Regex pattern;
    // The words for a match, or nothing when the match stays as written.
    std::optional<std::string> (*spell)(const Captures&);
};

// Compiled once per process and only read afterwards.
const std::vector<NumberPass>& numberPasses();

}  // namespace ossavin::english_numbers
