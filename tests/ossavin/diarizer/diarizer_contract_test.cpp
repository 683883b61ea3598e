/*
 * Checks the plain value types that diarizers and their timeline share: the configuration, the
 * activity transform, turns, speakers and chunk results. Objects are built by hand with small
 * numbers, so no audio or model is involved. Most checks stand alone, but the speaker test is one
 * sequence in which each step relies on the turns and name left by the steps before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ossavin/diarizer/diarizer_contract.h"

namespace ossavin {
namespace {

TEST(DiarizerTimelineConfig, InitialisersAndSecondsRounding) {
    // With neither given, the speaker count falls back to 1 and the frame length to 0.08 s. The
    // last four arguments are already frame counts.
    const auto frames = DiarizerTimelineConfig::frames(std::nullopt, std::nullopt, 0.4f, 0.3f, 1, 2, 3, 4);
    EXPECT_EQ(frames.numSpeakers, 1);
    EXPECT_EQ(frames.frameDurationSeconds, 0.08f);
    EXPECT_EQ(frames.minFramesOff, 4);

    // 0.2 s of 0.08 s frames is 2.5 frames and rounds away from zero; 0.12 s is 1.5.
    auto seconds = DiarizerTimelineConfig::seconds(std::nullopt, 0.08f, 0.5f, 0.5f, 0.2f, 0.12f, 0.0f, 0.0f);
    EXPECT_EQ(seconds.onsetPadFrames, 3);
    EXPECT_EQ(seconds.offsetPadFrames, 2);
    // 0.04 s is exactly half a frame and rounds up to 1. Seconds read back come from the rounded
    // count: 3 frames give 0.24 s, not the 0.2 s passed in.
    seconds.setMinDurationOn(0.04f);
    EXPECT_EQ(seconds.minFramesOn, 1);
    EXPECT_FLOAT_EQ(seconds.onsetPadSeconds(), 0.24f);
    EXPECT_THROW(seconds.setMinDurationOff(std::nanf("")), std::invalid_argument);

    const auto defaults = DiarizerTimelineConfig::defaultConfig(2, 0.01f);
    EXPECT_EQ(defaults, DiarizerTimelineConfig::frames(2, 0.01f, 0.5f, 0.5f, 0, 0, 0, 0));
    EXPECT_FALSE(defaults.maxStoredFrames);
    EXPECT_TRUE(defaults.storeSegments);
    EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault().numSpeakers, 4);
}

TEST(DiarizerActivityType, LogitsClampTheProbability) {
    struct Case {
        float p;
        float expected;
    };
    // The logit is ln(p / (1 - p)), so 0 and 1 need a clamp to stay finite. The bounds differ in
    // size because floats near 1 are coarse: 1 - 1e-6 is stored about 1.013e-6 below 1, giving
    // 13.8023 instead of 13.8155.
    for (const Case c :
         {Case{0.0f, -13.8155f}, Case{1e-6f, -13.8155f}, Case{1.0f, 13.8023f}, Case{0.5f, 0.0f}, Case{0.9f, 2.1972f}}) {
        EXPECT_NEAR(evaluateActivity(DiarizerActivityType::logits, c.p), c.expected, 2e-3) << c.p;
    }
    EXPECT_TRUE(std::isnan(evaluateActivity(DiarizerActivityType::logits, std::nanf(""))));
    EXPECT_EQ(evaluateActivity(DiarizerActivityType::sigmoids, 0.3f), 0.3f);
}

TEST(DiarizerSegment, OverlapAbsorbOrderAndEquality) {
    const DiarizerSegment a(0, 10, 20, false, 0.1f, 1.0f);
    // Turns that merely touch, one ending at 20 and the other starting there, count as
    // overlapping; a gap of one frame does not.
    EXPECT_TRUE(a.overlaps(DiarizerSegment(0, 20, 30, false, 0.1f, 0)));
    EXPECT_FALSE(a.overlaps(DiarizerSegment(0, 21, 30, false, 0.1f, 0)));

    // Both turns last 10 frames, so 0.5 and 1.0 weigh equally and give 0.75.
    DiarizerSegment b(0, 0, 10, false, 0.1f, 0.5f);
    b.absorb(a);
    EXPECT_EQ(b.startFrame, 0);
    EXPECT_EQ(b.endFrame, 20);
    EXPECT_FLOAT_EQ(b.activity, 0.75f);
    // Two empty turns leave no frames to average over; the result must be 0, not the NaN of 0 / 0.
    DiarizerSegment empty(0, 5, 5, false, 0.1f, 0.9f);
    empty.absorb(DiarizerSegment(0, 5, 5, false, 0.1f, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);

    // With equal starts the earlier end comes first, whatever the slot; with equal ends the lower
    // slot does.
    std::vector<DiarizerSegment> list{DiarizerSegment(1, 5, 9, false, 0.1f, 0),
                                      DiarizerSegment(0, 5, 9, false, 0.1f, 0),
                                      DiarizerSegment(3, 5, 7, false, 0.1f, 0)};
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list[0].endFrame, 7);
    EXPECT_EQ(list[1].speakerIndex, 0);
    EXPECT_EQ(list[2].speakerIndex, 1);
    // Equality ignores the finalized flag and the activity.
    EXPECT_EQ(DiarizerSegment(2, 1, 2, true, 0.1f, 0.3f), DiarizerSegment(2, 1, 2, false, 0.1f, 0.9f));
    EXPECT_EQ(DiarizerSegment(2, 1, 2, true, 0.1f, 0.3f).speakerLabel(), "Speaker 2");

    const auto timed = DiarizerSegment::fromTimes(0, 0.2f, 0.52f, true, 0.08f, 0);
    EXPECT_EQ(timed.startFrame, 3);
    EXPECT_EQ(timed.endFrame, 7);
}

TEST(DiarizerSpeaker, ListsNamesAndPopping) {
    DiarizerSpeaker speaker(base::UUID::random(), 0);
    EXPECT_EQ(speaker.description(), "Speaker 0");
    // An empty name is still a name, so the "Speaker 0" fallback no longer applies.
    speaker.rename(std::string());
    EXPECT_EQ(speaker.description(), "");
    EXPECT_FALSE(speaker.lastSegment());

    speaker.append(DiarizerSegment(0, 0, 10, true, 0.1f, 1));
    speaker.append(DiarizerSegment(0, 10, 14, false, 0.1f, 1));
    EXPECT_EQ(speaker.numSpeechFrames(), 14);
    EXPECT_EQ(speaker.numTentativeSpeechFrames(), 4);
    EXPECT_NEAR(speaker.speechDuration(), 1.4f, 1e-6);
    EXPECT_EQ(speaker.lastSegment()->startFrame, 10);

    EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame < 10; }));
    // The predicate's exception reaches the caller, and both turns must still be there afterwards.
    EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(speaker.segmentCount(), 2u);
    EXPECT_EQ(speaker.popLast()->startFrame, 10);
    EXPECT_EQ(speaker.popLast()->startFrame, 0);
    EXPECT_FALSE(speaker.popLast());

    // The turn lands in the tentative list although its own flag says finalized.
    speaker.appendTentative(DiarizerSegment(0, 1, 2, true, 0.1f, 1));
    const auto snapshot = speaker.takeSnapshot();
    speaker.finalize();
    EXPECT_EQ(speaker.finalizedSegmentCount(), 1u);
    EXPECT_EQ(speaker.tentativeSegmentCount(), 0u);
    speaker.rename(std::string("Dee"));
    // The flag decides whether the current name outlives the rollback; the turns go back either
    // way.
    speaker.rollback(snapshot, true);
    EXPECT_EQ(speaker.name(), std::optional<std::string>("Dee"));
    EXPECT_EQ(speaker.tentativeSegmentCount(), 1u);
    speaker.rollback(snapshot, false);
    EXPECT_EQ(speaker.name(), std::optional<std::string>(""));
    const DiarizerSpeaker copy(snapshot);
    EXPECT_NE(copy.id(), speaker.id());
    EXPECT_EQ(copy.tentativeSegmentCount(), 1u);
}

TEST(DiarizerChunkResult, ReadsWithinTheBlockOnly) {
    DiarizerChunkResult chunk;
    chunk.startFrame = 100;
    chunk.finalizedPredictions = {0.1f, 0.2f, 0.3f, 0.4f};
    chunk.finalizedFrameCount = 2;
    chunk.tentativePredictions = {0.5f, 0.6f};
    chunk.tentativeFrameCount = 1;
    EXPECT_EQ(chunk.tentativeStartFrame(), 102);
    EXPECT_EQ(chunk.probability(1, 1, 2), 0.4f);
    EXPECT_EQ(chunk.probability(0, 2, 2), 0.0f);
    // Slot 2 lies outside a two-slot row. Unchecked, its index 0 * 2 + 2 would read 0.3, the next
    // frame's slot 0.
    EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f);
    EXPECT_EQ(chunk.tentativeProbability(1, 0, 2), 0.6f);
    EXPECT_EQ(chunk.tentativeProbability(0, 1, 2), 0.0f);
}

}  // namespace
}  // namespace ossavin
