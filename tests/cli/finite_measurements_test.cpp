// Non-finite measurements are recorded so that a case result stays
// encodable.

#include "cli/runners/finite_measurements.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json.h"
#include "core/benchmarking/benchmark_case_result.h"

namespace vantoril::cli {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Finite and non-finite figures are mixed, so that the test shows both what is replaced and what
// is left as it was.
TEST(FiniteMeasurementsTest, AnEngineReportingNonFiniteFiguresStillGivesAnEncodableResult) {
    core::TranscriptionMetrics raw;
    raw.audioDuration = kInf;
    raw.modelLoadTime = 0.5;
    raw.processingTime = kNaN;
    raw.audioDecodeTime = -kInf;
    raw.firstPartialLatency = 0.25;
    raw.finalizationLatency = kNaN;
    raw.modelConfidence = kNaN;
    raw.providerUsage = core::TranscriptionProviderUsage{};
    raw.providerUsage->reportedAudioSeconds = kInf;
    raw.providerUsage->inputTokens = 12;

    core::BenchmarkCaseResult result;
    result.metrics = raw;
    result.wallTime = kNaN;
    // The raw figures must fail to encode first; otherwise the success below would prove nothing.
    EXPECT_THROW(base::json::encode(result), base::json::EncodingError);

    result.metrics = finiteMetrics(raw);
    result.wallTime = finiteSeconds(kNaN);
    // audioDuration and processingTime become 0, while the other non-finite figures leave the JSON
    // altogether, including the one nested in providerUsage, whose token count stays.
    EXPECT_EQ(base::json::encode(result.metrics, {.sortedKeys = true}),
              R"({"audioDuration":0,"firstPartialLatency":0.25,"modelLoadTime":0.5,"processingTime":0,)"
              R"("providerUsage":{"inputTokens":12}})");
    EXPECT_NO_THROW(base::json::encode(result));
    EXPECT_FALSE(result.wallTime);
    // Only finiteness is tested: a negative number passes through unchanged.
    EXPECT_EQ(finiteSeconds(-1.5), -1.5);
}

}  // namespace
}  // namespace vantoril::cli
