// Case results, resource metrics and the alias view: their JSON and how the
// alias view rewrites and scores a transcript.

#include "core/benchmarking/benchmark_case_result.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "core/benchmarking/result_fixture.h"
#include "core/scoring/transcript_scorer.h"

namespace vantoril::core {
namespace {

using test::kSorted;

// Absent values such as the wall time leave no key behind, while zeros are written. Sorted keys
// make the text comparable with a literal; the round trip below needs no order.
TEST(BenchmarkCaseResultTest, AFailedRunIsWrittenWithOnlyItsPresentKeysAndReadsBackEqual) {
    // Scoring against an empty transcript turns the three reference words into three deletions.
    // The character error rate isn't derived from that score and stays 0.
    auto failed = test::result(TranscriptScorer::score("hello there world", ""), 3, 0, std::nullopt, "boom");
    EXPECT_EQ(failed.score.hypothesisWordCount, 0);
    EXPECT_EQ(failed.score.deletions, 3);
    failed.resources.peakResidentMemoryBytes = 1048576;
    EXPECT_EQ(base::json::encode(failed, kSorted),
              R"({"caseID":"case","characterErrorRate":0,"error":"boom","iteration":1,)"
              R"("metrics":{"audioDuration":3,"modelLoadTime":0,"processingTime":0},"modelID":"local.test",)"
              R"("resources":{"peakResidentMemoryBytes":1048576,"thermalStateAfter":"nominal",)"
              R"("thermalStateBefore":"nominal"},)"
              R"("score":{"deletions":3,"hypothesisWordCount":0,"insertions":0,"referenceWordCount":3,)"
              R"("substitutions":0},"transcript":""})");
    EXPECT_EQ(base::json::decode<BenchmarkCaseResult>(base::json::encode(failed)), failed);
}

// A null figure reads the same as one that is left out; only the two thermal keys must be there.
TEST(BenchmarkCaseResultTest, ResourcesNeedBothThermalWordsAndNothingElse) {
    const auto bare = base::json::decode<BenchmarkResourceMetrics>(
        R"({"thermalStateBefore":"fair","thermalStateAfter":"unknown","userCPUSeconds":null})");
    EXPECT_FALSE(bare.userCPUSeconds || bare.systemCPUSeconds || bare.energyNanojoules || bare.peakResidentMemoryBytes);
    EXPECT_THROW(base::json::decode<BenchmarkResourceMetrics>(R"({"thermalStateBefore":"fair"})"),
                 base::json::DecodingError);
    // Both thermal keys are present here, so this refusal has another cause than the one above.
    EXPECT_THROW(base::json::decode<BenchmarkResourceMetrics>(
                     R"({"thermalStateBefore":"a","thermalStateAfter":"b","energyNanojoules":-1})"),
                 base::json::DecodingError);
}

// The order matters: aliases are applied to the engine text first, and the scores are then taken
// from the rewritten text. Zero errors also shows that the scorer ignores case and the final full
// stop, since "abre" and "Parakeet" still differ from the reference in those.
TEST(BenchmarkCaseResultTest, TheAliasViewRewritesHeardAsFormsAndScoresTheRewrite) {
    const std::string reference = "Abre Vantoril y cambia a Parakeet.";
    const std::string engine = "abre banto ril y cambia a para kit";
    // Pairs a term with the forms it tends to be heard as. This list is for scoring only; the
    // rewriting uses the separate alias list passed to the constructor.
    const std::vector<BenchmarkVocabularyTerm> vocabulary = {{"Vantoril", {"banto ril"}}, {"Parakeet", {"para kit"}}};

    const BenchmarkAliasedResult aliased(
        reference, engine, {TranscriptAlias("banto ril", "Vantoril"), TranscriptAlias("para kit", "Parakeet")},
        vocabulary);
    EXPECT_EQ(aliased.transcript, "abre Vantoril y cambia a Parakeet");
    EXPECT_EQ(aliased.score, TranscriptScorer::score(reference, aliased.transcript));
    EXPECT_EQ(aliased.score.errors(), 0);
    ASSERT_TRUE(aliased.vocabularyScore);
    EXPECT_EQ(aliased.vocabularyScore->recoveredTermCount(), 2);

    // Without aliases the view scores the engine transcript as it stands,
    // and the vocabulary only scores.
    const BenchmarkAliasedResult plain(reference, engine, {}, vocabulary);
    // The vocabulary holds the same heard-as forms, but they must not change the text.
    EXPECT_EQ(plain.transcript, engine);
    EXPECT_EQ(plain.score, TranscriptScorer::score(reference, engine));
    EXPECT_EQ(plain.vocabularyScore->recoveredTermCount(), 0);
    // "banto ril" is found once as a heard-as form, which is counted apart from recovering the
    // term itself.
    EXPECT_EQ(plain.vocabularyScore->terms()[0].heardAsOccurrences(), 1);
}

// An absent score must not turn into an empty one, which would make the run count as scored.
TEST(BenchmarkCaseResultTest, AnAliasViewReadWithoutAVocabularyScoreStaysWithout) {
    const std::string text =
        R"({"score":{"deletions":0,"hypothesisWordCount":1,"insertions":0,"referenceWordCount":1,"substitutions":0},)"
        R"("transcript":"x"})";
    const auto view = base::json::decode<BenchmarkAliasedResult>(text);
    EXPECT_FALSE(view.vocabularyScore);
    // Works as a byte comparison because the input is already compact and has its keys in sorted
    // order.
    EXPECT_EQ(base::json::encode(view, kSorted), text);
}

}  // namespace
}  // namespace vantoril::core
