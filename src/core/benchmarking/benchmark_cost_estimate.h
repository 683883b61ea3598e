#pragma once
// What a benchmark run of a paid model would have cost: the price used, the
// audio seconds priced by the minute, the estimated total in US dollars, the
// pricing basis of the runs and the usage the provider reported.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/benchmarking/benchmark_case_result.h"
#include "core/models/model_usage_pricing.h"
#include "core/models/raw_enum.h"

namespace vantoril::core {

enum class BenchmarkCostBasis { providerTokens, providerDuration, audioDurationEstimate, mixed };

template <>
struct RawEnum<BenchmarkCostBasis> {
    static constexpr std::string_view typeName = "BenchmarkCostBasis";
    static constexpr std::array<std::string_view, 4> rawValues = {"providerTokens", "providerDuration",
                                                                  "audioDurationEstimate", "mixed"};
};

class BenchmarkCostEstimate {
public:
    // Over the successful results only. Never fails: seconds that are not
    // finite are left out of the priced seconds (they cost nothing), and a
    // token sum that would overflow 64 bits is recorded as absent, so the
    // estimate is always encodable.
    BenchmarkCostEstimate(const ModelUsagePricing& pricing, const std::vector<BenchmarkCaseResult>& results);

    // Cost of one run in US dollars; 0.0 for a failed run.
    static double estimatedCost(const ModelUsagePricing& pricing, const BenchmarkCaseResult& result);
    // The same at this estimate's own rates.
    double estimatedCost(const BenchmarkCaseResult& result) const;

    double usdPerAudioMinute = 0;
    double pricedSuccessfulAudioSeconds = 0;
    double estimatedUSD = 0;
    std::string pricingEffectiveDate;
    std::string pricingSourceURL;
    std::optional<BenchmarkCostBasis> costBasis;
    std::optional<double> providerReportedAudioSeconds;
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> audioInputTokens;
    std::optional<std::int64_t> textInputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<std::int64_t> totalTokens;
    std::optional<double> usdPerMillionInputTokens;
    std::optional<double> usdPerMillionOutputTokens;
    std::optional<bool> minuteRateIsEstimate;

    // Reads the stored figures; recomputes nothing.
    static BenchmarkCostEstimate decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkCostEstimate&, const BenchmarkCostEstimate&) = default;

private:
    BenchmarkCostEstimate() = default;
};

}  // namespace vantoril::core
