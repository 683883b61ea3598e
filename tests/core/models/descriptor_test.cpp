/*
 * Checks the value types that describe speech models: the strings behind their labels, the
 * clean-up done by the companion asset constructor, the cost estimate and descriptor equality.
 * Each test builds its own values and shares only a small licence helper, so the tests don't
 * depend on run order. The cost test walks a table of pricing, duration and usage, while the
 * others assert directly on one or two objects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/models/companion_asset_descriptor.h"
#include "core/models/model_labels.h"
#include "core/models/model_usage_pricing.h"
#include "core/models/record_hashing.h"
#include "core/models/speech_model_descriptor.h"

namespace vantoril::core {
namespace {

ModelLicenseRecord someLicense() { return {"MIT", "https://example.com/license", "notice", true}; }

TEST(ModelLabels, RawValuesEqualCaseNames) {
    EXPECT_EQ(fromString<ModelLocation>("local"), ModelLocation::local);
    // Matching is case-sensitive, and a miss gives an empty optional instead of some default case.
    EXPECT_EQ(fromString<ModelLocation>("Local"), std::nullopt);
    EXPECT_EQ(fromString<ModelMaturity>("specialized"), ModelMaturity::specialized);
    EXPECT_EQ(fromString<ModelIntegrationStatus>("researchOnly"), ModelIntegrationStatus::researchOnly);
    EXPECT_EQ(fromString<ModelIntegrationStatus>("research-only"), std::nullopt);
    const auto capabilities = allCases<ModelCapability>();
    // Position matters: entry i is compared with the i-th declared case, so a new or moved
    // capability has to be added or moved at the same place here.
    const char* expected[] = {"batch",         "streaming",   "multilingual",   "languageDetection",
                              "codeSwitching", "diarization", "wordTimestamps", "customVocabulary",
                              "offline"};
    // This is an ASSERT because the loop indexes both lists with the same i; with unequal sizes it
    // could read past the end of the array.
    ASSERT_EQ(capabilities.size(), std::size(expected));
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        EXPECT_EQ(toString(capabilities[i]), expected[i]);
        EXPECT_EQ(fromString<ModelCapability>(expected[i]), capabilities[i]);
    }
}

TEST(CompanionAssetDescriptor, ConstructorKeepsDistinctSortedPathsAndFloorsTheSize) {
    // The repeated path and the negative size are deliberate. The constructor drops the second
    // "vocab.json", puts "AudioEncoder.mlmodelc" first because an uppercase A sorts before a
    // lowercase v, and raises -5 to 0.
    CompanionAssetDescriptor companion("local.c", "C", "P", "S", "owner/repo", std::string(40, 'a'),
                                       {"vocab.json", "AudioEncoder.mlmodelc", "vocab.json"}, -5, someLicense());
    EXPECT_EQ(companion.requiredPaths, (std::vector<std::string>{"AudioEncoder.mlmodelc", "vocab.json"}));
    EXPECT_EQ(companion.selection(), "AudioEncoder.mlmodelc,vocab.json");
    EXPECT_EQ(companion.approximateDownloadBytes, 0);

    // With no paths the selection is an empty string, and 7 shows that the floor leaves positive
    // sizes alone.
    CompanionAssetDescriptor empty("local.e", "E", "P", "S", "o/r", "", {}, 7, someLicense());
    EXPECT_EQ(empty.selection(), "");
    EXPECT_EQ(empty.approximateDownloadBytes, 7);
}

TEST(ModelUsagePricing, EstimatedCost) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ModelUsagePricing minuteOnly{0.006, std::nullopt, std::nullopt, std::nullopt, "2026-07-30", "https://x"};
    const ModelUsagePricing tokens{0.006, 2.5, 10.0, true, "2026-07-30", "https://x"};
    const ModelUsagePricing inputPriceOnly{0.006, 2.5, std::nullopt, true, "2026-07-30", "https://x"};

    TranscriptionProviderUsage reported;
    reported.reportedAudioSeconds = 120;
    TranscriptionProviderUsage both;
    both.inputTokens = 1'000'000;
    both.outputTokens = 100'000;
    TranscriptionProviderUsage inputOnly;
    inputOnly.inputTokens = 1'000'000;
    TranscriptionProviderUsage empty;

    struct Row {
        const char* name;
        // A reference, so the pricing objects above must outlive the table.
        const ModelUsagePricing& pricing;
        double duration;
        std::optional<TranscriptionProviderUsage> usage;
        double expected;
    };
    // Minute pricing gives 90 s / 60 * 0.006 = 0.009, and 120 reported seconds give 0.012. Token
    // pricing is per million: 1,000,000 input tokens at 2.5 plus 100,000 output tokens at 10 make
    // 2.5 + 1.0 = 3.5. It needs both prices and both counts; if one is lacking, the minute rate
    // applies. Zero, negative and non-finite durations cost 0.
    const Row rows[] = {
        {"minute rate", minuteOnly, 90, std::nullopt, 0.009},
        {"reported seconds win", minuteOnly, 90, reported, 0.012},
        {"tokens whatever the duration", tokens, 90, both, 3.5},
        {"tokens with zero duration", tokens, 0, both, 3.5},
        {"no output price falls back", inputPriceOnly, 90, both, 0.009},
        {"no output tokens falls back", tokens, 90, inputOnly, 0.009},
        {"empty usage uses duration", tokens, 90, empty, 0.009},
        {"zero duration", minuteOnly, 0, std::nullopt, 0},
        {"negative duration", minuteOnly, -10, std::nullopt, 0},
        {"nan duration", minuteOnly, nan, std::nullopt, 0},
        {"infinite duration", minuteOnly, inf, std::nullopt, 0},
    };
    for (const Row& row : rows) {
        const double cost = row.pricing.estimatedCost(row.duration, row.usage);
        EXPECT_TRUE(std::isfinite(cost)) << row.name;
        EXPECT_NEAR(cost, row.expected, 1e-12) << row.name;
    }
}

TEST(SpeechModelDescriptor, SetsCompareAsSets) {
    SpeechModelDescriptor a;
    a.id = "local.a";
    a.capabilities = {ModelCapability::offline, ModelCapability::batch};
    SpeechModelDescriptor b = a;
    // The other order and the repeated batch vanish in the set, so a and b hold the same two
    // capabilities.
    b.capabilities = {ModelCapability::batch, ModelCapability::offline, ModelCapability::batch};
    EXPECT_EQ(a, b);
    // Equal descriptors must hash alike, or unordered containers would keep both.
    EXPECT_EQ(std::hash<SpeechModelDescriptor>{}(a), std::hash<SpeechModelDescriptor>{}(b));
    b.measuredWER = 0.1;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vantoril::core
