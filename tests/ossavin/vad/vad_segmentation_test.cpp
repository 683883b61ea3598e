// Speech segmentation and streaming events over scripted probabilities, one
// per 4096-sample chunk, and the checks of the segmentation configuration.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ossavin/vad/vad_error.h"
#include "ossavin/vad/vad_segmentation.h"

namespace ossavin {
namespace {

// Scripted probabilities stand in for the model, so each expected sample position can be worked
// out by hand from chunk numbers of 4096 samples. speechSampleRanges turns a whole list into
// ranges, speechSegments gives the same in seconds, and advanceSpeechStream takes one probability
// at a time with its state passed back in. All three work from a VadThresholds pair and a
// VadSegmentationConfig, whose checks run when it is built. Most tests use this detector
// threshold.
constexpr float kThreshold = 0.85f;

std::vector<float> repeated(std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> p;
    for (const auto& [count, value] : runs) p.insert(p.end(), static_cast<std::size_t>(count), value);
    return p;
}

struct RangeCase {
    std::string name;
    std::vector<float> probabilities;
    VadSegmentationSettings settings;
    std::vector<VadSampleRange> expected;
    // A length that is not a multiple of 4096 sets how many samples of the last chunk are real.
    std::int64_t length = -1;  // -1: one chunk per probability
};

VadSegmentationSettings withSilenceAndPadding(double minSilence, double padding) {
    VadSegmentationSettings s;
    s.minSilenceDuration = minSilence;
    s.speechPadding = padding;
    return s;
}

VadSegmentationSettings recentCandidate() {
    VadSegmentationSettings s;
    s.useMaxPossibleSilenceAtMaxSpeech = false;
    return s;
}

// Speech starts at or above 0.85 and a silence starts only below about 0.7, so 0.75 keeps a region
// open. Rounding puts the derived limit just above 0.7f, which is why 0.7 counts as silence. In
// the first case silence begins at 8192 and chunk 5 starts at 20480, which is 12288 later and past
// the minimum of 12000, so the region ends at 8192 + 1600 = 9792. With only two silent chunks the
// minimum is not reached and the region runs to the end.
TEST(VadSegmentationTest, RangesFollowHysteresisMinimumsSplitsAndPadding) {
    // Padding of 4800 on both sides does not fit into a gap of 4096, so the regions meet at 12288
    // + 2048 = 14336; padding of 1600 fits and leaves 13888 to 14784 free. For long speech, chunk
    // 53 at 217088 is the first past the limit of 216704, so the cut lies there and padding makes
    // it 218688. With a silence at chunk 20 (81920) the split moves back to it, giving 83520;
    // choosing the longer one at chunk 10 gives 40960 + 1600 = 42560.
    const std::vector<RangeCase> cases = {
        {"silence after speech ends the region", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}, {{0, 9792}}},
        {"two regions padded apart",
         {0.0f, 0.9f, 0.9f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.9f},
         {},
         {{2496, 13888}, {31168, 36864}}},
        {"close regions meet half-way",
         {0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f},
         withSilenceAndPadding(0, 0.3),
         {{0, 14336}, {14336, 28672}}},
        {"regions a padding apart keep their own",
         {0.9f, 0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f},
         withSilenceAndPadding(0, 0.1),
         {{0, 13888}, {14784, 28672}}},
        {"a speech start in the last chunk counts when long enough", {0.1f, 0.1f, 0.9f}, {}, {{6592, 10592}}, 10592},
        {"a speech start in the last chunk too short is dropped", {0.1f, 0.1f, 0.9f}, {}, {}, 8192 + 2399},
        {"a short final silence runs to the end", {0.9f, 0.9f, 0.1f, 0.1f}, {}, {{0, 16384}}},
        {"equal to the threshold is speech", {0.85f, 0.85f}, {}, {{0, 8192}}},
        {"between the thresholds is not silence", repeated({{2, 0.9f}, {4, 0.75f}}), {}, {{0, 24576}}},
        {"0.7 lies below the silence threshold", repeated({{2, 0.9f}, {4, 0.7f}}), {}, {{0, 9792}}},
        {"continuous speech is cut at the maximum", repeated({{60, 0.9f}}), {}, {{0, 218688}, {219584, 245760}}},
        {"a qualifying silence is preferred for the split",
         repeated({{10, 0.9f}, {2, 0.5f}, {8, 0.9f}, {1, 0.1f}, {40, 0.9f}}),
         {},
         {{0, 83520}, {84416, 249856}}},
        {"without a qualifying silence the longest is taken",
         repeated({{10, 0.9f}, {2, 0.5f}, {8, 0.9f}, {1, 0.6f}, {40, 0.9f}}),
         {},
         {{0, 42560}, {47552, 249856}}},
        {"or the most recent one when asked",
         repeated({{10, 0.9f}, {2, 0.5f}, {8, 0.9f}, {1, 0.6f}, {40, 0.9f}}),
         recentCandidate(),
         {{0, 83520}, {84416, 249856}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VadSegmentationConfig config(c.settings);
        // The explicit lengths probe the minimum of 2400 samples: speech from 8192 to 10592 is
        // just long enough, and one sample less drops it.
        const std::int64_t length = c.length >= 0 ? c.length : static_cast<std::int64_t>(c.probabilities.size()) * 4096;
        EXPECT_EQ(speechSampleRanges(c.probabilities, length, VadThresholds::make(kThreshold, config), config),
                  c.expected);
    }
}

TEST(VadSegmentationTest, SegmentsAreInSecondsAndEmptyWithoutAudio) {
    const VadSegmentationConfig config;
    const auto thresholds = VadThresholds::make(kThreshold, config);
    const std::vector<float> p = {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f};
    const auto segments = speechSegments(p, 24576, thresholds, config);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_DOUBLE_EQ(segments[0].startTime, 0.0);
    // 9792 samples at 16 kHz are 0.612 s.
    EXPECT_DOUBLE_EQ(segments[0].endTime, 0.612);
    EXPECT_EQ(segments[0].sampleCount(16000), 9792);
    EXPECT_TRUE(speechSegments({}, 24576, thresholds, config).empty());
    EXPECT_TRUE(speechSegments(p, 0, thresholds, config).empty());
}

TEST(VadSegmentationTest, ThresholdsComeFromTheDetectorOrTheExplicitSilenceThreshold) {
    const VadThresholds derived = VadThresholds::make(kThreshold, VadSegmentationConfig());
    EXPECT_FLOAT_EQ(derived.speech, 0.85f);
    // Without an explicit silence threshold, the silence limit lies 0.15 below the detector's own.
    EXPECT_FLOAT_EQ(derived.silence, 0.85f - 0.15f);
    VadSegmentationSettings explicitNegative;
    // An explicit silence threshold reverses the derivation: speech becomes 0.9 + 0.15, held at
    // 1.0, and the detector's 0.85 is not used.
    explicitNegative.negativeThreshold = 0.9f;
    const VadThresholds fromNegative = VadThresholds::make(kThreshold, VadSegmentationConfig(explicitNegative));
    EXPECT_FLOAT_EQ(fromNegative.silence, 0.9f);
    EXPECT_FLOAT_EQ(fromNegative.speech, 1.0f);
    // 0.1 - 0.15 would be negative, which no probability could fall below, so the result is held
    // at 0.01.
    EXPECT_FLOAT_EQ(VadSegmentationConfig().effectiveNegativeThreshold(0.1f), 0.01f);
}

TEST(VadSegmentationTest, SampleCountsOfTheDefaults) {
    const VadSegmentationConfig config;
    EXPECT_EQ(config.minSpeechSamples(), 2400);
    EXPECT_EQ(config.minSilenceSamples(), 12000);
    EXPECT_EQ(config.paddingSamples(), 1600);
    EXPECT_EQ(config.minSilenceAtMaxSpeechSamples(), 1568);
    // This equals 224000 samples, or 14 s, less one chunk of 4096 and two paddings of 1600, so a
    // padded region stays within that length.
    EXPECT_EQ(config.maxSpeechSamples(), 216704);
    VadSegmentationSettings unlimited;
    // Infinity is the one non-finite duration accepted, and it means no limit. 100 chunks then
    // stay in one range, though the default would cut them at chunk 53.
    unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
    const VadSegmentationConfig noLimit(unlimited);
    EXPECT_FALSE(noLimit.maxSpeechSamples());
    const auto p = repeated({{100, 0.9f}});
    EXPECT_EQ(speechSampleRanges(p, 409600, VadThresholds::make(kThreshold, noLimit), noLimit),
              (std::vector<VadSampleRange>{{0, 409600}}));
}

TEST(VadSegmentationTest, ConfigurationsOutsideTheLimitsAreRefusedWhenBuilt) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        void (*change)(VadSegmentationSettings&, double);
        double value;
    };
    // Each name must match the field that is changed, because the error message is searched for
    // it. 1e300 is finite, yet far too large for a 64-bit sample count. Positive infinity is
    // missing for maxSpeechDuration because it is valid there.
    const std::vector<Case> cases = {
        {"minSpeechDuration", [](VadSegmentationSettings& s, double v) { s.minSpeechDuration = v; }, inf},
        {"minSpeechDuration", [](VadSegmentationSettings& s, double v) { s.minSpeechDuration = v; }, nan},
        {"minSpeechDuration", [](VadSegmentationSettings& s, double v) { s.minSpeechDuration = v; }, -0.1},
        {"minSilenceDuration", [](VadSegmentationSettings& s, double v) { s.minSilenceDuration = v; }, inf},
        {"speechPadding", [](VadSegmentationSettings& s, double v) { s.speechPadding = v; }, inf},
        {"speechPadding", [](VadSegmentationSettings& s, double v) { s.speechPadding = v; }, 1e300},
        {"minSilenceAtMaxSpeech", [](VadSegmentationSettings& s, double v) { s.minSilenceAtMaxSpeech = v; }, inf},
        {"maxSpeechDuration", [](VadSegmentationSettings& s, double v) { s.maxSpeechDuration = v; }, nan},
        {"maxSpeechDuration", [](VadSegmentationSettings& s, double v) { s.maxSpeechDuration = v; }, 0},
        {"maxSpeechDuration", [](VadSegmentationSettings& s, double v) { s.maxSpeechDuration = v; }, -inf},
        {"maxSpeechDuration", [](VadSegmentationSettings& s, double v) { s.maxSpeechDuration = v; }, 1e300},
        {"silenceThresholdForSplit",
         [](VadSegmentationSettings& s, double v) { s.silenceThresholdForSplit = static_cast<float>(v); }, 1.5},
        {"negativeThreshold", [](VadSegmentationSettings& s, double v) { s.negativeThreshold = static_cast<float>(v); },
         nan},
        {"negativeThresholdOffset",
         [](VadSegmentationSettings& s, double v) { s.negativeThresholdOffset = static_cast<float>(v); }, inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " = " + std::to_string(c.value));
        VadSegmentationSettings settings;
        c.change(settings, c.value);
        // The configuration is built inside the try block because its constructor does the
        // checking.
        try {
            VadSegmentationConfig config(settings);
            ADD_FAILURE() << "accepted";
        } catch (const VadError& error) {
            EXPECT_EQ(error.kind(), VadError::Kind::invalidConfiguration);
            EXPECT_NE(error.message().find(c.name), std::string::npos) << error.what();
        }
    }
}

struct StreamStep {
    float probability;
    // An empty value means that the chunk must report nothing.
    std::optional<VadStreamEvent> event;
};

TEST(VadSegmentationTest, StreamingReportsStartsAndEndsWithPadding) {
    const VadSegmentationConfig config;
    const auto thresholds = VadThresholds::make(kThreshold, config);
    using Kind = VadStreamEvent::Kind;
    // Chunk 1 starts at 4096, so the start event lies at 4096 - 1600 = 2496, or 0.156 s, rounded
    // to 0.2. Silence begins with chunk 3 at 12288, and the end event comes only at chunk 6,
    // placed back at 12288 + 1600 = 13888. The new speech in chunk 7 starts at 28672 - 1600 =
    // 27072.
    const std::vector<StreamStep> steps = {
        {0.1f, std::nullopt},
        {0.9f, VadStreamEvent{Kind::speechStart, 2496, 0.2}},
        {0.9f, std::nullopt},
        {0.1f, std::nullopt},
        {0.1f, std::nullopt},
        {0.1f, std::nullopt},
        {0.1f, VadStreamEvent{Kind::speechEnd, 13888, 0.9}},
        {0.9f, VadStreamEvent{Kind::speechStart, 27072, 1.7}},
    };
    VadStreamState state = VadStreamState::initial();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        const auto result = advanceSpeechStream(state, VadState::initial(), steps[i].probability,
                                                VadStreamStep{4096, true, 1}, thresholds, config);
        EXPECT_EQ(result.event, steps[i].event);
        EXPECT_EQ(result.state.processedSamples, static_cast<std::int64_t>(i + 1) * 4096);
        // The pending end is noted as the sample count after the first silent chunk, 16384, and
        // later silent chunks must not move it. After chunk 5 only 8192 samples have passed since
        // then; after chunk 6 it is 12288, which reaches the minimum of 12000.
        if (i >= 3 && i <= 5) EXPECT_EQ(result.state.tempEndSample, 16384);
        state = result.state;
    }
    // With the flag off the event is still reported, only without a time in seconds.
    const auto untimed = advanceSpeechStream(VadStreamState::initial(), VadState::initial(), 0.9f,
                                             VadStreamStep{4096, false, 1}, thresholds, config);
    ASSERT_TRUE(untimed.event);
    EXPECT_FALSE(untimed.event->time);
    // Rounding to 10 decimal places is refused with an error instead of being cut to a supported
    // number.
    EXPECT_THROW(advanceSpeechStream(VadStreamState::initial(), VadState::initial(), 0.9f,
                                     VadStreamStep{4096, true, 10}, thresholds, config),
                 VadError);
}

}  // namespace
}  // namespace ossavin
