// The cost estimate of a benchmark run and the cost of one run.

#include "core/benchmarking/benchmark_cost_estimate.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json.h"
#include "core/benchmarking/result_fixture.h"

namespace vantoril::core {
namespace {

using test::kSorted;

// The minute rate is fixed at 0.006 USD, which is 0.0001 per second. Without arguments there are
// no token rates, so runs can only be priced by time.
ModelUsagePricing pricing(std::optional<double> input = std::nullopt, std::optional<double> output = std::nullopt) {
    ModelUsagePricing p;
    p.usdPerAudioMinute = 0.006;
    p.usdPerMillionInputTokens = input;
    p.usdPerMillionOutputTokens = output;
    p.minuteRateIsEstimate = true;
    p.effectiveDate = "2026-07-30";
    p.sourceURL = "https://example.com/pricing";
    return p;
}

// A run counts as successful unless an error is passed. The audio length is the measured duration,
// separate from the seconds a provider may report in usage.
BenchmarkCaseResult run(double audio, std::optional<TranscriptionProviderUsage> usage = std::nullopt,
                        std::optional<std::string> error = std::nullopt) {
    auto r = test::result({}, audio, 1, std::nullopt, std::move(error));
    r.metrics.providerUsage = std::move(usage);
    return r;
}

// The fields not set here, such as the total and the audio tokens, stay absent.
TranscriptionProviderUsage reported(std::optional<double> seconds, std::optional<std::int64_t> input = std::nullopt,
                                    std::optional<std::int64_t> output = std::nullopt) {
    TranscriptionProviderUsage u;
    u.reportedAudioSeconds = seconds;
    u.inputTokens = input;
    u.outputTokens = output;
    return u;
}

// Tokens set the price only when both counts and both rates are known; next come reported seconds,
// then the measured duration. The token row costs 1,000,000 / 1e6 * 2.5 + 10,000 / 1e6 * 10 = 2.6,
// and 90 measured seconds cost 1.5 * 0.006 = 0.009. Zero reported seconds is a real report and
// costs nothing, with no fallback to the 90.
TEST(BenchmarkCostEstimateTest, EachRunIsPricedByTokensReportedSecondsOrMeasuredDuration) {
    const struct {
        const char* name;
        ModelUsagePricing pricing;
        BenchmarkCaseResult result;
        double cost;
        BenchmarkCostBasis basis;
        // Holds just the seconds that set a price, so it is 0 for a token-priced run. A negative
        // duration is kept here although its cost is held at 0.
        double pricedSeconds;
    } cases[] = {
        {"measured duration", pricing(), run(90), 0.009, BenchmarkCostBasis::audioDurationEstimate, 90},
        {"reported seconds", pricing(), run(90, reported(30)), 0.003, BenchmarkCostBasis::providerDuration, 30},
        {"tokens", pricing(2.5, 10), run(90, reported(30, 1'000'000, 10'000)), 2.6, BenchmarkCostBasis::providerTokens,
         0},
        {"tokens without an output rate", pricing(2.5), run(90, reported(30, 1'000'000, 10'000)), 0.003,
         BenchmarkCostBasis::providerDuration, 30},
        {"tokens without reported seconds or output rate", pricing(2.5), run(90, reported(std::nullopt, 5, 5)), 0.009,
         BenchmarkCostBasis::audioDurationEstimate, 90},
        {"zero reported seconds", pricing(), run(90, reported(0)), 0, BenchmarkCostBasis::providerDuration, 0},
        {"negative duration", pricing(), run(-60), 0, BenchmarkCostBasis::audioDurationEstimate, -60},
    };
    for (const auto& c : cases) {
        // The static form takes the pricing as an argument; the member form further down uses the
        // pricing the estimate copied. Both must agree with the total for a single run.
        EXPECT_NEAR(BenchmarkCostEstimate::estimatedCost(c.pricing, c.result), c.cost, 1e-12) << c.name;
        const BenchmarkCostEstimate estimate(c.pricing, {c.result});
        EXPECT_EQ(estimate.costBasis, c.basis) << c.name;
        EXPECT_DOUBLE_EQ(estimate.pricedSuccessfulAudioSeconds, c.pricedSeconds) << c.name;
        EXPECT_NEAR(estimate.estimatedUSD, c.cost, 1e-12) << c.name;
        EXPECT_NEAR(estimate.estimatedCost(c.result), c.cost, 1e-12) << c.name;
    }
}

// The failed run carries usage that would cost 2.6 had it succeeded. It leaves no cost, no token
// sums and no cost basis in the JSON, only the copied pricing and zeros.
TEST(BenchmarkCostEstimateTest, FailedRunsTakeNoPartAndAnEmptyEstimateStillCopiesThePricing) {
    const auto failed = run(90, reported(30, 1'000'000, 10'000), "timeout");
    const BenchmarkCostEstimate estimate(pricing(2.5, 10), {failed});
    EXPECT_EQ(estimate.estimatedCost(failed), 0.0);
    EXPECT_EQ(base::json::encode(estimate, kSorted),
              R"({"estimatedUSD":0,"minuteRateIsEstimate":true,"pricedSuccessfulAudioSeconds":0,)"
              R"("pricingEffectiveDate":"2026-07-30","pricingSourceURL":"https://example.com/pricing",)"
              R"("usdPerAudioMinute":0.006,"usdPerMillionInputTokens":2.5,"usdPerMillionOutputTokens":10})");
}

// The three runs are priced in three ways: by tokens, by 60 measured seconds and by 5 reported
// seconds. The last has input tokens but no output count, so tokens can't price it.
TEST(BenchmarkCostEstimateTest, SumsUsageOverTheRunsThatReportItAndMixesBases) {
    auto withTotal = reported(30, 100, 50);
    withTotal.totalTokens = 150;
    const std::vector<BenchmarkCaseResult> results = {run(90, withTotal), run(60), run(10, reported(5, 7))};
    const BenchmarkCostEstimate estimate(pricing(2.5, 10), results);
    EXPECT_EQ(estimate.costBasis, BenchmarkCostBasis::mixed);
    EXPECT_EQ(estimate.providerReportedAudioSeconds, 35.0);
    // Sums take in usage that didn't set a price: 100 + 7, the 7 coming from the run priced by
    // seconds.
    EXPECT_EQ(estimate.inputTokens, 107);
    EXPECT_EQ(estimate.outputTokens, 50);
    EXPECT_EQ(estimate.totalTokens, 150);
    EXPECT_FALSE(estimate.audioInputTokens);
    // 60 measured plus 5 reported; the token-priced run adds none of its 30.
    EXPECT_DOUBLE_EQ(estimate.pricedSuccessfulAudioSeconds, 65.0);
    // The parts are 0.00025 + 0.0005 + 0.006 + 0.0005, so 0.00725 USD.
    EXPECT_NEAR(estimate.estimatedUSD, 100 / 1e6 * 2.5 + 50 / 1e6 * 10 + 0.006 + 0.0005, 1e-12);
    EXPECT_EQ(base::json::decode<BenchmarkCostEstimate>(base::json::encode(estimate)), estimate);

    // Several runs on one basis keep that basis; only differing ones give "mixed".
    const BenchmarkCostEstimate same(pricing(), {run(1), run(2), run(3)});
    EXPECT_EQ(same.costBasis, BenchmarkCostBasis::audioDurationEstimate);
}

// A token sum that overflows becomes absent, and this doesn't affect the other sums.
TEST(BenchmarkCostEstimateTest, OverflowingTokensAndNonFiniteSecondsStayEncodable) {
    const double inf = std::numeric_limits<double>::infinity();
    const auto big = std::numeric_limits<std::int64_t>::max();
    const std::vector<BenchmarkCaseResult> results = {run(inf), run(std::numeric_limits<double>::quiet_NaN()),
                                                      run(30, reported(inf)), run(10, reported(1, big, 1)),
                                                      run(10, reported(1, 1, 1))};
    const BenchmarkCostEstimate estimate(pricing(), results);
    EXPECT_FALSE(estimate.inputTokens);  // the sum does not fit
    EXPECT_EQ(estimate.outputTokens, 2);
    EXPECT_NO_THROW(base::json::encode(estimate));
    // Only the two runs with one reported second cost anything. The run with infinite reported
    // seconds doesn't fall back to its 30 measured ones, which would add 0.003.
    EXPECT_NEAR(estimate.estimatedUSD, 2 * 0.0001, 1e-12);
}

// A null basis is the same as none, but an unknown word is refused instead of being read as
// absent.
TEST(BenchmarkCostEstimateTest, ReadingRefusesUnknownBasesAndMissingPrices) {
    const std::string required =
        R"("usdPerAudioMinute":1,"pricedSuccessfulAudioSeconds":0,"estimatedUSD":0,"pricingEffectiveDate":"d",)"
        R"("pricingSourceURL":"u")";
    EXPECT_NO_THROW(base::json::decode<BenchmarkCostEstimate>("{" + required + R"(,"costBasis":null})"));
    EXPECT_THROW(base::json::decode<BenchmarkCostEstimate>("{" + required + R"(,"costBasis":"guess"})"),
                 base::json::DecodingError);
    // Has just one of the five required keys.
    EXPECT_THROW(base::json::decode<BenchmarkCostEstimate>(R"({"usdPerAudioMinute":1})"), base::json::DecodingError);
}

}  // namespace
}  // namespace vantoril::core
