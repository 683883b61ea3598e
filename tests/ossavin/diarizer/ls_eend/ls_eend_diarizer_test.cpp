#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include "../diarizer_cancellation.h"
#include "ls_eend_model_writer.h"
#include "ossavin/diarizer/ls_eend/ls_eend_diarizer.h"
#include "ossavin/shared/audio_wav.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::tinyLSEENDMetadata;
using testing::writeLSEENDModel;
using Turn = std::tuple<int, std::int64_t, std::int64_t>;

// Seconds of silence (hz 0) or of a tone, at `rate` Hz. Tones fade in and
// out over 20 ms, so their edges make no broadband clicks.
std::vector<float> sound(std::initializer_list<std::pair<double, double>> parts, int rate = 8000) {
    std::vector<float> out;
    for (auto [seconds, hz] : parts) {
        const auto n = static_cast<std::size_t>(seconds * rate);
        const double fade = 0.02 * rate;
        for (std::size_t i = 0; i < n; ++i) {
            const double edge = std::min({1.0, static_cast<double>(i) / fade, static_cast<double>(n - i) / fade});
            const double gain = 0.5 - 0.5 * std::cos(M_PI * edge);
            out.push_back(hz > 0
                              ? static_cast<float>(0.5 * gain * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate))
                              : 0.0f);
        }
    }
    return out;
}

// Speaker 0 speaks from 1 s to 2 s (a low tone), speaker 1 from 3 s to 4 s.
std::vector<float> conversation(int rate = 8000) { return sound({{1, 0}, {1, 300}, {1, 0}, {1, 2500}, {1, 0}}, rate); }

std::vector<Turn> allTurns(const DiarizerTimeline& timeline) {
    std::vector<Turn> out;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& list : {speaker->finalizedSegments(), speaker->tentativeSegments()})
            for (const auto& s : list) out.emplace_back(slot, s.startFrame, s.endFrame);
    }
    return out;
}

void expectConversation(const std::vector<Turn>& turns) {
    ASSERT_EQ(turns.size(), 2u);
    const Turn expected[] = {{0, 10, 20}, {1, 30, 40}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::get<0>(turns[i]), std::get<0>(expected[i]));
        EXPECT_NEAR(std::get<1>(turns[i]), std::get<1>(expected[i]), 1) << i;
        EXPECT_NEAR(std::get<2>(turns[i]), std::get<2>(expected[i]), 1) << i;
    }
}

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    std::shared_ptr<LSEENDModel> model(int failFromChunk = 0) {
        const auto name = "m" + std::to_string(folders_++) + ".mlmodelc";
        return LSEENDModel::open(writeLSEENDModel(dir_.path() / name, tinyLSEENDMetadata(), 0, failFromChunk));
    }

    static std::vector<float> sessionState(const LSEENDDiarizer& d) {
        std::vector<float> out;
        for (const auto* a : d.session()->input().state().arrays())
            for (std::int64_t i = 0; i < a->count(); ++i) out.push_back(static_cast<float>(a->value(i)));
        return out;
    }

    mlrt::testing::TempDir dir_;
    int folders_ = 0;
};

TEST_F(LSEENDDiarizerTest, UnboundDiarizer) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 1);
    EXPECT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_NO_THROW(diarizer.addAudio({}));
    const std::vector<float> some(10, 0.1f);
    EXPECT_THROW(diarizer.addAudio(some), LSEENDError);
    EXPECT_THROW(diarizer.process(), LSEENDError);
    EXPECT_THROW(diarizer.finalizeSession(), LSEENDError);

    auto config = DiarizerTimelineConfig::defaultConfig(7, 0.5f);
    config.onsetThreshold = 0.7f;
    LSEENDDiarizer bound(model(), config);
    EXPECT_TRUE(bound.isAvailable());
    EXPECT_EQ(bound.timeline()->config().numSpeakers, 2);
    EXPECT_EQ(bound.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_EQ(bound.timeline()->config().onsetThreshold, 0.7f);
    EXPECT_EQ(bound.targetSampleRate(), 8000);
    EXPECT_NEAR(*bound.modelFrameHz(), 10.0, 1e-5);
    bound.cleanup();
    EXPECT_FALSE(bound.isAvailable());
    EXPECT_FALSE(bound.numSpeakers());
}

