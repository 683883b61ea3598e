/*
 * Condenses the results of many benchmark runs into one set of comparable figures, and reads and
 * writes that set as JSON. The constructor walks the results once, adding up seconds and character
 * error rates directly and sorting pointers to the scores into groups: plain, product, vocabulary
 * and their aliased counterparts. Two helpers then turn each group into rates from pooled counts.
 * Failed runs still count towards the error rates but are kept out of the speeds. Decoding
 * bypasses all of this and fills the fields from stored values.
 */
#include "core/benchmarking/benchmark_aggregates.h"

#include <limits>

#include "core/benchmarking/finite_sums.h"

namespace vantoril::core {

namespace {

using benchmark_sums::addFinite;
using benchmark_sums::finiteRatio;

// Word counts never come near the limit; saturating keeps a corrupted input
// from wrapping into a negative total.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    // On overflow both operands have the same sign, so looking at one of them is enough to pick
    // the limit.
    if (auto sum = benchmark_sums::checkedAdd(a, b)) return *sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Errors over reference words; 0.0 without reference words.
double weightedRate(const std::vector<const TranscriptScore*>& scores) {
    std::int64_t words = 0;
    std::int64_t errors = 0;
    for (const auto* score : scores) {
        words = saturatingAdd(words, score->referenceWordCount);
        errors = saturatingAdd(errors,
                               saturatingAdd(saturatingAdd(score->substitutions, score->deletions), score->insertions));
    }
    return words >= 1 ? finiteRatio(static_cast<double>(errors), static_cast<double>(words)) : 0.0;
}

// Recall and precision stay absent when their denominator is zero, while the two counts are then
// still meaningful.
struct VocabularyTotals {
    std::int64_t scoreCount = 0;
    std::int64_t falseFires = 0;
    std::optional<double> recall;
    std::optional<double> precision;
};

// Used for both the plain and the aliased scores. No scores at all gives no totals, which lets the
// caller leave the whole group of figures absent.
std::optional<VocabularyTotals> vocabularyTotals(const std::vector<const VocabularyScore*>& scores) {
    if (scores.empty()) return std::nullopt;
    std::int64_t expected = 0;
    std::int64_t recovered = 0;
    VocabularyTotals totals;
    for (const auto* score : scores) {
        expected = saturatingAdd(expected, score->expectedTermCount());
        recovered = saturatingAdd(recovered, score->recoveredTermCount());
        totals.falseFires = saturatingAdd(totals.falseFires, score->falseFireCount());
    }
    totals.scoreCount = static_cast<std::int64_t>(scores.size());
    // The share of expected terms that were found: 8 recovered of 10 expected is 0.8. With nothing
    // expected there is no recall to report.
    if (expected >= 1) totals.recall = static_cast<double>(recovered) / static_cast<double>(expected);
    // Every term that appeared, rightly or wrongly. With 8 recovered and 4 false fires, precision
    // is 8 / 12, about 0.67.
    const std::int64_t fired = saturatingAdd(recovered, totals.falseFires);
    if (fired >= 1) totals.precision = static_cast<double>(recovered) / static_cast<double>(fired);
    return totals;
}

}  // namespace

// The vectors below hold pointers into the results and are used only within this constructor, so
// the scores are not copied. The counters rely on the zero defaults of the members.
BenchmarkAggregates::BenchmarkAggregates(const std::vector<BenchmarkCaseResult>& results) {
    runCount = static_cast<std::int64_t>(results.size());
    std::vector<const TranscriptScore*> scores;
    std::vector<const TranscriptScore*> productScores;
    std::vector<const VocabularyScore*> vocabularyScores;
    std::vector<const TranscriptScore*> aliasedScores;
    std::vector<const VocabularyScore*> aliasedVocabularyScores;
    double characterErrorRates = 0;
    double audioSeconds = 0;
    double wallSeconds = 0;
    double processingSeconds = 0;
    for (const auto& result : results) {
        if (result.failed()) ++failureCount;
        // Added for failed runs too, so a model cannot improve its error rate by failing on hard
        // cases.
        scores.push_back(&result.score);
        if (result.productScore) productScores.push_back(&*result.productScore);
        addFinite(characterErrorRates, result.characterErrorRate);
        // A failed run adds neither audio nor time; counting its audio against a shortened run
        // would distort the speed.
        if (!result.failed()) {
            addFinite(audioSeconds, result.metrics.audioDuration);
            // A run without a measured wall time contributes its processing time instead, so its
            // audio still has a matching duration in the wall speed.
            addFinite(wallSeconds, result.wallTime.value_or(result.metrics.processingTime));
            addFinite(processingSeconds, result.metrics.processingTime);
        }
        if (result.vocabularyScore) vocabularyScores.push_back(&*result.vocabularyScore);
        // The aliased view is optional, and its vocabulary score is optional again within it, so
        // the two groups can differ in size.
        if (result.aliased) {
            aliasedScores.push_back(&result.aliased->score);
            if (result.aliased->vocabularyScore) aliasedVocabularyScores.push_back(&*result.aliased->vocabularyScore);
        }
    }
    weightedWordErrorRate = weightedRate(scores);
    // Absent when no run has a product score, because weightedRate() would return 0.0 for an empty
    // group and that would read as a perfect result.
    if (!productScores.empty()) weightedProductWordErrorRate = weightedRate(productScores);
    // A plain mean over runs, unlike the word rates: each run weighs the same whatever its length.
    // Failed runs are in both the sum and the divisor, so rates of 0.2 and 1.0 give 0.6.
    meanCharacterErrorRate = runCount > 0 ? characterErrorRates / static_cast<double>(runCount) : 0.0;
    // Total audio over total time, not a mean of per-run speeds: 600 seconds of audio in 60
    // seconds gives 10. With no time recorded, for instance when all runs failed, the speed is 0.
    wallSpeedX = wallSeconds > 0 ? finiteRatio(audioSeconds, wallSeconds) : 0.0;
    modelSpeedX = processingSeconds > 0 ? finiteRatio(audioSeconds, processingSeconds) : 0.0;

    if (const auto totals = vocabularyTotals(vocabularyScores)) {
        // Recall and precision can be absent even here, when scores exist but their denominators
        // are zero; the two counts are then set all the same.
        vocabularyTermRecall = totals->recall;
        vocabularyTermPrecision = totals->precision;
        vocabularyFalseFireCount = totals->falseFires;
        vocabularyScoredRunCount = totals->scoreCount;
    }
    if (!aliasedScores.empty()) {
        // Counts runs that have an aliased view, whether or not they carry an aliased vocabulary
        // score.
        aliasedRunCount = static_cast<std::int64_t>(aliasedScores.size());
        aliasedWeightedWordErrorRate = weightedRate(aliasedScores);
    }
    if (const auto totals = vocabularyTotals(aliasedVocabularyScores)) {
        aliasedVocabularyTermRecall = totals->recall;
        aliasedVocabularyTermPrecision = totals->precision;
        aliasedVocabularyFalseFireCount = totals->falseFires;
    }
}

BenchmarkAggregates BenchmarkAggregates::decode(const base::json::ObjectReader& r) {
    // Starts from the private default constructor, as the public one would compute figures from
    // results.
    BenchmarkAggregates a;
    a.runCount = r.required<std::int64_t>("runCount");
    a.failureCount = r.required<std::int64_t>("failureCount");
    a.weightedWordErrorRate = r.required<double>("weightedWordErrorRate");
    // Read as optional because the constructor leaves this figure unset when no run supplies it.
    // The vocabulary and aliased figures below follow the same rule.
    a.weightedProductWordErrorRate = r.optional<double>("weightedProductWordErrorRate");
    a.meanCharacterErrorRate = r.required<double>("meanCharacterErrorRate");
    a.wallSpeedX = r.required<double>("wallSpeedX");
    a.modelSpeedX = r.required<double>("modelSpeedX");
    a.vocabularyTermRecall = r.optional<double>("vocabularyTermRecall");
    a.vocabularyTermPrecision = r.optional<double>("vocabularyTermPrecision");
    a.vocabularyFalseFireCount = r.optional<std::int64_t>("vocabularyFalseFireCount");
    a.vocabularyScoredRunCount = r.optional<std::int64_t>("vocabularyScoredRunCount");
    a.aliasedWeightedWordErrorRate = r.optional<double>("aliasedWeightedWordErrorRate");
    a.aliasedVocabularyTermRecall = r.optional<double>("aliasedVocabularyTermRecall");
    a.aliasedVocabularyTermPrecision = r.optional<double>("aliasedVocabularyTermPrecision");
    a.aliasedVocabularyFalseFireCount = r.optional<std::int64_t>("aliasedVocabularyFalseFireCount");
    a.aliasedRunCount = r.optional<std::int64_t>("aliasedRunCount");
    return a;
}

// The key names must match those in decode(); a new figure has to be added in both places, and as
// an optional one there if older stored data is to stay readable.
void BenchmarkAggregates::encode(base::json::ObjectWriter& w) const {
    w.encode("runCount", runCount);
    w.encode("failureCount", failureCount);
    w.encode("weightedWordErrorRate", weightedWordErrorRate);
    w.encode("weightedProductWordErrorRate", weightedProductWordErrorRate);
    w.encode("meanCharacterErrorRate", meanCharacterErrorRate);
    w.encode("wallSpeedX", wallSpeedX);
    w.encode("modelSpeedX", modelSpeedX);
    w.encode("vocabularyTermRecall", vocabularyTermRecall);
    w.encode("vocabularyTermPrecision", vocabularyTermPrecision);
    w.encode("vocabularyFalseFireCount", vocabularyFalseFireCount);
    w.encode("vocabularyScoredRunCount", vocabularyScoredRunCount);
    w.encode("aliasedWeightedWordErrorRate", aliasedWeightedWordErrorRate);
    w.encode("aliasedVocabularyTermRecall", aliasedVocabularyTermRecall);
    w.encode("aliasedVocabularyTermPrecision", aliasedVocabularyTermPrecision);
    w.encode("aliasedVocabularyFalseFireCount", aliasedVocabularyFalseFireCount);
    w.encode("aliasedRunCount", aliasedRunCount);
}

}  // namespace vantoril::core
