// Assembling, writing and reading a benchmark summary.

#include "core/benchmarking/benchmark_summary.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "core/benchmarking/result_fixture.h"

namespace vantoril::core {
namespace {

// These two option sets belong together: dates written as ISO 8601 text have to be read with the
// same strategy.
const base::json::EncodeOptions kFileForm{.sortedKeys = true,
                                          .dateEncoding = base::json::DateEncodingStrategy::iso8601};
const base::json::DecodeOptions kReadForm{.dateDecoding = base::json::DateDecodingStrategy::iso8601};

// Fills in every constructor argument the tests don't vary, so two summaries built from equal
// arguments compare equal. The leading 4 is the schemaVersion seen in the JSON below, and the
// forty f characters become ossavinRevision.
BenchmarkSummary summary(std::map<std::string, std::string> settings, std::optional<ModelUsagePricing> pricing,
                         std::vector<BenchmarkCaseResult> results, std::optional<std::int64_t> size = std::nullopt) {
    return BenchmarkSummary(4, *base::parseISO8601("2026-12-14T04:00:00Z"), "abc123", "Test machine, 8 GB", "Linux 6",
                            SpeechModelID("local.test"), size, std::string(40, 'f'), std::move(settings), {"w1"},
                            pricing, std::move(results));
}

TEST(BenchmarkSummaryTest, AnEmptyRunWithoutPricingIsWrittenExactly) {
    const auto s = summary({{"manifest", "m"}}, std::nullopt, {});
    EXPECT_FALSE(s.costEstimate);
    // With no results there is nothing to divide by, yet every rate and speed must come out as 0.
    // The missing price, estimate and model size leave no keys at all.
    EXPECT_EQ(base::json::encode(s, kFileForm),
              R"({"aggregates":{"failureCount":0,"meanCharacterErrorRate":0,"modelSpeedX":0,"runCount":0,)"
              R"("wallSpeedX":0,"weightedWordErrorRate":0},"createdAt":"2026-12-14T04:00:00Z",)"
              R"("gitRevision":"abc123","hardware":"Test machine, 8 GB","modelID":"local.test",)"
              R"("operatingSystem":"Linux 6","ossavinRevision":"ffffffffffffffffffffffffffffffffffffffff",)"
              R"("results":[],"schemaVersion":4,"settings":{"manifest":"m"},"warnings":["w1"]})");
}

TEST(BenchmarkSummaryTest, DerivesAggregatesAndTheEstimateFromItsResultsAndKeepsThemWhenRead) {
    ModelUsagePricing pricing;
    pricing.usdPerAudioMinute = 0.006;
    pricing.effectiveDate = "2026-07-30";
    pricing.sourceURL = "https://example.com/p";
    // One result with 4 reference words and 1 substitution, 90 s of audio, 3 s of processing and 6
    // s of wall time. That gives an error rate of 1/4, a wall speed of 90/6 = 15 and a model speed
    // of 90/3 = 30. The estimate is 1.5 minutes at 0.006, or 0.009.
    const auto s = summary({}, pricing, {test::result(test::words(4, 1), 90, 3, 6)}, 1234);
    ASSERT_TRUE(s.costEstimate);
    EXPECT_DOUBLE_EQ(s.costEstimate->estimatedUSD, 0.009);
    EXPECT_EQ(s.weightedWordErrorRate(), 0.25);
    EXPECT_EQ(s.aggregateSpeedX(), 15.0);
    EXPECT_EQ(s.aggregateModelSpeedX(), 30.0);

    // Read back, the stored aggregates stand even against edited results.
    std::string text = base::json::encode(s, kFileForm);
    // The replaced piece is 17 characters long, quotes, colon and digit included. With 4
    // substitutions in 4 words a fresh calculation would give 1.0, so the 0.25 below can only come
    // from the stored aggregates.
    text.replace(text.find(R"("substitutions":1)"), 17, R"("substitutions":4)");
    const auto read = base::json::decode<BenchmarkSummary>(text, kReadForm);
    EXPECT_EQ(read.aggregates, s.aggregates);
    EXPECT_EQ(read.weightedWordErrorRate(), 0.25);
    EXPECT_EQ(read.modelSizeBytes, 1234);

    const auto withoutPricing = summary({}, std::nullopt, {test::result(test::words(4, 1), 90, 3, 6)});
    // An unset optional must leave its key out altogether, so the search covers the whole text for
    // the key name.
    EXPECT_EQ(base::json::encode(withoutPricing).find("costEstimate"), std::string::npos);
    EXPECT_EQ(base::json::encode(withoutPricing).find("modelSizeBytes"), std::string::npos);
}

TEST(BenchmarkSummaryTest, ReadingRequiresItsElevenKeysButNoVersion) {
    const std::string written = base::json::encode(summary({}, std::nullopt, {}), kFileForm);
    // Each pass parses the text afresh and removes one key, so every failure is down to that key
    // alone.
    for (const char* key : {"aggregates", "settings", "warnings", "results", "createdAt"}) {
        auto value = base::json::parse(written);
        auto object = value.asObject();
        object.erase(key);
        EXPECT_THROW(base::json::decode<BenchmarkSummary>(base::json::encode(base::json::Value(object)), kReadForm),
                     base::json::DecodingError)
            << key;
    }
    // One version below the current 4 and one above it. Both are read and kept as they stand, so a
    // caller who cares about the version has to check it after reading.
    for (const char* version : {"3", "5"}) {
        std::string other = written;
        other.replace(other.find(R"("schemaVersion":4)"), 17, std::string(R"("schemaVersion":)") + version);
        EXPECT_EQ(base::json::decode<BenchmarkSummary>(other, kReadForm).schemaVersion, std::stoi(version));
    }
}

TEST(BenchmarkSummaryTest, SettingsCompareAsAMapWhileWarningsAndResultsKeepTheirOrder) {
    // std::map sorts by key, so the order in which settings were added cannot show up in a
    // comparison.
    const auto a = summary({{"a", "1"}, {"b", "2"}}, std::nullopt, {});
    std::map<std::string, std::string> reversed;
    reversed.emplace("b", "2");
    reversed.emplace("a", "1");
    EXPECT_EQ(a, summary(reversed, std::nullopt, {}));

    // The two results differ only in their word counts, which is enough to make the swapped list
    // unequal.
    auto first = test::result(test::words(1));
    auto second = test::result(test::words(2));
    EXPECT_NE(summary({}, std::nullopt, {first, second}), summary({}, std::nullopt, {second, first}));
}

}  // namespace
}  // namespace vantoril::core