TEST_F(LSEENDDiarizerTest, WholeRecordingsAndStreamsFindTheSameTurns) {
    LSEENDDiarizer whole(model());
    int calls = 0;
    std::int64_t lastDone = 0, total = 0;
    const auto timeline = whole.processComplete(conversation(), std::nullopt, std::nullopt, true,
                                                [&](std::int64_t done, std::int64_t all, std::int64_t chunks) {
                                                    ++calls;
                                                    lastDone = done;
                                                    total = all;
                                                    EXPECT_EQ(chunks, calls);
                                                });
    expectConversation(allTurns(*timeline));
    EXPECT_TRUE(whole.isFinalized());
    EXPECT_GT(calls, 10);
    EXPECT_EQ(lastDone, total);
    // Every frame of audio is accounted for: 5 s of 0.1 s frames, and the
    // silence that released the right context.
    EXPECT_GE(timeline->numFinalizedFrames(), 50);
    EXPECT_EQ(whole.finalizeSession(), std::nullopt);

    // Streamed in pieces of odd sizes.
    LSEENDDiarizer streamed(model());
    const std::vector<float> audio = conversation();
    std::size_t at = 0;
    for (std::size_t piece = 777; at < audio.size(); piece = piece * 3 % 2000 + 1) {
        const std::size_t n = std::min(piece, audio.size() - at);
        streamed.process(std::span<const float>(audio).subspan(at, n));
        at += n;
    }
    ASSERT_TRUE(streamed.finalizeSession());
    EXPECT_EQ(streamed.timeline()->finalizedPredictions(), timeline->finalizedPredictions());

    // Without completing the end, the last incomplete chunk stays queued
    // until the session is finalized.
    LSEENDDiarizer open(model());
    const auto partial = open.processComplete(conversation(), std::nullopt, std::nullopt, false);
    EXPECT_FALSE(open.isFinalized());
    const std::int64_t before = partial->numFinalizedFrames();
    EXPECT_LT(before, timeline->numFinalizedFrames());
    ASSERT_TRUE(open.finalizeSession());
    EXPECT_EQ(open.timeline()->finalizedPredictions(), timeline->finalizedPredictions());

    // The same conversation at 16 kHz is resampled to the model's rate.
    LSEENDDiarizer resampled(model());
    expectConversation(allTurns(*resampled.processComplete(conversation(16000), 16000.0)));
}

// Audio after finalizeSession() would follow the end-of-stream silence and
// land late: it is refused and changes nothing, and reset() opens a stream
// whose turns sit at their own times again.
TEST_F(LSEENDDiarizerTest, AFinalizedStreamRefusesAudioUntilReset) {
    LSEENDDiarizer diarizer(model());
    diarizer.process(conversation());
    ASSERT_TRUE(diarizer.finalizeSession());
    const auto before = diarizer.timeline()->finalizedPredictions();
    for (const bool withProcess : {false, true}) {
        SCOPED_TRACE(withProcess ? "process(samples)" : "addAudio");
        try {
            if (withProcess)
                diarizer.process(conversation());
            else
                diarizer.addAudio(conversation());
            ADD_FAILURE() << "accepted";
        } catch (const LSEENDError& e) {
            EXPECT_EQ(e.kind(), LSEENDError::Kind::sessionFinalized);
            EXPECT_STREQ(e.what(), "Audio after finalizeSession() is refused; call reset() to start a new session.");
        }
    }
    EXPECT_NO_THROW(diarizer.addAudio({}));
    EXPECT_EQ(diarizer.process(), std::nullopt);
    EXPECT_EQ(diarizer.finalizeSession(), std::nullopt);
    EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), before);

    diarizer.reset();
    diarizer.process(conversation());
    ASSERT_TRUE(diarizer.finalizeSession());
    expectConversation(allTurns(*diarizer.timeline()));

    // A successful enrolment restarts the stream too.
    ASSERT_TRUE(diarizer.enrollSpeaker(sound({{0.5, 0}, {1.5, 2500}, {0.5, 0}}), std::nullopt, std::nullopt, false));
    EXPECT_NO_THROW(diarizer.addAudio(conversation()));
}

TEST_F(LSEENDDiarizerTest, AudioFilesAreReadAtTheModelsRate) {
    const std::vector<float> audio = conversation(16000);
    const auto bytes = AudioWAV::data(audio, 16000, false);
    const auto path = dir_.path() / "conversation.wav";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    LSEENDDiarizer diarizer(model());
    expectConversation(allTurns(*diarizer.processComplete(path)));
    EXPECT_THROW(diarizer.processComplete(dir_.path() / "missing.wav"), std::exception);
}

