/*
 * Builds an edit-distance tree from a list of terms and answers range queries on it. Every term
 * below a child lies at exactly the child's key distance from the parent, and search relies on
 * this to skip whole subtrees. Both steps use explicit stacks, and the finished node list is
 * shared read-only.
 */
#include "ossavin/custom_vocabulary/bk_tree.h"

#include <algorithm>
#include <utility>

#include "base/text/case_folding.h"
#include "ossavin/shared/string_utils.h"

namespace ossavin {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    if (terms.empty()) return;
    auto nodes = std::make_shared<std::vector<Node>>();
    nodes->reserve(terms.size());
    std::vector<std::vector<std::string>> characters;
    characters.reserve(terms.size());
    for (const auto& term : terms) characters.push_back(StringUtils::characters(term.textLowercased));
    nodes->push_back(Node{terms.front(), terms.front().textLowercased, characters.front(), {}});
    struct Work {
        std::size_t node;
        std::vector<std::size_t> rest;  // indices of the terms below the node, in input order
    };
    std::vector<Work> work;
    std::vector<std::size_t> rest(terms.size() - 1);
    for (std::size_t i = 1; i < terms.size(); ++i) rest[i - 1] = i;
    work.push_back({0, std::move(rest)});
    while (!work.empty()) {
        // Moved out before the pop, because pushing further work may reallocate the stack.
        Work item = std::move(work.back());
        work.pop_back();
        std::map<int, std::vector<std::size_t>> buckets;
        for (std::size_t index : item.rest)
            buckets[StringUtils::levenshteinDistance(characters[index], (*nodes)[item.node].characters)].push_back(
                index);
        for (auto& [distance, members] : buckets) {
            // Buckets keep input order, so the earliest term becomes the child. Terms with
            // identical characters have distance 0 and chain under key 0.
            const CustomVocabularyTerm& first = terms[members.front()];
            nodes->push_back(Node{first, first.textLowercased, characters[members.front()], {}});
            const std::size_t child = nodes->size() - 1;
            (*nodes)[item.node].children.emplace(distance, child);
            // The first member now has its own node; leaving it in the bucket would insert it
            // again.
            members.erase(members.begin());
            if (!members.empty()) work.push_back({child, std::move(members)});
        }
    }
    nodes_ = std::move(nodes);
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (isEmpty() || maxDistance < 0) return results;
    const std::vector<Node>& nodes = *nodes_;
    const auto lowered = StringUtils::characters(base::text::lowercased(query));
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes[stack.back()];
        stack.pop_back();
        const int d = StringUtils::levenshteinDistance(lowered, node.characters);
        if (d <= maxDistance) results.push_back({node.term, node.normalizedText, d});
        // By the triangle inequality, a match can only lie under keys within maxDistance of d:
        // with d = 5 and maxDistance = 2, only children 3 to 7 are visited.
        const int low = std::max(d - maxDistance, 0);
        const int high = d + maxDistance;
        for (auto it = node.children.lower_bound(low); it != node.children.end() && it->first <= high; ++it)
            stack.push_back(it->second);
    }
    return results;
}

}  // namespace ossavin
