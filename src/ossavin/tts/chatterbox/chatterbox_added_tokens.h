#pragma once
// The added tokens of a Chatterbox tokenizer and the cutting of them out of
// a text before byte-pair encoding. The tokens are kept in the order of
// their contents, so the tokens that begin like the text from a place on
// form one run of that order, narrowed byte by byte: one walk no longer
// than the longest token finds every token that starts there, at a binary
// search per byte, whatever the number of tokens. The order costs one index
// per token beside the tokens themselves, so the set stays within a small
// multiple of the file it came from. Tokens are at most
// kMaximumAddedTokenBytes long, which bounds that walk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ossavin/tts/chatterbox/chatterbox_text_support.h"

namespace ossavin::chatterbox_text {

inline constexpr std::size_t kMaximumAddedTokenBytes = 256;

class AddedTokenSet {
public:
    AddedTokenSet() = default;
    // Sorted longest first by grapheme clusters (file order among equals),
    // filling each token's `characters`. A token over
    // kMaximumAddedTokenBytes is a malformedAsset ChatterboxError.
    explicit AddedTokenSet(std::vector<AddedToken> tokens);

    const std::vector<AddedToken>& tokens() const noexcept { return tokens_; }

    // The first token, in the order above, whose content is the text from
    // character `character` on, ending where a character of the text ends
    // (`bounds`: the byte offset of each character, then the text's end).
    const AddedToken* firstAt(std::string_view text, const std::vector<std::size_t>& bounds,
                              std::size_t character) const;

private:
    std::vector<AddedToken> tokens_;
    // Indices into tokens_ by content, then by index: equal contents keep
    // their order, and a content comes before every longer one it begins.
    // Empty contents never match and are left out.
    std::vector<std::uint32_t> byContent_;
};

// Walks the text one character (grapheme cluster) at a time and cuts out
// added tokens, trying the longest first. With onlyAtBracket, a token is
// only tried where the character is "[".
std::vector<Segment> splitAddedTokens(std::string_view text, const AddedTokenSet& tokens, bool onlyAtBracket);

}  // namespace ossavin::chatterbox_text
