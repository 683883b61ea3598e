/*
 * Checks of the step that compares a text as it was inserted with the same text as observed later,
 * and derives pairs of misheard words and the term that replaced them. Each check hands two
 * strings to detect and compares the returned list, order included, with the expected one.
 * Unchanged words anchor the comparison: in the expected results each pair stands beside some of
 * them. VocabularyCorrection supplies the equality these comparisons rest on, so its trimming and
 * canonical comparison are checked last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cleanup/correction_detector.h"

namespace vantoril::core {

// In the type's own namespace, where GoogleTest's printer finds it.
static void PrintTo(const VocabularyCorrection& c, std::ostream* out) {
    *out << "[" << c.heardAs << " -> " << c.term << "]";
}

namespace {

using Corrections = std::vector<VocabularyCorrection>;

TEST(CorrectionDetector, FindsRespellingsNextToUnchangedWords) {
    struct Row {
        const char* name;
        std::string inserted;
        std::string observed;
        // Left empty where the edit must yield no correction at all.
        Corrections corrections;
    };
    // Neighbouring rows mark where a change stops counting as a correction. "abcxyzqw" to "abcd"
    // passes on its shared start "abc", while "bob" to "Robert" has neither that nor enough
    // similarity. "post gress" to "Postgres" is normally found, but not when only "is" survives
    // around it. Two words may merge into one; four on either side are too many. A term needs a
    // letter, so "12" and "5" are dropped, and a repeated pair is reported once.
    const Row rows[] = {
        {"two words retyped as one", "I use post gress daily", "I use Postgres daily", {{"post gress", "Postgres"}}},
        {"leading hunk", "Jon said hello", "John said hello", {{"Jon", "John"}}},
        {"trailing hunk", "we deploy with kubernets", "we deploy with Kubernetes", {{"kubernets", "Kubernetes"}}},
        {"accent added", "we met at the cafe", "we met at the caf\u00e9", {{"cafe", "caf\u00e9"}}},
        {"case only", "we met at the Cafe", "we met at the cafe", {}},
        {"unrelated word", "send it to bob", "send it to Robert", {}},
        {"similar enough", "call kubernets later", "call Kubernetes later", {{"kubernets", "Kubernetes"}}},
        {"shared three-letter start", "ask abcxyzqw now", "ask abcd now", {{"abcxyzqw", "abcd"}}},
        {"mostly rewritten", "please send the report to me", "I will write it myself today", {}},
        {"a correction inside a rewrite", "post gress is a b c d", "Postgres is w x y z", {}},
        {"four similar words replaced",
         "we use post gres q l daily at work now",
         "we use PostgreSQL daily at work now",
         {}},
        {"term without letters", "call 1 2 now", "call 12 now", {}},
        {"four words replaced", "we use the post gress data base daily", "we use Postgres daily", {}},
        {"interior replacement of four words", "I use postgressqldb daily", "I use post gress sql db daily", {}},
        {"only added", "I use Postgres", "I use Postgres daily", {}},
        {"only removed", "I use Postgres daily", "I use Postgres", {}},
        {"no letters in the term", "it costs five now", "it costs 5 now", {}},
        {"heard-as with punctuation", "see e-mail now", "see email now", {}},
        {"same correction twice",
         "post gress is fast and post gress is free",
         "Postgres is fast and Postgres is free",
         {{"post gress", "Postgres"}}},
        {"empty inserted", "", "anything", {}},
        {"no words inserted", " ... ", "Postgres", {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CorrectionDetector::detect(row.inserted, row.observed), row.corrections) << row.name;
}

// Unchanged text stands on one side only here, so the detector must choose how many of the words
// before it form the term. "jonatan" lacks a single letter of "Jonathan"; taking in "Mister" as
// well moves the span further away from it.
TEST(CorrectionDetector, LeadingHunkPrefersTheBestWordsNextToTheUnchangedText) {
    // Of "Mister Jonathan" the one word next to the unchanged text is tried
    // first; a longer span wins only with strictly greater similarity.
    EXPECT_EQ(CorrectionDetector::detect("jonatan said hi", "Mister Jonathan said hi"),
              (Corrections{{"jonatan", "Jonathan"}}));
    // "acd" and "a acd" are equally similar to "ab cd": the shorter stays.
    EXPECT_EQ(CorrectionDetector::detect("ab cd said hi there", "a acd said hi there"),
              (Corrections{{"ab cd", "acd"}}));
}

TEST(CorrectionDetector, ReturnsAtMostFiveCorrections) {
    // The letters a to g stay the same and split the six changed words into separate hunks. The
    // sixth, "rustlang", is over the limit, and the list ends with "Python" because the earliest
    // corrections in the text are kept.
    const std::string inserted = "a kubernets b postgress c javascrip d typescrip e pythn f rustlang g";
    const std::string observed = "a Kubernetes b Postgres c JavaScript d TypeScript e Python f Rust g";
    const Corrections found = CorrectionDetector::detect(inserted, observed);
    // Stops the test on a wrong size, since front and back need a list that is not empty.
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found.front(), VocabularyCorrection("kubernets", "Kubernetes"));
    EXPECT_EQ(found.back(), VocabularyCorrection("pythn", "Python"));
}

TEST(CorrectionDetector, ExaminesOnlyTheFirstCharactersOfLongTexts) {
    std::string head;
    while (head.size() < 3990) head += "word ";
    head.resize(3990);  // ends in the middle of nothing but "word " runs
    // The correction sits inside the bound.
    const std::string inserted = "post gress " + head.substr(11) + "tailword and more words after the bound";
    // The replaced words differ in length, so "tailword" starts at 11 + 3979 = 3990 in the
    // inserted text and at 9 + 3979 = 3988 here.
    const std::string observed = "Postgres " + head.substr(11) + "tailword and more words after the bound changed";
    EXPECT_EQ(CorrectionDetector::detect(inserted, observed), (Corrections{{"post gress", "Postgres"}}));

    // A word cut by the bound is ignored, so a change to it is never seen.
    const std::string filler = "x y z" + std::string(3990, ' ');
    // The filler has 5 + 3990 = 3995 characters, so the changed word starts at offset 3995 and
    // runs past 4000. These lengths must follow the bound if it changes.
    const std::string cutInserted = filler + "kubernets";
    const std::string cutObserved = filler + "Kubxrnetes";
    EXPECT_TRUE(CorrectionDetector::detect(cutInserted, cutObserved).empty());
    // The same change inside the bound is found.
    EXPECT_EQ(
        CorrectionDetector::detect(std::string(10, ' ') + "x kubernets y", std::string(10, ' ') + "x Kubernetes y"),
        (Corrections{{"kubernets", "Kubernetes"}}));
}

TEST(VocabularyCorrection, TrimsAndComparesCanonically) {
    const VocabularyCorrection c(" post gress\n", "\tPostgres ");
    EXPECT_EQ(c.heardAs, "post gress");
    EXPECT_EQ(c.term, "Postgres");
    // One side holds the single character U+00E9, the other "e" followed by U+0301: different
    // bytes, but canonically equal text.
    EXPECT_EQ(VocabularyCorrection("caf\u00e9", "x"), VocabularyCorrection("cafe\u0301", "x"));
}

}  // namespace
}  // namespace vantoril::core
