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
    // 10 s at 16000 samples per second. The step below is a fifth of that window, 32000 samples or
    // 2 s.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(config.exportSettings.embeddingsPath);

    Config tiny;
    tiny.segmentation.stepRatio = 1e-9;
    // 160000 * 1e-9 is far below one sample and would truncate to 0. The count is raised to 1 so
    // that a loop over windows still advances, although validate() refuses such a ratio.
    EXPECT_EQ(tiny.samplesPerStep(), 1);
    Config huge;
    huge.segmentation.windowDurationSeconds = 1e300;
    // 1e300 s times 16000 is finite as a double but beyond any integer type, and C++ leaves that
    // conversion undefined. The count becomes 0 instead.
    EXPECT_EQ(huge.samplesPerWindow(), 0);  // no undefined conversion
}

TEST(OfflineDiarizerConfigTest, SpeakerCountShortcuts) {
    Config config;
    config.clustering.minSpeakers = 2;
    config.clustering.maxSpeakers = 5;
    // Asking for an exact count drops both bounds, so the two ways of limiting speakers cannot
    // contradict each other.
    const Config exact = config.withSpeakers(std::int64_t{3});
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);
    // The form with two arguments sets the bounds and drops the exact count. It is called on a
    // const object, so it returns a changed copy and leaves its source alone.
    const Config bounded = exact.withSpeakers(2, std::nullopt);
    EXPECT_FALSE(bounded.clustering.numSpeakers);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_FALSE(bounded.clustering.maxSpeakers);
}

// Every flat setting lands in its own nested field, and each view reads and
// writes that field: distinct values show a crossed wire.
TEST(OfflineDiarizerConfigTest, FlatSettingsAndViewsReachTheirNestedFields) {
    // Where the default is known from the tests above, the value here differs from it, such as
    // 0.71 against 0.6. A setting that is not passed on therefore shows up as well as one passed
    // to the wrong field.
    Config::FlatSettings flat;
    flat.clusteringThreshold = 0.71;
    flat.Fa = 0.02;
    flat.Fb = 0.03;
    flat.windowDuration = 5;
    flat.sampleRate = 8000;
    flat.segmentationStepRatio = 0.25;
    flat.embeddingBatchSize = 7;
    flat.embeddingExcludeOverlap = false;
    flat.embeddingSkipStrategy = Config::MaskSimilarity{0.9f};
    // The two minimum durations go to different groups: the segment one to embedding, the gap one
    // to postProcessing.
    flat.minSegmentDuration = 0.4;
    flat.minGapDuration = 0.15;
    flat.exclusiveSegments = false;
    flat.speechOnsetThreshold = 0.6f;
    flat.speechOffsetThreshold = 0.45f;
    flat.segmentationMinDurationOn = 0.05;
    flat.segmentationMinDurationOff = 0.06;
    flat.maxVBxIterations = 9;
    flat.convergenceTolerance = 0.002;
    flat.embeddingExportPath = "out.json";
    Config config = Config::flat(flat);
    EXPECT_EQ(config.clustering.threshold, 0.71);
    // The flat Fa and Fb become the warm-start values under clustering, not settings of the vbx
    // group.
    EXPECT_EQ(config.clustering.warmStartFa, 0.02);
    EXPECT_EQ(config.clustering.warmStartFb, 0.03);
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 5);
    EXPECT_EQ(config.segmentation.sampleRate, 8000);
    EXPECT_EQ(config.segmentation.stepRatio, 0.25);
    EXPECT_EQ(config.embedding.batchSize, 7);
    EXPECT_FALSE(config.embedding.excludeOverlap);
    // The strategy is compared with its parameter, so losing the 0.9 would fail as much as
    // choosing another strategy.
    EXPECT_EQ(config.embedding.skipStrategy, Config::EmbeddingSkipStrategy(Config::MaskSimilarity{0.9f}));
    EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 0.4);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.15);
    EXPECT_FALSE(config.postProcessing.exclusiveSegments);
    EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
    EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.45f);
    EXPECT_EQ(config.segmentation.minDurationOn, 0.05);
    EXPECT_EQ(config.segmentation.minDurationOff, 0.06);
    EXPECT_EQ(config.vbx.maxIterations, 9);
    EXPECT_EQ(config.vbx.convergenceTolerance, 0.002);
    EXPECT_EQ(config.exportSettings.embeddingsPath, "out.json");
    // What the flat form does not name keeps its default.
    EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers || config.clustering.maxSpeakers);
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    // Derived from the values just set, 5 s * 8000, and the step is a quarter of it. Nothing is
    // cached from the default window and rate.
    EXPECT_EQ(config.samplesPerWindow(), 40000);
    EXPECT_EQ(config.samplesPerStep(), 10000);
    // The flat defaults are the presets.
    const Config plain = Config::flat({});
    EXPECT_EQ(plain.samplesPerWindow(), 160000);
    EXPECT_EQ(plain.clusteringThreshold(), 0.6);
    EXPECT_TRUE(plain.exclusiveSegments());
    EXPECT_FALSE(plain.embeddingExportPath());

    // Views write through to the nested fields.
    config.clusteringThreshold() = 1.5;
    // A view on a non-const configuration returns a reference to the nested field, which is why it
    // can be assigned to.
    config.Fb() = 0.9;
    config.sampleRate() = 16000;
    config.minGapDuration() = 0.3;
    // The view refers to the optional itself, so resetting it clears the nested path and turns the
    // export off.
    config.embeddingExportPath().reset();
    EXPECT_EQ(config.clustering.threshold, 1.5);
    EXPECT_EQ(config.clustering.warmStartFb, 0.9);
    // Fa still has its earlier value after Fb was written, which shows that the two views do not
    // share a field.
    EXPECT_EQ(config.clustering.warmStartFa, 0.02);
    EXPECT_EQ(config.segmentation.sampleRate, 16000);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.3);
    EXPECT_FALSE(config.exportSettings.embeddingsPath);
    // Reading through a const reference makes sure the views can also be used on a configuration
    // that must not change.
    const Config& reading = config;
    EXPECT_EQ(reading.windowDuration(), 5);
    EXPECT_EQ(reading.speechOffsetThreshold(), 0.45f);
    EXPECT_EQ(reading.maxVBxIterations(), 9);
}

