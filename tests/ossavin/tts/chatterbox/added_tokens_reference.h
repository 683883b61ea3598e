#pragma once
// The plain rule for cutting added tokens out of a text: at each character
// every token is compared in turn, longest first. The tokenizers' matcher
// must give its results; the benchmark measures it against this.

#include <string_view>
#include <vector>

#include "ossavin/tts/chatterbox/chatterbox_text_support.h"

namespace chatterbox_test {

// `tokens` in file order; they are sorted here as the tokenizers sort them.
std::vector<ossavin::chatterbox_text::Segment> splitAddedTokensOneByOne(
    std::string_view text, std::vector<ossavin::chatterbox_text::AddedToken> tokens, bool onlyAtBracket);

}  // namespace chatterbox_test
