// The waveform's gate, bar field, pulse, frame steps and bar layout.
#include "app/presenters/live_level_waveform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace vantoril::app;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfiniteLevel = std::numeric_limits<float>::infinity();

// A gate past its first calibration, its noise floor learned from quiet.
WaveformSignalGate calibratedGate(float floor, double& time) {
    WaveformSignalGate gate;
    for (time = 0; time < 0.2; time += 0.01) gate.update(floor, true, time);
    return gate;
}

TEST(WaveformSignalGate, CalibratesBeforeOpeningHowLoudSoever) {
    WaveformSignalGate gate;
    EXPECT_FALSE(gate.update(1.0f, true, 10.0));
    EXPECT_FALSE(gate.update(1.0f, true, 10.149));
    EXPECT_TRUE(gate.update(1.0f, true, 10.15));
    EXPECT_TRUE(gate.isOpen);
}

TEST(WaveformSignalGate, ThresholdsFollowTheLearnedFloor) {
    struct Case {
        float floor;
        float level;
        bool opens;
    };
    // With the floor at 0.004 the gate opens at 0.012; at or below 0.00033
    // the base 0.001 decides; a floor fed with loud levels stays at most 0.01.
    const Case cases[] = {
        {0.004f, 0.0121f, true},
        {0.004f, 0.0115f, false},
        {0.0003f, 0.001f, true},
        {0.0003f, 0.00099f, false},
    };
    for (const Case& c : cases) {
        double t = 0;
        WaveformSignalGate gate = calibratedGate(c.floor, t);
        EXPECT_LE(gate.noiseFloorRMS, 0.01f);
        EXPECT_EQ(gate.update(c.level, true, t), c.opens) << c.floor << " " << c.level;
    }
    // Loud levels while calibrating teach a floor of at most 0.01, so the
    // gate still opens at 0.03.
    WaveformSignalGate loud;
    for (double time = 0; time < 0.14; time += 0.01) loud.update(1.0f, true, time);
    EXPECT_LE(loud.noiseFloorRMS, 0.01f);
    EXPECT_GT(loud.noiseFloorRMS, 0.005f);
    EXPECT_TRUE(loud.update(0.0301f, true, 0.2));
}

TEST(WaveformSignalGate, HoldsThenClosesAndRecalibrates) {
    double t = 0;
    WaveformSignalGate gate = calibratedGate(0.004f, t);
    ASSERT_TRUE(gate.update(0.05f, true, t));
    // Below the closing threshold (0.008) for less than 0.35 s: still open.
    EXPECT_TRUE(gate.update(0.0079f, true, t + 0.34));
    EXPECT_FALSE(gate.update(0.0079f, true, t + 0.36));
    EXPECT_EQ(gate.calibrationStartedAt, t + 0.36);
    // Another 0.15 s of learning before it can open again.
    EXPECT_FALSE(gate.update(1.0f, true, t + 0.45));
    EXPECT_TRUE(gate.update(1.0f, true, t + 0.52));
}

TEST(WaveformSignalGate, NonFiniteInputResetsIt) {
    for (auto [rms, time, active] : {std::tuple{kNaN, 1.0, true}, std::tuple{kInfiniteLevel, 1.0, true},
                                     std::tuple{0.5f, std::nan(""), true}, std::tuple{0.5f, 1.0, false}}) {
        double t = 0;
        WaveformSignalGate gate = calibratedGate(0.004f, t);
        ASSERT_TRUE(gate.update(0.05f, true, t));
        EXPECT_FALSE(gate.update(rms, active, time));
        EXPECT_FALSE(gate.isOpen);
        EXPECT_FALSE(gate.calibrationStartedAt);
        EXPECT_FLOAT_EQ(gate.noiseFloorRMS, 0.0001f);
    }
}

TEST(WaveformLevel, PerceptualScaleBetweenMinus58AndMinus14Decibels) {
    struct Case {
        float rms;
        bool open;
        double level;
    };
    const Case cases[] = {
        {std::pow(10.0f, -58.0f / 20), true, 0},
        {std::pow(10.0f, -14.0f / 20), true, 1},
        {std::pow(10.0f, -36.0f / 20), true, std::pow(0.5, 0.88)},
        {0.5f, false, 0},
        {0, true, 0},
        {-0.2f, true, 0},
        {kNaN, true, 0},
    };
    for (const Case& c : cases) EXPECT_NEAR(waveformLevel(c.rms, c.open), c.level, 1e-5) << c.rms;
}

TEST(WaveformBarField, SeedsStepsAndRest) {
    WaveformBarField field(0);
    EXPECT_EQ(field.values.size(), 1u);
    WaveformBarField eleven(11);
    const double x = std::sin(12.9898) * 43758.5453;
    EXPECT_DOUBLE_EQ(eleven.seeds[0], x - std::floor(x));
    for (double s : eleven.seeds) EXPECT_TRUE(s >= 0 && s < 1);

    // Ignored steps change nothing.
    for (auto [level, dt] : {std::pair{1.0, 0.0}, std::pair{1.0, -0.1}, std::pair{std::nan(""), 0.01},
                             std::pair{1.0, std::numeric_limits<double>::infinity()}}) {
        eleven.update(level, dt);
    }
    EXPECT_EQ(eleven.elapsed, 0);
    for (double v : eleven.values) EXPECT_EQ(v, 0);

    for (int i = 0; i < 30; ++i) eleven.update(1.0, 1.0 / 60);
    for (double v : eleven.values) EXPECT_GT(v, 0.1);
    // Silence brings every bar exactly to rest.
    for (int i = 0; i < 120; ++i) eleven.update(0.0, 1.0 / 60);
    for (double v : eleven.values) EXPECT_EQ(v, 0);
    EXPECT_NEAR(eleven.elapsed, 150.0 / 60, 1e-9);
}