TEST_F(LSEENDDiarizerTest, WarmUpFramesAreDroppedAfterEachRestart) {
    // The first convDelay output frames after a restart are dropped, at most
    // a chunk (4 frames) per chunk: with a delay of 1 the chunks give 3, 4,
    // 4, ...; with a delay of 6 they give 0, 2, 4, ...
    struct Case {
        int convDelay;
        std::vector<std::int64_t> framesAfterChunks;
    };
    for (const Case& c : {Case{1, {3, 7, 11}}, Case{6, {0, 2, 6}}}) {
        SCOPED_TRACE(c.convDelay);
        LSEENDMetadata m = tinyLSEENDMetadata();
        m.convDelay = c.convDelay;
        const auto name = "delay" + std::to_string(c.convDelay) + ".mlmodelc";
        LSEENDDiarizer diarizer(LSEENDModel::open(writeLSEENDModel(dir_.path() / name, m)));
        for (int restart = 0; restart < 2; ++restart) {
            std::vector<std::int64_t> frames;
            // 0.4 s of audio is one chunk; the first needs the context as well.
            diarizer.addAudio(sound({{0.6, 0}}));
            for (int chunk = 0; chunk < 3; ++chunk) {
                while (diarizer.framesFedToModel() < 4 * (chunk + 1)) {
                    diarizer.process();
                    if (diarizer.framesFedToModel() < 4 * (chunk + 1)) diarizer.addAudio(sound({{0.1, 0}}));
                }
                ASSERT_EQ(diarizer.framesFedToModel(), 4 * (chunk + 1));
                frames.push_back(diarizer.numFramesProcessed());
            }
            EXPECT_EQ(frames, c.framesAfterChunks);
            EXPECT_FALSE(diarizer.process());
            diarizer.reset();
            EXPECT_EQ(diarizer.numFramesProcessed(), 0);
        }
    }
}

// One model serves several diarizers on several threads; each gets the
// results it would get alone.
TEST_F(LSEENDDiarizerTest, DiarizersShareOneModelAcrossThreads) {
    const auto shared = model();
    LSEENDDiarizer alone(shared);
    const auto expected = alone.processComplete(conversation())->finalizedPredictions();
    std::vector<std::vector<float>> results(3);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&shared, &result] {
            LSEENDDiarizer diarizer(shared);
            result = diarizer.processComplete(conversation())->finalizedPredictions();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

// A chunk that fails ends the call with the model's error, yet the chunks
// before it reach the timeline, and the failed chunk's frames stand in as
// unknown, so frame numbers keep matching audio time.
TEST_F(LSEENDDiarizerTest, AFailedChunkKeepsTheTimelineAlignedWithTheAudio) {
    LSEENDDiarizer diarizer(model(2));
    diarizer.addAudio(conversation());
    EXPECT_THROW(diarizer.process(), std::exception);
    const auto timeline = diarizer.timeline();
    EXPECT_EQ(timeline->numFinalizedFrames(), 3 + 4 + 4);
    const auto stored = timeline->finalizedPredictions();
    ASSERT_EQ(stored.size(), 22u);
    for (std::size_t i = 0; i < 14; ++i) EXPECT_FALSE(std::isnan(stored[i])) << i;
    for (std::size_t i = 14; i < 22; ++i) EXPECT_TRUE(std::isnan(stored[i])) << i;
}

// The whole-recording loop cancelled after n chunks: the call throws, the
// timeline holds exactly those chunks' frames (3 for the first, 4 for each
// further one) at their audio time, not finalized, and finalizeSession()
// finishes the recording as the uncancelled call does.
TEST_F(LSEENDDiarizerTest, CancellingAWholeRecordingKeepsTheChunksAlreadyRun) {
    const auto shared = model();
    const auto audio = conversation();
    const auto reference = LSEENDDiarizer(shared).processComplete(audio)->finalizedPredictions();
    for (std::int64_t n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        LSEENDDiarizer diarizer(shared);
        EXPECT_EQ(testing::processCompleteCancelledAfter(diarizer, audio, n), n);
        EXPECT_FALSE(diarizer.isFinalized());
        EXPECT_EQ(diarizer.numFramesProcessed(), n > 0 ? 3 + 4 * (n - 1) : 0);
        EXPECT_TRUE(testing::isPrefixOf(diarizer.timeline()->finalizedPredictions(), reference));
        ASSERT_TRUE(diarizer.finalizeSession());
        EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), reference);
    }
}

