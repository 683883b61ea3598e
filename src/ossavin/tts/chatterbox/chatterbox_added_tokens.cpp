#include "ossavin/tts/chatterbox/chatterbox_added_tokens.h"

#include <algorithm>
#include <utility>

#include "base/concurrency/cancellation.h"
#include "base/text/graphemes.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin::chatterbox_text {

AddedTokenSet::AddedTokenSet(std::vector<AddedToken> tokens) : tokens_(std::move(tokens)) {
    for (const auto& token : tokens_)
        if (token.content.size() > kMaximumAddedTokenBytes)
            throw ChatterboxError::malformedAsset("added token of " + std::to_string(token.content.size()) +
                                                  " bytes, over " + std::to_string(kMaximumAddedTokenBytes));
    if (tokens_.size() > kMaximumTokenizerEntries)
        throw ChatterboxError::malformedAsset("over " + std::to_string(kMaximumTokenizerEntries) + " added tokens");
    for (auto& token : tokens_) token.characters = base::text::graphemeCount(token.content);
    std::stable_sort(tokens_.begin(), tokens_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.characters > b.characters; });
    for (std::size_t index = 0; index < tokens_.size(); ++index)
        if (!tokens_[index].content.empty()) byContent_.push_back(static_cast<std::uint32_t>(index));
    std::sort(byContent_.begin(), byContent_.end(), [this](std::uint32_t a, std::uint32_t b) {
        const int order = tokens_[a].content.compare(tokens_[b].content);
        return order != 0 ? order < 0 : a < b;
    });
}

const AddedToken* AddedTokenSet::firstAt(std::string_view text, const std::vector<std::size_t>& bounds,
                                         std::size_t character) const {
    const std::size_t characters = bounds.size() - 1;
    const std::size_t begin = bounds[character];
    // The run of byContent_ whose contents begin with text[begin, at).
    auto first = byContent_.begin();
    auto last = byContent_.end();
    const AddedToken* best = nullptr;
    for (std::size_t at = begin; at < text.size() && first != last; ++at) {
        const std::size_t depth = at - begin;
        // Within the run, contents are ordered by their byte at `depth`, a
        // content that ends before it coming first.
        const auto byteAt = [&](std::uint32_t index) {
            const std::string& content = tokens_[index].content;
            return depth < content.size() ? int(static_cast<unsigned char>(content[depth])) : -1;
        };
        const int byte = static_cast<unsigned char>(text[at]);
        first = std::partition_point(first, last, [&](std::uint32_t index) { return byteAt(index) < byte; });
        last = std::partition_point(first, last, [&](std::uint32_t index) { return byteAt(index) <= byte; });
        if (first == last || tokens_[*first].content.size() != depth + 1) continue;
        // The first of the run is the earliest token of exactly this
        // content. It must end where the text's own character ends. A match
        // found later in the walk ends later, so spans more characters and
        // comes first in the order: the last match is the one to take.
        const AddedToken& token = tokens_[*first];
        const std::size_t end = character + token.characters;
        if (end <= characters && bounds[end] == at + 1) best = &token;
    }
    return best;
}

std::vector<Segment> splitAddedTokens(std::string_view text, const AddedTokenSet& tokens, bool onlyAtBracket) {
    std::vector<Segment> segments;
    if (text.empty()) return segments;
    const std::vector<std::size_t> bounds = longTextCharacterBoundaries(text);  // starts, then the end
    const std::size_t characters = bounds.size() - 1;
    std::string pending;
    std::size_t i = 0;
    while (i < characters) {
        base::checkCancellation();
        const std::string_view here = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (!onlyAtBracket || here == "[") {
            if (const AddedToken* token = tokens.firstAt(text, bounds, i)) {
                if (!pending.empty()) segments.emplace_back(std::move(pending));
                pending.clear();
                segments.emplace_back(token->id);
                i += token->characters;
                continue;
            }
        }
        pending += here;
        ++i;
    }
    if (!pending.empty()) segments.emplace_back(std::move(pending));
    return segments;
}

}  // namespace ossavin::chatterbox_text
