// Aggregates of a benchmark run's results.

#include "core/benchmarking/benchmark_aggregates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/json.h"
#include "core/benchmarking/result_fixture.h"

namespace vantoril::core {
namespace {

using test::result;
using test::words;

using test::kSorted;

// With no runs the divisors are zero, so the rates must be set to 0 and not divided. Optional
// totals are left out of the JSON, which keeps "not measured" apart from zero.
TEST(BenchmarkAggregatesTest, AnEmptyRunHasZeroRatesAndOnlyItsSixRequiredKeys) {
    const BenchmarkAggregates empty(std::vector<BenchmarkCaseResult>{});
    EXPECT_EQ(base::json::encode(empty, kSorted),
              R"({"failureCount":0,"meanCharacterErrorRate":0,"modelSpeedX":0,"runCount":0,"wallSpeedX":0,)"
              R"("weightedWordErrorRate":0})");
}

// A fixture run of five results: two plain successes, an empty-reference
// run, a failed run, and a success without wall time.
std::vector<BenchmarkCaseResult> fixtureRun() {
    // The arguments of result are score, audio seconds, processing seconds, wall seconds and
    // error. Those of words start with the reference word count and end with the insertions, with
    // the other two error counts between.
    std::vector<BenchmarkCaseResult> results;
    results.push_back(result(words(10, 1), 10, 2, 4));        // 1 error in 10 words
    results.push_back(result(words(10, 1, 1, 1), 20, 3, 5));  // 3 errors in 10 words
    results.push_back(result(words(0, 0, 0, 4), 5, 1, 1));    // 4 insertions, no reference words
    results.push_back(result(words(12, 0, 12), 60, 0, 30, "engine failed"));
    results.push_back(result(words(8), 15, 4));  // no wall time: processing counts
    // Set by hand, not derived from the word scores. They add up to 2.5, which the mean test
    // relies on.
    results[0].characterErrorRate = 0.1;
    results[1].characterErrorRate = 0.2;
    results[2].characterErrorRate = 1.0;
    results[3].characterErrorRate = 1.0;
    results[4].characterErrorRate = 0.2;
    // Only these two runs get a product score, so its rate has its own divisor of 20 words.
    results[0].productScore = words(10);
    results[1].productScore = words(10, 2);
    return results;
}

// The two kinds of figure cover different runs: error rates include the failed run with its 12
// lost words, speeds leave it out.
TEST(BenchmarkAggregatesTest, RatesAreWeightedByWordsAndSpeedsCountSuccessfulRunsOnly) {
    const BenchmarkAggregates a(fixtureRun());
    EXPECT_EQ(a.runCount, 5);
    EXPECT_EQ(a.failureCount, 1);
    // (1 + 3 + 4 + 12 + 0) errors over (10 + 10 + 0 + 12 + 8) words.
    EXPECT_DOUBLE_EQ(a.weightedWordErrorRate, 20.0 / 40.0);
    // Only the two runs with a product score: 2 errors over 20 words.
    EXPECT_EQ(a.weightedProductWordErrorRate, 2.0 / 20.0);
    // A plain mean over the five runs, not weighted by words; the failed run's 1.0 is part of it.
    EXPECT_DOUBLE_EQ(a.meanCharacterErrorRate, 2.5 / 5.0);
    // Audio 10 + 20 + 5 + 15; wall 4 + 5 + 1 + 4 (processing of the last);
    // processing 2 + 3 + 1 + 4. The failed run's 60 s count nowhere.
    EXPECT_DOUBLE_EQ(a.wallSpeedX, 50.0 / 14.0);
    EXPECT_DOUBLE_EQ(a.modelSpeedX, 50.0 / 10.0);
    EXPECT_FALSE(a.vocabularyTermRecall || a.vocabularyScoredRunCount || a.aliasedRunCount);
}

// The arguments of vocabulary act as recovered terms, missed terms and false fires. Recall is
// recovered / (recovered + missed) and precision recovered / (recovered + false fires); a ratio
// with a zero divisor is absent. With 0, 0, 2 there is thus no recall, but a precision of 0 / 2.
TEST(BenchmarkAggregatesTest, VocabularyAndAliasTotalsAreAbsentUntilARunCarriesThem) {
    auto results = fixtureRun();
    results[0].vocabularyScore = test::vocabulary(0, 0, 2);
    results[3].vocabularyScore = test::vocabulary(0, 0, 0);  // failed runs count too
    results[1].aliased = BenchmarkAliasedResult("x", words(10, 0, 0, 1), std::nullopt);
    const BenchmarkAggregates a(results);
    EXPECT_FALSE(a.vocabularyTermRecall);
    EXPECT_EQ(a.vocabularyTermPrecision, 0.0);
    EXPECT_EQ(a.vocabularyFalseFireCount, 2);
    EXPECT_EQ(a.vocabularyScoredRunCount, 2);
    EXPECT_EQ(a.aliasedRunCount, 1);
    EXPECT_EQ(a.aliasedWeightedWordErrorRate, 0.1);
    // An alias view without a vocabulary score counts as an aliased run but adds nothing to the
    // aliased vocabulary totals.
    EXPECT_FALSE(a.aliasedVocabularyTermRecall || a.aliasedVocabularyTermPrecision ||
                 a.aliasedVocabularyFalseFireCount);

    // The aliased score feeds only the aliased figures: 3 of 4 for both ratios. The plain ones
    // pool the runs' counts before dividing: recovered 1, missed 3, false fires 2, so 1/4 and 1/3.
    results[1].aliased->vocabularyScore = test::vocabulary(3, 1, 1);
    results[2].vocabularyScore = test::vocabulary(1, 3, 0);
    const BenchmarkAggregates b(results);
    EXPECT_EQ(b.vocabularyTermRecall, 1.0 / 4.0);
    EXPECT_EQ(b.vocabularyTermPrecision, 1.0 / 3.0);
    EXPECT_EQ(b.aliasedVocabularyTermRecall, 3.0 / 4.0);
    EXPECT_EQ(b.aliasedVocabularyTermPrecision, 3.0 / 4.0);
    EXPECT_EQ(b.aliasedVocabularyFalseFireCount, 1);
    EXPECT_EQ(base::json::decode<BenchmarkAggregates>(base::json::encode(b)), b);
}

// JSON has no number for infinity or NaN, so one bad measurement could otherwise make the whole
// report impossible to write.
TEST(BenchmarkAggregatesTest, NonFiniteMeasurementsNeverMakeTheAggregatesUnencodable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto results = fixtureRun();
    results.push_back(result(words(1), inf, nan, inf));
    results.back().characterErrorRate = nan;
    // This duration is finite and passes a simple finiteness check, so sums and ratios have to
    // stay finite with it as well.
    results.push_back(result(words(1), std::numeric_limits<double>::max(), 1, std::numeric_limits<double>::max()));
    const BenchmarkAggregates a(results);
    EXPECT_NO_THROW(base::json::encode(a));
    EXPECT_TRUE(std::isfinite(a.wallSpeedX) && std::isfinite(a.modelSpeedX) && std::isfinite(a.meanCharacterErrorRate));
}

// Reading doesn't recompute or cross-check: 9 failures in 3 runs are taken as they stand. A null
// optional reads as absent.
TEST(BenchmarkAggregatesTest, ReadingNeedsTheSixRequiredKeysAndTakesFiguresAsWritten) {
    const std::string stored =
        R"({"runCount":3,"failureCount":9,"weightedWordErrorRate":0.5,"meanCharacterErrorRate":0.25,)"
        R"("wallSpeedX":2,"modelSpeedX":3,"vocabularyTermRecall":null})";
    const auto a = base::json::decode<BenchmarkAggregates>(stored);
    EXPECT_EQ(a.failureCount, 9);
    EXPECT_FALSE(a.vocabularyTermRecall);
    std::string withoutWallSpeed = stored;
    // The 15 characters include the comma after the value, so the text stays valid JSON and the
    // error can only come from the absent key.
    withoutWallSpeed.replace(withoutWallSpeed.find(R"("wallSpeedX":2,)"), 15, "");
    EXPECT_THROW(base::json::decode<BenchmarkAggregates>(withoutWallSpeed), base::json::DecodingError);
}

}  // namespace
}  // namespace vantoril::core