// A cancelled streaming step keeps what earlier steps delivered and takes no
// audio away, also in finalizeSession(), which queues the end silence once.
TEST_F(LSEENDDiarizerTest, CancelledStreamingStepsLoseNoAudio) {
    const auto shared = model();
    const auto audio = conversation();
    LSEENDDiarizer uncancelled(shared);
    const auto reference = testing::streamedPredictions(uncancelled, audio);
    for (bool inFinalize : {false, true}) {
        SCOPED_TRACE(inFinalize);
        LSEENDDiarizer diarizer(shared);
        testing::expectCancelledStepLosesNoAudio(diarizer, audio, inFinalize, reference, [&] {
            EXPECT_FALSE(diarizer.isFinalized());
            // The cancelled finalizeSession() queued the end silence: audio
            // now would follow it, so it is refused and the next
            // finalizeSession() still gives the uncancelled stream's frames.
            if (inFinalize) {
                try {
                    diarizer.addAudio(std::span<const float>(audio).first(audio.size() / 4));
                    ADD_FAILURE() << "audio after the queued end silence was accepted";
                } catch (const LSEENDError& e) {
                    EXPECT_EQ(e.kind(), LSEENDError::Kind::sessionFinalized);
                }
            }
        });
    }
}

TEST_F(LSEENDDiarizerTest, EnrolmentNamesTheSlotOfTheVoice) {
    LSEENDDiarizer diarizer(model());
    diarizer.process(sound({{1, 0}, {0.5, 2500}}));
    const auto speaker =
        diarizer.enrollSpeaker(sound({{0.5, 0}, {1.5, 2500}, {0.5, 0}}), std::nullopt, std::string("Ana"), false);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->index(), 1);
    EXPECT_EQ(speaker->name(), std::optional<std::string>("Ana"));
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 0);
    EXPECT_EQ(diarizer.framesFedToModel(), 0);

    // processComplete keeps the enrolled speaker while nothing was diarized since.
    const auto timeline = diarizer.processComplete(conversation());
    EXPECT_EQ(timeline->speakers().at(1), speaker);
    expectConversation(allTurns(*timeline));
    // After a run with turns, a new whole recording drops the speakers.
    EXPECT_NE(diarizer.processComplete(conversation())->speakers().at(1), speaker);
}

// An enrolment that is refused or fails leaves the diarizer exactly as it
// was: pending audio, model state, timeline and counters. Continuing gives
// the results of a diarizer that never tried.
TEST_F(LSEENDDiarizerTest, RefusedOrFailedEnrolmentRestoresTheSession) {
    struct Case {
        const char* name;
        int failFromChunk;
        std::vector<float> enrolment;
        bool named;
        bool throws;
    };
    const std::vector<Case> cases = {
        {"no speech", 0, sound({{1.5, 0}}), true, false},
        {"slot taken by a named speaker", 0, sound({{0.5, 0}, {1.5, 300}, {0.5, 0}}), true, false},
        {"the model fails on the enrolment audio", 4, sound({{0.5, 0}, {1.5, 300}, {0.5, 0}}), true, true},
    };
    const std::vector<float> before = sound({{1, 0}, {0.73, 300}});
    const std::vector<float> after = sound({{0.5, 300}, {1, 0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = model(c.failFromChunk);
        LSEENDDiarizer tried(shared);
        LSEENDDiarizer reference(model(c.failFromChunk));
        for (LSEENDDiarizer* d : {&tried, &reference}) {
            d->timeline()->upsertSpeaker(std::string("Bo"), 0);
            d->process(before);
        }
        const auto snapshot = tried.timeline()->takeSnapshot();
        const auto state = sessionState(tried);
        const std::int64_t ready = tried.session()->readyChunks();
        if (c.throws) {
            EXPECT_ANY_THROW(tried.enrollSpeaker(c.enrolment, std::nullopt, std::string("Ana"), false));
        } else {
            EXPECT_EQ(tried.enrollSpeaker(c.enrolment, std::nullopt, std::string("Ana"), false), nullptr);
        }
        EXPECT_EQ(sessionState(tried), state);
        EXPECT_EQ(tried.session()->readyChunks(), ready);
        EXPECT_EQ(tried.framesFedToModel(), reference.framesFedToModel());
        const auto now = tried.timeline()->takeSnapshot();
        EXPECT_EQ(now.finalizedPredictions, snapshot.finalizedPredictions);
        EXPECT_EQ(now.numFinalizedFrames, snapshot.numFinalizedFrames);
        EXPECT_EQ(tried.timeline()->speakers().size(), 1u);
        EXPECT_EQ(tried.timeline()->speakers().at(0)->name(), std::optional<std::string>("Bo"));

        if (c.throws) continue;  // that model fails from here on anyway
        tried.process(after);
        reference.process(after);
        tried.finalizeSession();
        reference.finalizeSession();
        EXPECT_EQ(tried.timeline()->finalizedPredictions(), reference.timeline()->finalizedPredictions());
        EXPECT_EQ(allTurns(*tried.timeline()), allTurns(*reference.timeline()));
    }
}

}  // namespace
}  // namespace ossavin
