#pragma once
// The artifact of one benchmark run ("summary.json"): the model, machine and
// source revision, the run's settings and warnings, every per-run result,
// and the aggregates and cost estimate derived from them when assembled.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/value/date.h"
#include "core/benchmarking/benchmark_aggregates.h"
#include "core/benchmarking/benchmark_case_result.h"
#include "core/benchmarking/benchmark_cost_estimate.h"
#include "core/models/model_usage_pricing.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {

class BenchmarkSummary {
public:
    // Stores the given fields unvalidated; derives the aggregates from the
    // results and, with a pricing, the cost estimate. Never fails.
    BenchmarkSummary(std::int64_t schemaVersion, base::Date createdAt, std::string gitRevision, std::string hardware,
                     std::string operatingSystem, SpeechModelID modelID, std::optional<std::int64_t> modelSizeBytes,
                     std::string ossavinRevision, std::map<std::string, std::string> settings,
                     std::vector<std::string> warnings, const std::optional<ModelUsagePricing>& usagePricing,
                     std::vector<BenchmarkCaseResult> results);

    std::int64_t schemaVersion = 0;
    base::Date createdAt;
    std::string gitRevision;
    std::string hardware;
    std::string operatingSystem;
    SpeechModelID modelID;
    std::optional<std::int64_t> modelSizeBytes;
    std::string ossavinRevision;
    std::map<std::string, std::string> settings;
    std::vector<std::string> warnings;
    std::vector<BenchmarkCaseResult> results;
    BenchmarkAggregates aggregates;
    std::optional<BenchmarkCostEstimate> costEstimate;

    double weightedWordErrorRate() const noexcept { return aggregates.weightedWordErrorRate; }
    std::optional<double> weightedProductWordErrorRate() const noexcept {
        return aggregates.weightedProductWordErrorRate;
    }
    double aggregateSpeedX() const noexcept { return aggregates.wallSpeedX; }
    double aggregateModelSpeedX() const noexcept { return aggregates.modelSpeedX; }
    double meanCharacterErrorRate() const noexcept { return aggregates.meanCharacterErrorRate; }

    // Reads the stored aggregates and estimate as written (never recomputed
    // from the results); any schema version is accepted.
    static BenchmarkSummary decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkSummary&, const BenchmarkSummary&) = default;

private:
    BenchmarkSummary(std::int64_t schemaVersion, base::Date createdAt, std::string gitRevision, std::string hardware,
                     std::string operatingSystem, SpeechModelID modelID, std::optional<std::int64_t> modelSizeBytes,
                     std::string ossavinRevision, std::map<std::string, std::string> settings,
                     std::vector<std::string> warnings, std::vector<BenchmarkCaseResult> results,
                     BenchmarkAggregates aggregates, std::optional<BenchmarkCostEstimate> costEstimate);
};

}  // namespace vantoril::core
