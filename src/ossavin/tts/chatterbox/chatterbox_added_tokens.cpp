#include "ossavin/tts/chatterbox/chatterbox_added_tokens.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/concurrency/cancellation.h"
#include "base/text/graphemes.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"

namespace ossavin::chatterbox_text {

namespace {

std::uint64_t edge(std::uint32_t node, unsigned char byte) { return std::uint64_t{node} << 8 | byte; }

}  // namespace

AddedTokenSet::AddedTokenSet(std::vector<AddedToken> tokens) : tokens_(std::move(tokens)) {
    for (const auto& token : tokens_)
        if (token.content.size() > kMaximumAddedTokenBytes)
            throw ChatterboxError::malformedAsset("added token of " + std::to_string(token.content.size()) +
                                                  " bytes, over " + std::to_string(kMaximumAddedTokenBytes));
    for (auto& token : tokens_) token.characters = base::text::graphemeCount(token.content);
    std::stable_sort(tokens_.begin(), tokens_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.characters > b.characters; });
    std::unordered_map<std::uint64_t, std::uint32_t> children;  // (node << 8 | byte) -> child
    for (std::size_t index = 0; index < tokens_.size(); ++index) {
        // An empty token never matches.
        if (tokens_[index].characters == 0) continue;
        std::uint32_t node = 0;
        for (const unsigned char byte : tokens_[index].content) {
            const auto [child, added] = children.try_emplace(edge(node, byte), std::uint32_t(ending_.size()));
            if (added) ending_.push_back(-1);
            node = child->second;
        }
        // Of equal contents the first in order wins.
        if (ending_[node] < 0) ending_[node] = std::int64_t(index);
    }
    // The edges in one array, each node's sorted by byte: a walk reads
    // neighbouring memory rather than hashing at every byte.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> edges(children.begin(), children.end());
    std::sort(edges.begin(), edges.end());
    edgeBegin_.assign(ending_.size() + 1, 0);
    for (const auto& [key, child] : edges) {
        ++edgeBegin_[std::size_t(key >> 8) + 1];
        edgeByte_.push_back(static_cast<unsigned char>(key & 0xff));
        edgeChild_.push_back(child);
    }
    for (std::size_t node = 0; node < ending_.size(); ++node) edgeBegin_[node + 1] += edgeBegin_[node];
}

std::uint32_t AddedTokenSet::child(std::uint32_t node, unsigned char byte) const {
    const auto first = edgeByte_.begin() + edgeBegin_[node];
    const auto last = edgeByte_.begin() + edgeBegin_[node + 1];
    const auto found = std::lower_bound(first, last, byte);
    return found != last && *found == byte ? edgeChild_[std::size_t(found - edgeByte_.begin())] : 0;
}

const AddedToken* AddedTokenSet::firstAt(std::string_view text, const std::vector<std::size_t>& bounds,
                                         std::size_t character) const {
    const std::size_t characters = bounds.size() - 1;
    const std::size_t begin = bounds[character];
    std::int64_t best = -1;
    std::uint32_t node = 0;
    for (std::size_t at = begin; at < text.size(); ++at) {
        node = child(node, static_cast<unsigned char>(text[at]));
        if (node == 0) break;
        const std::int64_t index = ending_[node];
        if (index < 0) continue;
        // The token must end where the text's own character ends. A match
        // found later in the walk ends later, so spans more characters and
        // comes first in the order: the last match is the one to take.
        const std::size_t last = character + tokens_[std::size_t(index)].characters;
        if (last <= characters && bounds[last] == at + 1) best = index;
    }
    return best < 0 ? nullptr : &tokens_[std::size_t(best)];
}

std::vector<Segment> splitAddedTokens(std::string_view text, const AddedTokenSet& tokens, bool onlyAtBracket) {
    std::vector<Segment> segments;
    if (text.empty()) return segments;
    const std::vector<std::size_t> bounds = base::text::graphemeBoundaries(text);  // starts, then the end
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
