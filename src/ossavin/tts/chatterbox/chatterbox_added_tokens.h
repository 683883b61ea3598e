#pragma once
// The added tokens of a Chatterbox tokenizer and the cutting of them out of
// a text before byte-pair encoding. A byte trie of their contents finds
// every token that starts at a place of the text in one walk no longer than
// the longest token, so a text costs its length times that walk, whatever
// the number of tokens. Tokens are at most kMaximumAddedTokenBytes long,
// which bounds that walk.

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
    // The child of `node` along `byte`, or 0 (the root is no one's child).
    std::uint32_t child(std::uint32_t node, unsigned char byte) const;

    // Per trie node (0 is the root): the index in tokens_ of the first token
    // ending there, or -1.
    std::vector<std::int64_t> ending_{-1};
    // The edges of node n are edgeByte_ / edgeChild_ [edgeBegin_[n],
    // edgeBegin_[n + 1]), sorted by byte.
    std::vector<std::uint32_t> edgeBegin_{0, 0};
    std::vector<unsigned char> edgeByte_;
    std::vector<std::uint32_t> edgeChild_;
};

// Walks the text one character (grapheme cluster) at a time and cuts out
// added tokens, trying the longest first. With onlyAtBracket, a token is
// only tried where the character is "[".
std::vector<Segment> splitAddedTokens(std::string_view text, const AddedTokenSet& tokens, bool onlyAtBracket);

}  // namespace ossavin::chatterbox_text
