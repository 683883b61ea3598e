// Searching vocabulary terms by edit distance.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text/case_folding.h"
#include "ossavin/custom_vocabulary/bk_tree.h"
#include "ossavin/shared/string_utils.h"

namespace ossavin {
namespace {

// Checks the tree's radius search on a handful of terms and then against a plain scan of 400
// generated ones. found() reduces each result to text, distance and weight and sorts them, so the
// order in which the tree returns matches does not matter. The weight also tells apart terms whose
// lower-cased texts are equal.
CustomVocabularyTerm term(const std::string& text, float weight = 1.0f) {
    return CustomVocabularyTerm(text, weight, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// (text, distance, weight) of the results, sorted.
std::vector<std::tuple<std::string, int, float>> found(const BKTree& tree, const std::string& query, int radius) {
    std::vector<std::tuple<std::string, int, float>> out;
    // The weight is dereferenced without a check, so terms in these trees must carry one.
    for (const auto& r : tree.search(query, radius)) out.emplace_back(r.normalizedText, r.distance, *r.term.weight);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BKTreeTest, EmptyTree) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0);
    EXPECT_TRUE(tree.search("cat", 5).empty());
}

TEST(BKTreeTest, SearchesByLowerCaseDistance) {
    const BKTree tree({term("cat"), term("cart"), term("dog"), term("CAT", 2.0f), term("Cat", 3.0f), term("cot")});
    EXPECT_FALSE(tree.isEmpty());
    // Terms are counted, not distinct texts: three spellings of "cat" share one lower-cased form
    // and all remain findable.
    EXPECT_EQ(tree.count(), 6);
    using R = std::vector<std::tuple<std::string, int, float>>;
    EXPECT_EQ(found(tree, "Cat", 0), (R{{"cat", 0, 1.0f}, {"cat", 0, 2.0f}, {"cat", 0, 3.0f}}));
    EXPECT_EQ(found(tree, "Cat", 1),
              (R{{"cart", 1, 1.0f}, {"cat", 0, 1.0f}, {"cat", 0, 2.0f}, {"cat", 0, 3.0f}, {"cot", 1, 1.0f}}));
    EXPECT_EQ(found(tree, "dug", 1), (R{{"dog", 1, 1.0f}}));
    // A negative radius yields nothing, not even the exact match.
    EXPECT_TRUE(tree.search("cat", -1).empty());
}

TEST(BKTreeTest, AgreesWithAFullScanOnALargerVocabulary) {
    std::vector<CustomVocabularyTerm> terms;
    const std::string letters = "abcdeé";
    // A fixed seed and wrapping unsigned arithmetic produce the same vocabulary on each run.
    unsigned state = 7;
    for (int i = 0; i < 400; ++i) {
        std::string text;
        const int length = 1 + static_cast<int>((state = state * 1103515245u + 12345u) >> 16) % 6;
        for (int k = 0; k < length; ++k) {
            const std::size_t pick = ((state = state * 1103515245u + 12345u) >> 16) % 6;
            // In UTF-8 the last letter takes two bytes, so indexing the string at 5 would add only
            // half of it.
            text += pick == 5 ? std::string("é") : std::string(1, letters[pick]);
        }
        // The index as weight keeps duplicate random texts distinguishable in the comparison.
        terms.push_back(term(text, static_cast<float>(i)));
    }
    const BKTree tree(terms);
    // The upper-case accented query needs folding beyond ASCII, and the empty one is as far from a
    // term as that term is long.
    for (const std::string query : {"abc", "ÉÉ", "", "edcba", "aaaaaa"}) {
        for (int radius = 0; radius <= 3; ++radius) {
            std::vector<std::tuple<std::string, int, float>> expected;
            for (const auto& t : terms) {
                const int d = StringUtils::levenshteinDistance(base::text::lowercased(query), t.textLowercased);
                if (d <= radius) expected.emplace_back(t.textLowercased, d, *t.weight);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(found(tree, query, radius), expected) << query << " within " << radius;
        }
    }
}

}  // namespace
}  // namespace ossavin
