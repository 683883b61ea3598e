// The offline configuration: defaults, derived sample counts, speaker-count
// shortcuts, validation in its fixed order, and the VBx output's counts.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ossavin/diarizer/offline/offline_diarizer_config.h"

namespace ossavin {
namespace {

using Config = OfflineDiarizerConfig;
using Kind = OfflineDiarizationError::Kind;

TEST(OfflineDiarizerConfigTest, DefaultsAndDerivedCounts) {
    const Config config = Config::defaultConfig();
    EXPECT_NO_THROW(config.validate());
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(config.exportSettings.embeddingsPath);

    Config tiny;
    tiny.segmentation.stepRatio = 1e-9;
    EXPECT_EQ(tiny.samplesPerStep(), 1);
    Config huge;
    huge.segmentation.windowDurationSeconds = 1e300;
    EXPECT_EQ(huge.samplesPerWindow(), 0);  // no undefined conversion
}

TEST(OfflineDiarizerConfigTest, SpeakerCountShortcuts) {
    Config config;
    config.clustering.minSpeakers = 2;
    config.clustering.maxSpeakers = 5;
    const Config exact = config.withSpeakers(std::int64_t{3});
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);
    const Config bounded = exact.withSpeakers(2, std::nullopt);
    EXPECT_FALSE(bounded.clustering.numSpeakers);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_FALSE(bounded.clustering.maxSpeakers);
}

TEST(OfflineDiarizerConfigTest, ValidationReportsTheFirstBrokenRule) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        Kind kind;
        std::string text;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"threshold 2", [](Config& c) { c.clustering.threshold = 2; }, Kind::invalidConfiguration, ""},
        {"threshold 0", [](Config& c) { c.clustering.threshold = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold NaN", [nan](Config& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        {"Fb 0", [](Config& c) { c.clustering.warmStartFb = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
        {"threshold before sample rate",
         [](Config& c) {
             c.segmentation.sampleRate = 0;
             c.clustering.threshold = 0;
         },
         Kind::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"sample rate 0", [](Config& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step ratio 1", [](Config& c) { c.segmentation.stepRatio = 1; }, Kind::invalidConfiguration, ""},
        {"step ratio above 1", [](Config& c) { c.segmentation.stepRatio = 1.5; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"window product infinite", [](Config& c) { c.segmentation.windowDurationSeconds = 1e308 * 10; },
         Kind::invalidConfiguration, "Invalid configuration: segmentation window must span"},
        {"window product beyond an integer", [](Config& c) { c.segmentation.windowDurationSeconds = 1e300; },
         Kind::invalidConfiguration, "Invalid configuration: segmentation window must span"},
        {"window under one sample", [](Config& c) { c.segmentation.windowDurationSeconds = 1e-6; },
         Kind::invalidConfiguration, "Invalid configuration: segmentation window must span"},
        {"a step of one sample per 10 s window", [](Config& c) { c.segmentation.stepRatio = 1.0 / 160000; },
         Kind::invalidConfiguration, "Invalid configuration: segmentation step must be at least 1 sample"},
        {"a step truncating to nothing", [](Config& c) { c.segmentation.stepRatio = 1e-9; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation step must be at least 1 sample"},
        {"a hundred windows per instant", [](Config& c) { c.segmentation.stepRatio = 0.01; },
         Kind::invalidConfiguration, ""},
        {"batch 0", [](Config& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](Config& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations 0", [](Config& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance NaN", [nan](Config& c) { c.vbx.convergenceTolerance = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"zero-vote minimum", [](Config& c) { c.zeroVoteReembed.minDurationSeconds = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -1.0"},
        {"onset 1.5", [](Config& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset equal to onset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.5f; },
         Kind::invalidConfiguration, ""},
        {"offset above onset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.6f; },
         Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        c.change(config);
        if (c.text.empty()) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            ADD_FAILURE() << "passed";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(std::string(e.what()).substr(0, c.text.size()), c.text);
        }
    }
}

TEST(VBxOutputTest, ClusterCounts) {
    VBxOutput output;
    output.numClusters = 4;
    EXPECT_EQ(output.activeClusterCount(), 4);
    EXPECT_EQ(output.assignedClusterCount(), 4);
    output.pi = {0.5, 0.0000001, 0.2};
    EXPECT_EQ(output.activeClusterCount(), 2);
    output.gamma = {{0.5, 0.5}, {0.2, 0.8}, {}};
    EXPECT_EQ(output.assignedClusterCount(), 2);
    output.gamma = {{0.5, 0.5}, {0.9, 0.1}};
    EXPECT_EQ(output.assignedClusterCount(), 1);
}

}  // namespace
}  // namespace ossavin
