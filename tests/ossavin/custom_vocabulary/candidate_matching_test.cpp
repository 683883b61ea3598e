// Proposing vocabulary terms for a transcript word by spelling, with the
// linear scan and with the BK-tree lookup.

#include <gtest/gtest.h>

#include "ossavin/custom_vocabulary/candidate_matching.h"

namespace ossavin {
namespace {

CustomVocabularyTerm term(const std::string& text, std::optional<float> minSimilarity = std::nullopt) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, minSimilarity);
}

struct Expected {
    std::string text;
    int span;
    float similarity;
};

struct Case {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    std::string word;
    std::vector<std::string> adjacent;
    std::vector<Expected> linear;
    // The tree scores every term against the spaced phrases too and searches
    // within a radius, so its matches differ from the scan's.
    std::vector<Expected> tree;
};

std::string describe(const std::vector<CandidateMatch>& found) {
    std::string out;
    for (const auto& m : found)
        out += m.term.text + "/" + std::to_string(m.spanLength) + "/" + std::to_string(m.similarity) + " ";
    return out;
}

void check(const char* name, const std::vector<Expected>& expected, const std::vector<CandidateMatch>& found) {
    ASSERT_EQ(found.size(), expected.size()) << name << ": " << describe(found);
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].term.text, expected[i].text) << name << ": " << describe(found);
        EXPECT_EQ(found[i].spanLength, expected[i].span) << name << ": " << describe(found);
        EXPECT_NEAR(found[i].similarity, expected[i].similarity, 0.005) << name << ": " << describe(found);
    }
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"empty word", {term("Hashmap")}, "", {"map"}, {}, {}},
        {"run together",
         {term("Hashmap")},
         "hash",
         {"map"},
         {{"Hashmap", 2, 1.0f}, {"Hashmap", 1, 0.571f}},
         {{"Hashmap", 2, 1.0f}, {"Hashmap", 2, 0.875f}}},
        {"too short alone",
         {term("Sunflower")},
         "sun",
         {"flower"},
         {{"Sunflower", 2, 1.0f}},
         {{"Sunflower", 2, 1.0f}, {"Sunflower", 2, 0.9f}}},
        {"equal similarity, longer span first",
         {term("sun"), term("Sunflower")},
         "sun",
         {"flower"},
         {{"Sunflower", 2, 1.0f}, {"sun", 1, 1.0f}},
         {{"Sunflower", 2, 1.0f}, {"sun", 1, 1.0f}, {"Sunflower", 2, 0.9f}}},
        {"three words run together",
         {term("Cabernet")},
         "cab",
         {"er", "net"},
         {{"Cabernet", 3, 1.0f}},
         {{"Cabernet", 3, 1.0f}, {"Cabernet", 3, 0.8f}}},
        {"short three-word runs are not run together",
         {term("abc")},
         "a",
         {"b", "c"},
         {{"abc", 2, 0.544f}},
         {{"abc", 3, 0.6f}, {"abc", 2, 0.544f}}},  // the tree's 3 is the spaced phrase "a b c"
        {"multi-word term only as a phrase",
         {term("New York City")},
         "new",
         {"york", "city"},
         {{"New York City", 3, 1.0f}, {"New York City", 2, 0.615f}},
         {{"New York City", 3, 1.0f}, {"New York City", 3, 0.778f}}},
        {"own threshold", {term("Hashmap", 0.9f)}, "hash", {"map"}, {{"Hashmap", 2, 1.0f}}, {{"Hashmap", 2, 1.0f}}},
        {"nothing close", {term("Hashmap")}, "the", {}, {}, {}},
    };
    return all;
}

TEST(CandidateMatchingTest, LinearScan) {
    for (const auto& c : cases()) {
        const CandidateMatcher matcher{&c.terms};
        check(c.name, c.linear, matcher.findCandidateTermsForWord(c.word, c.adjacent, 0.52f));
        // Terms prepared once for many words give the same matches.
        FoldedTexts folding;
        const auto prepared = CandidateMatcher::prepare(c.terms, folding);
        const CandidateMatcher preparedMatcher{&c.terms, nullptr, false, 3, &prepared};
        check(c.name, c.linear, preparedMatcher.findCandidateTermsForWord(c.word, c.adjacent, 0.52f));
    }
}

TEST(CandidateMatchingTest, BKTree) {
    for (const auto& c : cases()) {
        const BKTree tree(c.terms);
        const CandidateMatcher matcher{&c.terms, &tree, true, 3};
        check(c.name, c.tree, matcher.findCandidateTermsForWord(c.word, c.adjacent, 0.52f));
    }
}

TEST(CandidateMatchingTest, TermsThatNormaliseToNothingAreNeverProposed) {
    const std::vector<CustomVocabularyTerm> terms{term("!!!")};
    const CandidateMatcher matcher{&terms};
    EXPECT_TRUE(matcher.findCandidateTermsForWord("a", {}, 0.0f).empty());
}

TEST(CandidateMatchingTest, BKTreeRadiusFollowsTheLowestThreshold) {
    // "cabernet" is three edits from "cabinets" (similarity 0.625): inside
    // the radius of 3 for an 8-letter word at threshold 0.52. A term threshold
    // of 0.6 passes it; the tree only finds it when searchFloor widens the
    // search for a pass threshold of 0.9 (radius 0 otherwise).
    const std::vector<CustomVocabularyTerm> terms{term("Cabernet", 0.6f)};
    const BKTree tree(terms);
    const CandidateMatcher matcher{&terms, &tree, true, 3};
    EXPECT_EQ(matcher.findCandidateTermsForWord("cabinets", {}, 0.52f).size(), 1u);
    EXPECT_TRUE(matcher.findCandidateTermsForWord("cabinets", {}, 0.9f).empty());
    EXPECT_EQ(matcher.findCandidateTermsForWord("cabinets", {}, 0.9f, 0.6f).size(), 1u);
}

}  // namespace
}  // namespace ossavin
