/*
 * Assembles, reads and writes the record of a benchmark run. Two paths lead to the same private
 * constructor: a new summary first derives its aggregates and cost estimate from the results,
 * whereas a decoded one hands over the stored values. That constructor only stores what it is
 * given, so keeping derived figures consistent with the results is up to its callers.
 */
#include "core/benchmarking/benchmark_summary.h"

namespace vantoril::core {

// Told apart from the public constructor by taking finished aggregates and an estimate in place of
// a pricing.
BenchmarkSummary::BenchmarkSummary(std::int64_t schemaVersion, base::Date createdAt, std::string gitRevision,
                                   std::string hardware, std::string operatingSystem, SpeechModelID modelID,
                                   std::optional<std::int64_t> modelSizeBytes, std::string ossavinRevision,
                                   std::map<std::string, std::string> settings, std::vector<std::string> warnings,
                                   std::vector<BenchmarkCaseResult> results, BenchmarkAggregates aggregates,
                                   std::optional<BenchmarkCostEstimate> costEstimate)
    : schemaVersion(schemaVersion),
      createdAt(createdAt),
      gitRevision(std::move(gitRevision)),
      hardware(std::move(hardware)),
      operatingSystem(std::move(operatingSystem)),
      modelID(std::move(modelID)),
      modelSizeBytes(modelSizeBytes),
      ossavinRevision(std::move(ossavinRevision)),
      settings(std::move(settings)),
      warnings(std::move(warnings)),
      results(std::move(results)),
      aggregates(std::move(aggregates)),
      costEstimate(std::move(costEstimate)) {}

// The results go in as an empty list at first. The order in which constructor arguments are
// evaluated is unspecified, so moving the vector in the same call could empty it before the
// aggregates and the estimate have read it. Without a pricing the estimate stays absent.
BenchmarkSummary::BenchmarkSummary(std::int64_t schemaVersion, base::Date createdAt, std::string gitRevision,
                                   std::string hardware, std::string operatingSystem, SpeechModelID modelID,
                                   std::optional<std::int64_t> modelSizeBytes, std::string ossavinRevision,
                                   std::map<std::string, std::string> settings, std::vector<std::string> warnings,
                                   const std::optional<ModelUsagePricing>& usagePricing,
                                   std::vector<BenchmarkCaseResult> results)
    : BenchmarkSummary(schemaVersion, createdAt, std::move(gitRevision), std::move(hardware),
                       std::move(operatingSystem), std::move(modelID), modelSizeBytes, std::move(ossavinRevision),
                       std::move(settings), std::move(warnings), {}, BenchmarkAggregates(results),
                       usagePricing ? std::optional(BenchmarkCostEstimate(*usagePricing, results)) : std::nullopt) {
    // Runs after the delegated constructor has finished, when both derived values exist and the
    // vector can be given up. The qualifier is needed because the parameter hides the member of
    // the same name.
    this->results = std::move(results);
}

BenchmarkSummary BenchmarkSummary::decode(const base::json::ObjectReader& r) {
    // These arguments may be evaluated in any order, which works because each read names its own
    // key. Their positions must match the private constructor: several neighbours are strings, so
    // a swap would still compile.
    return BenchmarkSummary(
        r.required<std::int64_t>("schemaVersion"), r.required<base::Date>("createdAt"),
        r.required<std::string>("gitRevision"), r.required<std::string>("hardware"),
        r.required<std::string>("operatingSystem"), r.required<SpeechModelID>("modelID"),
        r.optional<std::int64_t>("modelSizeBytes"), r.required<std::string>("ossavinRevision"),
        r.required<std::map<std::string, std::string>>("settings"), r.required<std::vector<std::string>>("warnings"),
        r.required<std::vector<BenchmarkCaseResult>>("results"), r.required<BenchmarkAggregates>("aggregates"),
        r.optional<BenchmarkCostEstimate>("costEstimate"));
}

// Writes the derived figures next to the results, since decode requires the aggregates and does
// not rebuild them.
void BenchmarkSummary::encode(base::json::ObjectWriter& w) const {
    w.encode("schemaVersion", schemaVersion);
    w.encode("createdAt", createdAt);
    w.encode("gitRevision", gitRevision);
    w.encode("hardware", hardware);
    w.encode("operatingSystem", operatingSystem);
    w.encode("modelID", modelID);
    w.encode("modelSizeBytes", modelSizeBytes);
    w.encode("ossavinRevision", ossavinRevision);
    w.encode("settings", settings);
    w.encode("warnings", warnings);
    w.encode("results", results);
    w.encode("aggregates", aggregates);
    w.encode("costEstimate", costEstimate);
}

}  // namespace vantoril::core
