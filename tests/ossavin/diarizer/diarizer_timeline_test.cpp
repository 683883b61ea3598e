/*
 * Feeds hand-written speaker probabilities to a timeline and checks the turns it derives from
 * them. Each chunk has a finalized block, which advances the frame count, and a tentative block,
 * which only previews what may follow. The resulting turns come back in the update and, unless
 * storage is off, are also filed under the speaker of their slot, so many checks compare both
 * places. Frame numbers run on from chunk to chunk, which makes the order of calls within a test
 * significant. Later tests cover finalizing, rebuilding, rollback, reset, changes of speaker and
 * reading from a second thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <tuple>
#include <vector>

#include "ossavin/diarizer/diarizer_timeline.h"

namespace ossavin {
namespace {

using Turn = std::tuple<std::int64_t, std::int64_t>;

// Reduces segments to half-open [start, end) frame pairs, so a run over frames 1 and 2 reads {1,
// 3}.
std::vector<Turn> turns(const std::vector<DiarizerSegment>& segments) {
    std::vector<Turn> out;
    for (const auto& s : segments) out.emplace_back(s.startFrame, s.endFrame);
    return out;
}

// With a single slot a block holds one value per frame, so a value's position in the first chunk
// is its frame number. Both thresholds stay at the default 0.5, and the pads and minimum durations
// count frames.
DiarizerTimelineConfig oneSlot(int onsetPad = 0, int offsetPad = 0, int minOn = 0, int minOff = 0) {
    auto config = DiarizerTimelineConfig::defaultConfig(1, 0.1f);
    config.onsetPadFrames = onsetPad;
    config.offsetPadFrames = offsetPad;
    config.minFramesOn = minOn;
    config.minFramesOff = minOff;
    return config;
}

// The hysteresis segmenter over one chunk of one slot: finalized and
// tentative turns for the thresholds, pads and minimum durations.
TEST(DiarizerTimeline, SegmenterTurnsProbabilitiesIntoTurns) {
    struct Case {
        const char* name;
        DiarizerTimelineConfig config;
        std::vector<float> finalized;
        std::vector<float> tentative;
        std::vector<Turn> finalizedTurns;
        // Turns that later frames may still extend, merge or close. In the open run case the run
        // starts at finalized frame 1, continues through tentative frame 3 and is cut at frame 4,
        // giving {1, 4}.
        std::vector<Turn> tentativeTurns;
    };
    // Separate thresholds let a run survive a dip. In the case using them 0.5 is too low to start,
    // 0.61 starts the run at frame 1, 0.5 and 0.45 keep it open, and 0.39 ends it at frame 4. The
    // closing 0.6 only equals the onset threshold and starts nothing.
    auto hysteresis = oneSlot();
    hysteresis.onsetThreshold = 0.6f;
    hysteresis.offsetThreshold = 0.4f;
    // NaN compares false with any threshold, so a test written the wrong way round would keep a
    // run open across such frames.
    const float nan = std::nanf("");
    // Both minimums are inclusive: a run of 3 frames passes a minimum of 3, and a gap of 2 is
    // bridged when minFramesOff is 2 but splits the turn when it is 1. Pads widen the run before
    // it is reported: frames 0 and 1 with pads of 1 and 2 would span -1 to 4 and are clamped to
    // {0, 4}. A reopening run must itself meet minFramesOn, otherwise the turn keeps its earlier
    // end of 2 instead of moving to 4.
    const std::vector<Case> cases = {
        {"one run", oneSlot(), {0.1f, 0.9f, 0.9f, 0.2f, 0.1f}, {}, {{1, 3}}, {}},
        {"open run reaches into the tentative frames", oneSlot(), {0.1f, 0.9f, 0.9f}, {0.9f, 0.2f}, {}, {{1, 4}}},
        {"short run dropped", oneSlot(0, 0, 3), {0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f}, {}, {{3, 6}}, {}},
        {"gap within minFramesOff merges",
         oneSlot(0, 0, 0, 2),
         {0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 6}},
         {}},
        {"gap beyond minFramesOff splits",
         oneSlot(0, 0, 0, 1),
         {0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 2}, {4, 6}},
         {}},
        // The onset pad would reach before the session start: the turn starts at frame 0.
        {"onset pad clamped to the audio",
         oneSlot(1, 2),
         {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 4}},
         {}},
        {"padded turn still pending", oneSlot(1, 1), {0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}, {}, {{0, 3}}},
        {"padded turn finalized one frame later",
         oneSlot(1, 1),
         {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 3}},
         {}},
        {"strict onset, inclusive offset", hysteresis, {0.5f, 0.61f, 0.5f, 0.45f, 0.39f, 0.6f}, {}, {{1, 4}}, {}},
        {"tentative run too short", oneSlot(0, 0, 3), {0.1f}, {0.9f, 0.9f}, {}, {}},
        {"tentative run long enough", oneSlot(0, 0, 2), {0.1f}, {0.9f, 0.9f}, {}, {{1, 3}}},
        {"tentative run reopens a turn", oneSlot(0, 0, 0, 3), {0.9f, 0.9f, 0.1f}, {0.9f}, {}, {{0, 4}}},
        {"short reopening run keeps the earlier end", oneSlot(0, 0, 2, 3), {0.9f, 0.9f, 0.1f}, {0.9f}, {}, {{0, 2}}},
        {"short reopening run dropped, turn finalized",
         oneSlot(0, 0, 2, 3),
         {0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
         {},
         {{0, 2}},
         {}},
        {"NaN ends a run and never starts one", oneSlot(), {0.9f, nan, nan, 0.9f, 0.1f}, {}, {{0, 1}, {3, 4}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerTimeline timeline(c.config);
        const auto update = timeline.addPredictions(c.finalized, c.tentative);
        EXPECT_EQ(turns(update.finalizedSegments), c.finalizedTurns);
        EXPECT_EQ(turns(update.tentativeSegments), c.tentativeTurns);
        // Tentative frames are left out of this count, since the next chunk supplies those frames
        // again.
        EXPECT_EQ(timeline.numFinalizedFrames(), static_cast<std::int64_t>(c.finalized.size()));
        // A slot gets its speaker with its first turn, so a case without turns has no slot 0 to
        // look up.
        if (!c.finalizedTurns.empty() || !c.tentativeTurns.empty()) {
            const auto speaker = timeline.speakers().at(0);
            EXPECT_EQ(turns(speaker->finalizedSegments()), c.finalizedTurns);
            EXPECT_EQ(turns(speaker->tentativeSegments()), c.tentativeTurns);
        } else {
            EXPECT_FALSE(timeline.hasSegments());
        }
    }
}

TEST(DiarizerTimeline, ActivityIsTheMeanOfTheActiveFrames) {
    auto hysteresis = oneSlot();
    hysteresis.onsetThreshold = 0.6f;
    hysteresis.offsetThreshold = 0.4f;
    DiarizerTimeline sig(hysteresis);
    // The turn covers frames 1 to 3, so the 0.39 that closes it is not part of the mean.
    const auto a = sig.addPredictions({0.5f, 0.61f, 0.5f, 0.45f, 0.39f, 0.6f}, {});
    ASSERT_EQ(a.finalizedSegments.size(), 1u);
    EXPECT_NEAR(a.finalizedSegments[0].activity, (0.61f + 0.5f + 0.45f) / 3, 1e-6);

    auto logits = oneSlot();
    logits.activityType = DiarizerActivityType::logits;
    DiarizerTimeline lg(logits);
    // The logits are averaged, not the probabilities: ln(0.51 / 0.49) is 0.0400 and ln(0.9 / 0.1)
    // is 2.1972, with mean 1.1186. The thresholds still apply to the probabilities; compared as a
    // logit, 0.04 would fall below 0.5 and frame 0 would drop out of the turn.
    const auto b = lg.addPredictions({0.51f, 0.9f, 0.2f}, {});
    ASSERT_EQ(b.finalizedSegments.size(), 1u);
    EXPECT_NEAR(b.finalizedSegments[0].activity, 1.1186f, 1e-3);
}

TEST(DiarizerTimeline, PendingTurnsAreFinalizedByLaterChunks) {
    DiarizerTimeline timeline(oneSlot(0, 0, 0, 2));
    // The turn ends at frame 2 and two quiet frames follow. A run starting at frame 4 would leave
    // a gap of 2, which still merges, so the turn has to stay tentative.
    const auto first = timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {});
    EXPECT_TRUE(first.finalizedSegments.empty());
    EXPECT_EQ(turns(first.tentativeSegments), (std::vector<Turn>{{0, 2}}));
    const auto second = timeline.addPredictions({0.1f, 0.1f, 0.1f}, {});
    EXPECT_EQ(turns(second.finalizedSegments), (std::vector<Turn>{{0, 2}}));
    EXPECT_TRUE(second.tentativeSegments.empty());
    EXPECT_EQ(second.chunkResult.startFrame, 4);
    const auto speaker = timeline.speakers().at(0);
    // The turn moves from one list to the other; left in both, its speech would be counted twice.
    EXPECT_EQ(speaker->finalizedSegmentCount(), 1u);
    EXPECT_EQ(speaker->tentativeSegmentCount(), 0u);
}

TEST(DiarizerTimeline, TwoSlotsComeOutBySlotWithUnnamedSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.1f));
    // Values are laid out frame by frame, one per slot: (0.9, 0.1), (0.9, 0.9), (0.1, 0.9), (0.1,
    // 0.1). Slot 0 is active in frames 0 and 1, slot 1 in frames 1 and 2.
    const auto update = timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f}, {});
    ASSERT_EQ(update.finalizedSegments.size(), 2u);
    EXPECT_EQ(update.finalizedSegments[0], DiarizerSegment(0, 0, 2, true, 0.1f, 0));
    EXPECT_EQ(update.finalizedSegments[1], DiarizerSegment(1, 1, 3, true, 0.1f, 0));
    const auto speakers = timeline.speakers();
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_FALSE(speakers.at(1)->name());
    EXPECT_EQ(speakers.at(1)->index(), 1);
    EXPECT_EQ(speakers.at(1)->description(), "Speaker 1");
}

// finalize() moves the tentative turns into the finalized lists. Chunks that
// follow (without a reset) must not bring those turns out a second time.
TEST(DiarizerTimeline, FinalizeMovesTentativeTurnsAndLaterChunksNeverRepeatThem) {
    DiarizerTimeline timeline(oneSlot());
    timeline.addPredictions({0.1f, 0.9f, 0.9f}, {0.9f, 0.2f});
    timeline.finalize();
    // Finalizing takes over the tentative predictions as well as the turns: 3 + 2 frames.
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    EXPECT_EQ(timeline.finalizedPredictions().size(), 5u);
    const auto speaker = timeline.speakers().at(0);
    ASSERT_EQ(speaker->finalizedSegmentCount(), 1u);
    EXPECT_EQ(speaker->finalizedSegments()[0], DiarizerSegment(0, 1, 4, false, 0.1f, 0));
    // The moved turn keeps its tentative flag, so the list a turn is in and its flag can disagree.
    // The comparison above ignores the flag, hence this separate check.
    EXPECT_FALSE(speaker->finalizedSegments()[0].isFinalized);

    // This chunk starts at frame 5, so its third and fourth values are frames 7 and 8.
    const auto later = timeline.addPredictions({0.1f, 0.1f, 0.9f, 0.9f, 0.1f}, {});
    EXPECT_EQ(turns(later.finalizedSegments), (std::vector<Turn>{{7, 9}}));
    EXPECT_EQ(turns(speaker->finalizedSegments()), (std::vector<Turn>{{1, 4}, {7, 9}}));

    // A turn still pending at finalization is not emitted again either.
    DiarizerTimeline pending(oneSlot(0, 0, 0, 3));
    // One quiet frame is less than the gap of 3 that may still be bridged, so the turn {0, 2} is
    // pending when finalize() takes it. The five quiet frames that follow would otherwise complete
    // it a second time.
    pending.addPredictions({0.9f, 0.9f, 0.1f}, {});
    pending.finalize();
    const auto after = pending.addPredictions({0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
    EXPECT_TRUE(after.finalizedSegments.empty());
    EXPECT_EQ(pending.speakers().at(0)->segmentCount(), 1u);
}

TEST(DiarizerTimeline, StorageLimitKeepsFrameNumbersAbsolute) {
    auto config = oneSlot();
    config.maxStoredFrames = 2;
    DiarizerTimeline timeline(config);
    // Five finalized frames with room for two leave frames 3 and 4 in storage. Lookups still use
    // session frame numbers: frame 2 has been dropped and reads as NaN, and frame 5 is tentative,
    // so only the tentative lookup finds it.
    timeline.addPredictions({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {0.7f});
    EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.4f, 0.5f}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_EQ(timeline.probability(0, 4), 0.5f);
    EXPECT_EQ(timeline.probability(0, 3), 0.4f);
    EXPECT_TRUE(std::isnan(timeline.probability(0, 2)));
    EXPECT_TRUE(std::isnan(timeline.probability(0, 5)));
    EXPECT_TRUE(std::isnan(timeline.probability(1, 4)));
    EXPECT_EQ(timeline.tentativeProbability(0, 5), 0.7f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 4)));

    // A limit of 0 stores no predictions, yet frames are still counted and turns still found. It
    // differs from an unset limit, which is the default.
    config.maxStoredFrames = 0;
    DiarizerTimeline none(config);
    const auto update = none.addPredictions({0.9f, 0.9f, 0.1f}, {});
    EXPECT_TRUE(none.finalizedPredictions().empty());
    EXPECT_EQ(none.numFinalizedFrames(), 3);
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
}

TEST(DiarizerTimeline, WithoutStoredSegmentsTurnsOnlyComeBackInUpdates) {
    auto config = oneSlot();
    config.storeSegments = false;
    DiarizerTimeline timeline(config);
    const auto update = timeline.addPredictions({0.9f, 0.9f, 0.1f}, {});
    EXPECT_EQ(update.finalizedSegments.size(), 1u);
    EXPECT_TRUE(timeline.speakers().empty());
    EXPECT_FALSE(timeline.hasSegments());

    DiarizerTimeline stored(oneSlot());
    stored.addPredictions({0.9f, 0.9f, 0.1f}, {});
    // The snapshot does contain a speaker with a turn; the configuration given on restoring
    // decides that it is left out, while the frame count carries over.
    DiarizerTimeline restored(stored.takeSnapshot(), config);
    EXPECT_TRUE(restored.speakers().empty());
    EXPECT_EQ(restored.numFinalizedFrames(), 3);
}

TEST(DiarizerTimeline, MisalignedBlocksChangeNothing) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    // Eight values over four slots make two frames, with a run open in each slot. The failed calls
    // below must leave exactly this state.
    timeline.addPredictions(std::vector<float>(8, 0.9f), {});
    const auto before = timeline.takeSnapshot();
    try {
        timeline.addPredictions(std::vector<float>(10, 0.9f), {});
        FAIL();
    } catch (const DiarizerTimelineError& e) {
        EXPECT_EQ(e.kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
        EXPECT_STREQ(e.what(), "The number of finalized predictions (10) isn't a multiple of the speaker count (4).");
    }
    try {
        // The empty finalized block is a valid multiple of 4, so the tentative block is what gets
        // refused. That has to happen before rebuild() clears anything, or the old predictions
        // would be lost to a failed call.
        timeline.rebuild({}, std::vector<float>(10, 0.9f), false, true);
        FAIL();
    } catch (const DiarizerTimelineError& e) {
        EXPECT_STREQ(e.what(), "The number of tentative predictions (10) isn't a multiple of the speaker count (4).");
    }
    EXPECT_THROW(DiarizerTimeline(std::vector<float>(3, 0.f), DiarizerTimelineConfig::defaultConfig(2, 0.1f), true),
                 DiarizerTimelineError);
    const auto after = timeline.takeSnapshot();
    EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
    EXPECT_EQ(after.numFinalizedFrames, 2);
    EXPECT_EQ(after.scratches, before.scratches);
    EXPECT_EQ(after.speakers.size(), 4u);
}

TEST(DiarizerTimeline, RebuildAndCompleteInitialisers) {
    // The final true finalizes at once: the two tentative frames join the count, and the turn that
    // ends among them is filed as finalized.
    DiarizerTimeline complete(std::vector<float>{0.1f, 0.9f, 0.9f}, {0.9f, 0.2f}, oneSlot(), true);
    EXPECT_EQ(complete.numFinalizedFrames(), 5);
    EXPECT_EQ(turns(complete.speakers().at(0)->finalizedSegments()), (std::vector<Turn>{{1, 4}}));

    DiarizerTimeline timeline(oneSlot());
    timeline.addPredictions({0.9f, 0.1f}, {});
    timeline.upsertSpeaker(std::string("Ana"), 0);
    // Rebuilding replaces the earlier chunk, so frames start again at 0 and the old turn {0, 1}
    // disappears. The first flag keeps the speaker and her name. The second, being false, leaves
    // the new turn tentative and the count at 3 instead of 5.
    const auto update = timeline.rebuild({0.1f, 0.9f, 0.9f}, {0.9f, 0.2f}, true, false);
    EXPECT_TRUE(update.finalizedSegments.empty());
    EXPECT_EQ(turns(update.tentativeSegments), (std::vector<Turn>{{1, 4}}));
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.tentativeFrameCount, 2);
    EXPECT_EQ(timeline.speakers().at(0)->name(), std::optional<std::string>("Ana"));
    EXPECT_EQ(turns(timeline.speakers().at(0)->finalizedSegments()), std::vector<Turn>{});
    EXPECT_EQ(timeline.numFinalizedFrames(), 3);
}

TEST(DiarizerTimeline, SlotsAreChosenLowestFirstAndBounded) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    for (int slot = 0; slot < 4; ++slot) {
        // Without a slot number the lowest free slot is taken. Once the four are occupied the
        // result is null, as it is for a slot number out of range.
        const auto speaker = timeline.upsertSpeaker(std::nullopt);
        ASSERT_TRUE(speaker);
        EXPECT_EQ(speaker->index(), slot);
    }
    EXPECT_FALSE(timeline.upsertSpeaker(std::nullopt));
    EXPECT_FALSE(timeline.upsertSpeaker(std::string("x"), 4));
    EXPECT_FALSE(timeline.removeSpeaker(4, true));
    // Naming an occupied slot renames the speaker already there and returns that same object, so
    // pointers held elsewhere see the new name.
    const auto renamed = timeline.upsertSpeaker(std::string("Bo"), 2);
    EXPECT_EQ(renamed, timeline.speakers().at(2));
    EXPECT_EQ(renamed->description(), "Bo");
    EXPECT_EQ(timeline.removeSpeaker(2, true), renamed);
    EXPECT_EQ(timeline.upsertSpeaker(std::nullopt)->index(), 2);
}

TEST(DiarizerTimeline, UpsertingASpeakerCanTakeOverTheOpenTurn) {
    DiarizerTimeline timeline(oneSlot());
    timeline.addPredictions({0.1f, 0.9f, 0.9f}, {});
    const auto old = timeline.speakers().at(0);
    ASSERT_EQ(old->tentativeSegmentCount(), 1u);
    // Created with index 3 on purpose: placing the speaker in slot 0 must rewrite its index.
    auto enrolled = std::make_shared<DiarizerSpeaker>(base::UUID::random(), 3, std::string("Cy"));
    // The last argument hands the open turn {1, 3} to the new speaker. It is taken from the old
    // one, which would otherwise keep a turn that is never completed.
    EXPECT_EQ(timeline.upsertSpeaker(enrolled, 0, true), enrolled);
    EXPECT_EQ(enrolled->index(), 0);
    EXPECT_EQ(turns(enrolled->tentativeSegments()), (std::vector<Turn>{{1, 3}}));
    EXPECT_EQ(old->segmentCount(), 0u);
    // The open run goes on in the new speaker.
    const auto next = timeline.addPredictions({0.9f, 0.1f}, {});
    EXPECT_EQ(turns(next.finalizedSegments), (std::vector<Turn>{{1, 4}}));
    EXPECT_EQ(turns(enrolled->finalizedSegments()), (std::vector<Turn>{{1, 4}}));

    // Without the transfer the slot's segmenter starts afresh.
    DiarizerTimeline fresh(oneSlot());
    fresh.addPredictions({0.1f, 0.9f, 0.9f}, {});
    auto other = std::make_shared<DiarizerSpeaker>(base::UUID::random(), 0);
    fresh.upsertSpeaker(other, 0, false);
    // The run's first two frames are forgotten with the old speaker, so frame 3 opens a new run
    // instead of extending the one from frame 1.
    EXPECT_EQ(turns(fresh.addPredictions({0.9f, 0.1f}, {}).finalizedSegments), (std::vector<Turn>{{3, 4}}));
}

TEST(DiarizerTimeline, RollbackRestoresPredictionsSegmenterAndSpeakers) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.1f));
    timeline.upsertSpeaker(std::string("Ana"), 0);
    // Slot 0 is active in both frames, so the snapshot below catches its run still open. Slot 1 is
    // silent and has no speaker yet.
    timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {});
    const auto snapshot = timeline.takeSnapshot();

    timeline.upsertSpeaker(std::string("Renamed"), 0);
    // The first frame closes slot 0's turn, and the 0.9 in the second gives slot 1 its first turn
    // and thereby a speaker. Both effects have to be undone.
    timeline.addPredictions({0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {});
    ASSERT_TRUE(timeline.speakers().contains(1));

    // With true, the current names and the speakers added since the snapshot survive. With false,
    // further down, the speakers return to their state in the snapshot, which can be applied more
    // than once.
    timeline.rollback(snapshot, true);
    EXPECT_EQ(timeline.speakers().at(0)->name(), std::optional<std::string>("Renamed"));
    EXPECT_TRUE(timeline.speakers().contains(1));

    timeline.rollback(snapshot, false);
    EXPECT_EQ(timeline.speakers().at(0)->name(), std::optional<std::string>("Ana"));
    EXPECT_FALSE(timeline.speakers().contains(1));
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(timeline.finalizedPredictions(), snapshot.finalizedPredictions);
    // The segmenter continues exactly as it would have from the snapshot.
    const auto again = timeline.addPredictions({0.1f, 0.1f}, {});
    EXPECT_EQ(turns(again.finalizedSegments), (std::vector<Turn>{{0, 2}}));

    DiarizerTimeline restored(DiarizerTimeline::ConfiguredSnapshot{timeline.config(), snapshot});
    EXPECT_EQ(restored.speakers().at(0)->name(), std::optional<std::string>("Ana"));
    // Restored speakers are copies under new ids, so an id does not identify the same speaker
    // across the two timelines.
    EXPECT_NE(restored.speakers().at(0)->id(), timeline.speakers().at(0)->id());
}

TEST(DiarizerTimeline, ResetKeepsTheChosenSpeakersWithoutTurns) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(3, 0.1f));
    timeline.upsertSpeaker(std::string("Ana"), 2);
    timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
    ASSERT_EQ(timeline.speakers().size(), 3u);
    // The chunk gave slots 0 and 1 unnamed speakers; only the named one in slot 2 passes the
    // predicate. Predictions and frame numbers are cleared regardless of which speakers stay.
    timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name().has_value(); });
    EXPECT_EQ(timeline.speakers().size(), 1u);
    EXPECT_FALSE(timeline.hasSegments());
    EXPECT_EQ(timeline.numFrames(), 0);
    timeline.reset(false);
    EXPECT_TRUE(timeline.speakers().empty());
}

// Readers inspect the shared speakers while the timeline adds chunks.
TEST(DiarizerTimeline, ReadersRunBesideTheWriter) {
    DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.1f));
    // The reader asserts nothing about the values, which depend on timing. A data race would show
    // as a crash or in a thread sanitizer run.
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            for (const auto& [slot, speaker] : timeline.speakers()) (void)speaker->speechDuration();
            (void)timeline.hasSegments();
        }
    });
    std::int64_t expected = 0;
    // Each chunk finalizes two frames of two slots and previews one more. The preview must not add
    // to the total, so 500 chunks end at 1000 frames.
    for (int i = 0; i < 500; ++i) {
        timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.9f}, {0.9f, 0.9f});
        expected += 2;
    }
    // The reader uses the timeline by reference, so it must finish before the timeline is
    // destroyed; destroying a thread that was not joined would also terminate the program.
    reader.join();
    EXPECT_EQ(timeline.numFinalizedFrames(), expected);
}

}  // namespace
}  // namespace ossavin
