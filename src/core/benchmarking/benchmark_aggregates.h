#pragma once
// The figures of one benchmark run that readers compare between models: run
// and failure counts, word error rates weighted by reference words, the mean
// character error rate, speed factors, and vocabulary and alias-view totals
// (absent, not zero, when no run carries what they need).

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json/json.h"
#include "core/benchmarking/benchmark_case_result.h"

namespace vantoril::core {

class BenchmarkAggregates {
public:
    // Never fails. Counts are summed with saturation at the 64-bit limits;
    // non-finite seconds or rates of a run are left out of the sums, so the
    // aggregates are always finite and encodable.
    explicit BenchmarkAggregates(const std::vector<BenchmarkCaseResult>& results);

    std::int64_t runCount = 0;
    std::int64_t failureCount = 0;
    double weightedWordErrorRate = 0;
    std::optional<double> weightedProductWordErrorRate;
    double meanCharacterErrorRate = 0;
    double wallSpeedX = 0;
    double modelSpeedX = 0;
    std::optional<double> vocabularyTermRecall;
    std::optional<double> vocabularyTermPrecision;
    std::optional<std::int64_t> vocabularyFalseFireCount;
    std::optional<std::int64_t> vocabularyScoredRunCount;
    std::optional<double> aliasedWeightedWordErrorRate;
    std::optional<double> aliasedVocabularyTermRecall;
    std::optional<double> aliasedVocabularyTermPrecision;
    std::optional<std::int64_t> aliasedVocabularyFalseFireCount;
    std::optional<std::int64_t> aliasedRunCount;

    // Reads the stored figures as they stand; recomputes nothing.
    static BenchmarkAggregates decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkAggregates&, const BenchmarkAggregates&) = default;

private:
    BenchmarkAggregates() = default;
};

}  // namespace vantoril::core