// Each case starts from a valid default configuration and breaks one rule, apart from the case
// that breaks two to fix their order. Cases with an empty text sit on the edge of a permitted
// range, such as a threshold of exactly 2 or a step ratio of exactly 1.
TEST(OfflineDiarizerConfigTest, ValidationReportsTheFirstBrokenRule) {
    const double nan = std::nan("");
    // The text is the start of the expected message, so a case may leave out a longer tail. For a
    // case that passes, the kind is not looked at.
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        Kind kind;
        std::string text;  // empty: passes
    };
    // NaN compares false with everything, so a rule that looks for values out of range would let
    // it through; the rules have to test for what they accept. The window cases cover both ends:
    // 1e308 * 10 overflows to infinity, 1e300 is finite but too large for an integer, and 1e-6 s
    // is 0.016 samples. A ratio of 1 / 160000 is refused like one that truncates to nothing, while
    // 0.01, a step of 1600 samples, passes.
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
             // Both rules are broken at once, and the message about the threshold must win. Moving
             // the sample rate check ahead of it would change the error that callers see.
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
        // A new configuration per case, so that one case's change cannot cause the error of the
        // next.
        Config config;
        c.change(config);
        if (c.text.empty()) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            // ADD_FAILURE records the problem and lets the loop go on, so one missing error does
            // not hide the results of the cases after it.
            ADD_FAILURE() << "passed";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // Compares as many characters as the expected text has, so the rest of a longer
            // message may change freely.
            EXPECT_EQ(std::string(e.what()).substr(0, c.text.size()), c.text);
        }
    }
}

TEST(VBxOutputTest, ClusterCounts) {
    VBxOutput output;
    output.numClusters = 4;
    // With neither pi nor gamma filled in there is nothing to count, and both methods fall back to
    // numClusters.
    EXPECT_EQ(output.activeClusterCount(), 4);
    EXPECT_EQ(output.assignedClusterCount(), 4);
    output.pi = {0.5, 0.0000001, 0.2};
    // A weight of 1e-7 is too small to count as active, which leaves the clusters weighted 0.5 and
    // 0.2.
    EXPECT_EQ(output.activeClusterCount(), 2);
    output.gamma = {{0.5, 0.5}, {0.2, 0.8}, {}};
    // A row belongs to its largest value, and a tie goes to the lower index: the first row counts
    // for cluster 0, the second for cluster 1. The empty row belongs to no cluster.
    EXPECT_EQ(output.assignedClusterCount(), 2);
    output.gamma = {{0.5, 0.5}, {0.9, 0.1}};
    // Both rows pick cluster 0, the first one by the tie rule. Were ties to go to the higher
    // index, the count would be 2.
    EXPECT_EQ(output.assignedClusterCount(), 1);
}

}  // namespace
}  // namespace ossavin
