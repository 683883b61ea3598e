/*
 * Cuts a text into segments, each either a run of plain text or the id of an added token, by
 * trying the tokens in turn at each grapheme. Plain graphemes gather in a pending run that is
 * flushed before a token's id and at the end: "a[b]c" with the token "[b]" gives "a", its id, "c".
 */
#include "added_tokens_reference.h"

#include <algorithm>

#include "base/text/graphemes.h"

namespace chatterbox_test {

using ossavin::chatterbox_text::AddedToken;
using ossavin::chatterbox_text::Segment;

std::vector<Segment> splitAddedTokensOneByOne(std::string_view text, std::vector<AddedToken> tokens,
                                              bool onlyAtBracket) {
    for (auto& token : tokens) token.characters = base::text::graphemeCount(token.content);
    // Stable, so tokens of equal length keep the caller's order and the earlier one wins.
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.characters > b.characters; });
    std::vector<Segment> segments;
    if (text.empty()) return segments;
    const std::vector<std::size_t> bounds = base::text::graphemeBoundaries(text);
    const std::size_t characters = bounds.size() - 1;
    std::string pending;
    std::size_t i = 0;
    while (i < characters) {
        const std::string_view here = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
        const AddedToken* matched = nullptr;
        if (!onlyAtBracket || here == "[") {
            for (const auto& token : tokens) {
                // An empty token would match without advancing i and loop forever; the second
                // check keeps the bounds lookup in range.
                if (token.characters == 0 || i + token.characters > characters) continue;
                if (text.substr(bounds[i], bounds[i + token.characters] - bounds[i]) != token.content) continue;
                matched = &token;
                break;
            }
        }
        if (!matched) {
            pending += here;
            ++i;
            continue;
        }
        if (!pending.empty()) segments.emplace_back(std::move(pending));
        pending.clear();
        segments.emplace_back(matched->id);
        i += matched->characters;
    }
    if (!pending.empty()) segments.emplace_back(std::move(pending));
    return segments;
}

}  // namespace chatterbox_test