TEST(WaveformBarField, RisesFasterThanItFalls) {
    // One time constant with seed 0: 32 ms rising, 135 ms falling.
    EXPECT_NEAR(followTarget(0, 1, 0, 0.82 * 0.032), 1 - std::exp(-1), 1e-12);
    EXPECT_NEAR(followTarget(1, 0, 0, 0.82 * 0.135), std::exp(-1), 1e-12);
    EXPECT_EQ(followTarget(0.0042, 0, 0, 0.01), 0);  // under 0.004 comes to rest
    EXPECT_GT(followTarget(0.0046, 0, 0, 0.01), 0.004);
    EXPECT_EQ(followTarget(0, 3, 0, 10), 1);  // targets above 1 clamp
}

TEST(WaveformProcessingPulse, SweepMovesOnePeakAndBreathingIsEven) {
    WaveformBarField field(11);
    WaveformProcessingPulse sweep;
    for (int i = 0; i < 21; ++i) sweep.advance(field, 1.0 / 60);  // peak near bar 3
    std::size_t peak = std::max_element(field.values.begin(), field.values.end()) - field.values.begin();
    EXPECT_EQ(peak, 3u);
    EXPECT_EQ(field.elapsed, 0);

    WaveformBarField even(11);
    WaveformProcessingPulse breathe{WaveformProcessingPulse::Style::breathe, 0};
    for (int i = 0; i < 240; ++i) breathe.advance(even, 1.0 / 60);
    for (double v : even.values) {
        EXPECT_GE(v, 0.05);
        EXPECT_LE(v, 0.15);
    }
}

TEST(WaveformAnimator, FramesRunOnlyWhileShownAndNotInactive) {
    WaveformAnimator animator;
    float rms = 0.3f;
    animator.readRMS = [&] { return rms; };
    EXPECT_FALSE(animator.wantsFrames());
    animator.setMode(WaveformMode::live, false);
    EXPECT_FALSE(animator.wantsFrames());
    animator.setShown(true);
    EXPECT_TRUE(animator.wantsFrames());
    for (int i = 0; i < 30; ++i) animator.step(i / 60.0);
    EXPECT_TRUE(animator.gate().isOpen);
    EXPECT_GT(animator.field().values[5], 0.1);

    // A non-finite level resets the gate and reads as silence.
    rms = kNaN;
    animator.step(31 / 60.0);
    EXPECT_FALSE(animator.gate().isOpen);

    // Into processing the bars keep their picture; the pulse restarts.
    rms = 0.3f;
    for (int i = 32; i < 50; ++i) animator.step(i / 60.0);
    const double before = animator.field().values[5];
    animator.setMode(WaveformMode::processing, true);
    EXPECT_EQ(animator.pulse().style, WaveformProcessingPulse::Style::breathe);
    EXPECT_EQ(animator.pulse().elapsed, 0);
    EXPECT_EQ(animator.field().values[5], before);

    // Leaving the screen stops frames and puts every bar to rest at once.
    animator.setShown(false);
    EXPECT_FALSE(animator.wantsFrames());
    for (double v : animator.field().values) EXPECT_EQ(v, 0);
}

TEST(WaveformAnimator, FrameStepsAreClamped) {
    struct Case {
        std::optional<double> previous;
        double now;
        double expected;
    };
    // The first frame counts 1/60 s; a stall of half a second counts 0.1 s;
    // two frames 1 ms apart count 1/240 s.
    const Case cases[] = {{std::nullopt, 5.0, 1.0 / 60}, {5.0, 5.5, 0.1}, {5.0, 5.001, 1.0 / 240}};
    for (const Case& c : cases) {
        WaveformAnimator animator;
        animator.setShown(true);
        animator.setMode(WaveformMode::processing, false);
        if (c.previous) {
            animator.setMode(WaveformMode::inactive, false);
            animator.step(*c.previous);  // inactive frames only record the time
            animator.setMode(WaveformMode::processing, false);
        }
        const double pulseBefore = animator.pulse().elapsed;
        animator.step(c.now);
        EXPECT_NEAR(animator.pulse().elapsed - pulseBefore, c.expected, 1e-12);
    }
}

TEST(WaveformAnimator, LayoutOfTheCapsuleBars) {
    struct Case {
        int bars;
        double width;
        double barWidth;
    };
    const Case cases[] = {
        {11, 40, (40 - 22) / 11.0}, {11, 50, (50 - 22) / 11.0}, {11, 30, 1.5}, {0, 30, 30}, {1, 30, 30},
    };
    for (const Case& c : cases) {
        WaveformAnimator animator;
        animator.setBarCount(c.bars);
        auto bars = animator.layout(c.width, 21);
        ASSERT_EQ(bars.size(), static_cast<std::size_t>(std::max(c.bars, 1)));
        EXPECT_NEAR(bars[0].width, c.barWidth, 1e-12);
        // At rest a bar is a dot of its width at 58 % opacity.
        EXPECT_NEAR(bars.back().height, c.barWidth, 1e-12);
        EXPECT_NEAR(bars.back().opacity, 0.58, 1e-12);
        EXPECT_NEAR(bars.back().centerX, c.barWidth / 2 + (bars.size() - 1) * (c.barWidth + 2.2), 1e-9);
    }
    WaveformAnimator capped;
    capped.maxBarWidth = 1;
    EXPECT_EQ(capped.layout(40, 21)[0].width, 1);
}

}  // namespace
