#pragma once
// A Burkhard-Keller tree over vocabulary terms: finds every term whose
// lower-cased text lies within an edit distance of a query (distances in
// user-perceived characters) without comparing the query with every term.
// Immutable once built; copies share the nodes.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ossavin/custom_vocabulary/custom_vocabulary_term.h"

namespace ossavin {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int distance = 0;
    };

    // The first term becomes the root; every later one goes, in order, into
    // the bucket of its distance to the node, recursively.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term within maxDistance of the lower-cased query, each once, in
    // traversal order; empty for a negative maxDistance.
    std::vector<SearchResult> search(const std::string& query, int maxDistance) const;

    bool isEmpty() const noexcept { return !nodes_ || nodes_->empty(); }
    // Terms given to the constructor, duplicates included.
    int count() const noexcept { return termCount_; }

private:
    // Nodes live in one list (the root first) and name their children by
    // index, so neither building nor freeing a deep tree recurses.
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::vector<std::string> characters;  // of normalizedText, split once for every distance
        std::map<int, std::size_t> children;
    };
    std::shared_ptr<const std::vector<Node>> nodes_;
    int termCount_ = 0;
};

}  // namespace ossavin
