// Vocabulary term scoring: whole-word term occurrences, heard-as forms, and
// the expected, recovered and falsely fired counts with recall and precision.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/scoring/transcript_scorer.h"

namespace vantoril::core {
namespace {

using Vocabulary = std::vector<BenchmarkVocabularyTerm>;

// Occurrences wanted for one term: in the reference, in the hypothesis, and of its heard-as forms
// in the hypothesis.
struct Counts {
    std::int64_t reference;
    std::int64_t hypothesis;
    std::int64_t heardAs;
};

TEST(VocabularyScoringTest, CountsWholeWordOccurrencesOfOneTerm) {
    // Terms are matched as sequences of normalised words, not as substrings. The hyphenated
    // "glint-pad" splits into two words and so does not count as Glintpad, and other words stand
    // between "Pixelmarrow" and "studio" in the hypothesis. Matches may overlap: "la la" starts at
    // the first and at the second word of "la la la", giving 2.
    const struct {
        const char* name;
        const char* reference;
        const char* hypothesis;
        BenchmarkVocabularyTerm term;
        // Heard-as forms are tallied apart from the term itself. In the last row "very osk" occurs
        // twice and "bear osk" once, so the sum over both forms is 3.
        Counts counts;
    } cases[] = {
        {"case, diacritics and punctuation",
         "The GLINTPAD's lid",
         "glintpad, gl\u00ednt-pad",
         {"Glintpad", {}},
         {1, 1, 0}},
        {"never inside a longer word", "category", "cat category", {"cat", {}}, {0, 1, 0}},
        {"multi-word in sequence only",
         "Pixelmarrow Studio",
         "Pixelmarrow's new studio",
         {"Pixelmarrow Studio", {}},
         {1, 0, 0}},
        {"overlapping occurrences", "la", "la la la", {"la la", {}}, {0, 2, 0}},
        {"term longer than the text", "la", "", {"la la", {}}, {0, 0, 0}},
        {"heard-as in its place",
         "use Verosk now",
         "use very Osk now",
         {"Verosk", {"very osk", "bear osk"}},
         {1, 0, 1}},
        {"heard-as equal to the term is ignored", "Verosk", "Verosk", {"Verosk", {"verosk!", ""}}, {1, 1, 0}},
        {"heard-as forms that normalise alike count once",
         "x",
         "very osk",
         {"Verosk", {"very osk", "Very, Osk"}},
         {0, 0, 1}},
        {"each distinct heard-as form counts",
         "x",
         "very osk bear osk very osk",
         {"Verosk", {"very osk", "bear osk"}},
         {0, 0, 3}},
    };
    for (const auto& c : cases) {
        const VocabularyScore score = TranscriptScorer::vocabularyScore(c.reference, c.hypothesis, {c.term});
        // A fatal check, since the next line indexes the first element.
        ASSERT_EQ(score.terms().size(), 1u) << c.name;
        const VocabularyTermScore& term = score.terms()[0];
        // The score carries the term as spelled in the vocabulary, not its normalised form.
        EXPECT_EQ(term.term(), c.term.term) << c.name;
        EXPECT_EQ(term.referenceOccurrences(), c.counts.reference) << c.name;
        EXPECT_EQ(term.hypothesisOccurrences(), c.counts.hypothesis) << c.name;
        EXPECT_EQ(term.heardAsOccurrences(), c.counts.heardAs) << c.name;
    }
}

TEST(VocabularyScoringTest, KeepsTheFirstOfTermsThatNormaliseAlikeAndSkipsEmptyOnes) {
    // "?!" normalises to no words and is left out. "verosk!" gives the same word as "Verosk", so
    // only the earlier entry is scored. The scores follow the order of the vocabulary.
    const Vocabulary vocabulary = {{"Verosk", {}}, {"?!", {}}, {"verosk!", {"x"}}, {"Glintpad", {}}};
    const VocabularyScore score = TranscriptScorer::vocabularyScore("verosk", "glintpad", vocabulary);
    const std::vector<VocabularyTermScore> expected = {{"Verosk", 1, 0, 0}, {"Glintpad", 0, 1, 0}};
    EXPECT_EQ(score.terms(), expected);
}

TEST(VocabularyScoringTest, DerivesCountsRecallAndPrecision) {
    const struct {
        const char* name;
        const char* reference;
        const char* hypothesis;
        Vocabulary vocabulary;
        // These count terms. In the mixed row Verosk, Glintpad and Tarnwick are expected and only
        // Verosk is recovered, as "glint pad" is two words; Oddlyn appears in the hypothesis alone
        // and is the false fire.
        std::int64_t expected, recovered, falseFires;
        // Recall is recovered over expected, 1 / 3 in the mixed row; precision is recovered over
        // recovered plus false fires, there 1 / 2. A divisor of zero gives nullopt instead of 0,
        // which tells "nothing to find" from "found nothing". A heard-as match does not count as
        // recovery, so the missed row has a recall of 0.
        std::optional<double> recall, precision;
    } cases[] = {
        {"empty vocabulary", "a", "a", {}, 0, 0, 0, std::nullopt, std::nullopt},
        {"only punctuation terms", "a", "a", {{"...", {}}, {"!", {"a"}}}, 0, 0, 0, std::nullopt, std::nullopt},
        {"missed", "say Verosk", "say very osk", {{"Verosk", {"very osk"}}}, 1, 0, 0, 0.0, std::nullopt},
        {"false fire", "say it", "say Verosk", {{"Verosk", {}}}, 0, 0, 1, std::nullopt, 0.0},
        {"recovered", "Verosk", "verosk", {{"Verosk", {}}}, 1, 1, 0, 1.0, 1.0},
        {"absent everywhere", "a", "b", {{"Verosk", {}}}, 0, 0, 0, std::nullopt, std::nullopt},
        {"mixed",
         "Verosk and Glintpad and Tarnwick",
         "verosk and glint pad and Oddlyn",
         {{"Verosk", {}}, {"Glintpad", {}}, {"Tarnwick", {}}, {"Oddlyn", {}}},
         3,
         1,
         1,
         1.0 / 3,
         0.5},
    };
    for (const auto& c : cases) {
        const VocabularyScore score = TranscriptScorer::vocabularyScore(c.reference, c.hypothesis, c.vocabulary);
        EXPECT_EQ(score.expectedTermCount(), c.expected) << c.name;
        EXPECT_EQ(score.recoveredTermCount(), c.recovered) << c.name;
        EXPECT_EQ(score.falseFireCount(), c.falseFires) << c.name;
        EXPECT_EQ(score.recall(), c.recall) << c.name;
        EXPECT_EQ(score.precision(), c.precision) << c.name;
    }
}

TEST(VocabularyScoreTest, NegativeCountsAreRaisedToZero) {
    // A term is expected when it occurs in the reference, so raising -1 to 0 leaves it unexpected.
    const VocabularyTermScore term("x", -1, -2, -3);
    EXPECT_EQ(term, VocabularyTermScore("x", 0, 0, 0));
    EXPECT_FALSE(term.isExpected());
}

TEST(VocabularyScoreTest, JsonHoldsTheStoredFieldsAndIsReadAsWritten) {
    // Two reference occurrences of Verosk still make one expected term. Glintpad has none in the
    // reference and one in the hypothesis, hence the false fire.
    const VocabularyScore score({{"Verosk", 2, 1, 1}, {"Glintpad", 0, 1, 0}});
    const std::string json = base::json::encode(score, {.sortedKeys = true});
    EXPECT_EQ(
        json,
        "{\"expectedTermCount\":1,\"falseFireCount\":1,\"recoveredTermCount\":1,\"terms\":["
        "{\"heardAsOccurrences\":1,\"hypothesisOccurrences\":1,\"referenceOccurrences\":2,\"term\":\"Verosk\"},"
        "{\"heardAsOccurrences\":0,\"hypothesisOccurrences\":1,\"referenceOccurrences\":0,\"term\":\"Glintpad\"}]}");
    EXPECT_EQ(base::json::decode<VocabularyScore>(json), score);

    // Stored counts are taken as written: neither recomputed nor raised to 0.
    const auto decoded = base::json::decode<VocabularyScore>(
        "{\"terms\":[{\"term\":\"a\",\"referenceOccurrences\":-4,\"hypothesisOccurrences\":0,"
        "\"heardAsOccurrences\":0}],\"expectedTermCount\":7,\"recoveredTermCount\":0,\"falseFireCount\":0}");
    // Only one term is stored beside this count of 7, so recomputing it would have given another
    // value.
    EXPECT_EQ(decoded.expectedTermCount(), 7);
    EXPECT_EQ(decoded.terms()[0].referenceOccurrences(), -4);

    // The first text lacks falseFireCount, the second lacks heardAsOccurrences inside a term: keys
    // are required at both levels.
    const char* missingKey[] = {
        "{\"terms\":[],\"expectedTermCount\":0,\"recoveredTermCount\":0}",
        "{\"terms\":[{\"term\":\"a\",\"referenceOccurrences\":0,\"hypothesisOccurrences\":0}],"
        "\"expectedTermCount\":0,\"recoveredTermCount\":0,\"falseFireCount\":0}",
    };
    for (const char* text : missingKey)
        EXPECT_THROW(base::json::decode<VocabularyScore>(text), base::json::DecodingError) << text;
}

}  // namespace
}  // namespace vantoril::core
