#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

#include "../diarizer_cancellation.h"
#include "base/concurrency/cancellation.h"
#include "ossavin/diarizer/sortformer/sortformer_diarizer.h"
#include "ossavin/shared/audio_wav.h"
#include "sortformer_model_writer.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::sound;
using testing::tinySortformerConfig;
using testing::writeSortformerModel;
using Turn = std::tuple<int, std::int64_t, std::int64_t>;

// Speaker 0 (a low tone) from 1 s to 2 s, speaker 1 (a high tone) from 3 s
// to 4 s, then 0.5 s of silence: the stream ends inside a chunk's right context.
std::vector<float> conversation(int rate = 16000) {
    return sound({{1, 0}, {1, 300}, {1, 0}, {1, 2500}, {0.5, 0}}, rate);
}

std::vector<Turn> allTurns(const DiarizerTimeline& timeline) {
    std::vector<Turn> out;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& list : {speaker->finalizedSegments(), speaker->tentativeSegments()})
            for (const auto& s : list) out.emplace_back(slot, s.startFrame, s.endFrame);
    }
    return out;
}

// 0.08 s frames: 1 s = 12.5 frames.
void expectConversation(const std::vector<Turn>& turns) {
    ASSERT_EQ(turns.size(), 2u);
    const Turn expected[] = {{0, 12, 25}, {1, 37, 50}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::get<0>(turns[i]), std::get<0>(expected[i]));
        EXPECT_NEAR(std::get<1>(turns[i]), std::get<1>(expected[i]), 1) << i;
        EXPECT_NEAR(std::get<2>(turns[i]), std::get<2>(expected[i]), 1) << i;
    }
}

class SortformerDiarizerTest : public ::testing::Test {
protected:
    std::unique_ptr<SortformerDiarizer> makeDiarizer() {
        auto diarizer = std::make_unique<SortformerDiarizer>(config);
        diarizer->initialize(model);
        return diarizer;
    }

    mlrt::testing::TempDir dir;
    SortformerConfig config = tinySortformerConfig();
    std::filesystem::path model = writeSortformerModel(dir.path() / "m.mlmodelc", config);
};

// 4.5 s: 451 mel frames, 57 frames of 0.08 s. Whatever the piece size, the
// stream gives the same probabilities as one append, and the timeline ends
// with the audio although the last chunk never got its full right context.
TEST_F(SortformerDiarizerTest, StreamingInPiecesMatchesOneAppendAndCoversTheWholeAudio) {
    const auto audio = conversation();
    std::vector<float> reference;
    for (std::size_t piece : {audio.size(), std::size_t{160}, std::size_t{1000}, std::size_t{7919}}) {
        SCOPED_TRACE(piece);
        auto diarizer = makeDiarizer();
        int updates = 0;
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            const auto part = std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at));
            if (diarizer->process(part)) ++updates;
        }
        EXPECT_GT(updates, 0);
        diarizer->finalizeSession();
        const auto timeline = diarizer->timeline();
        EXPECT_EQ(timeline->numTentativeFrames(), 0);
        EXPECT_EQ(timeline->numFinalizedFrames(), 57);
        EXPECT_EQ(diarizer->numFramesProcessed(), 57);
        expectConversation(allTurns(*timeline));
        if (reference.empty())
            reference = timeline->finalizedPredictions();
        else
            EXPECT_EQ(timeline->finalizedPredictions(), reference);
    }
    // The cache filled and was compressed along the way.
    auto diarizer = makeDiarizer();
    diarizer->process(audio);
    EXPECT_EQ(diarizer->state().spkcacheLength, config.spkcacheLen);
}

TEST_F(SortformerDiarizerTest, WholeRecordingMatchesTheStreamAndReadsFiles) {
    const auto audio = conversation();
    auto streaming = makeDiarizer();
    streaming->process(audio);
    streaming->finalizeSession();
    const auto expected = streaming->timeline()->finalizedPredictions();

    auto diarizer = makeDiarizer();
    std::vector<std::int64_t> chunks;
    std::int64_t lastDone = 0;
    const auto timeline = diarizer->processComplete(audio, std::nullopt, std::nullopt, true,
                                                    [&](std::int64_t done, std::int64_t total, std::int64_t c) {
                                                        EXPECT_LE(done, total);
                                                        EXPECT_GE(done, lastDone);
                                                        lastDone = done;
                                                        chunks.push_back(c);
                                                    });
    EXPECT_EQ(timeline, diarizer->timeline());
    EXPECT_EQ(timeline->finalizedPredictions(), expected);
    ASSERT_FALSE(chunks.empty());
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i], static_cast<std::int64_t>(i + 1));
    expectConversation(allTurns(*timeline));

    // Not finalized: the last chunk's look-ahead stays provisional.
    diarizer->processComplete(audio, std::nullopt, std::nullopt, false);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames() + diarizer->timeline()->numTentativeFrames(), 57);

    // A 48 kHz file is read and brought to 16 kHz.
    const auto wav = AudioWAV::data(conversation(48000), 48000, false);
    const auto path = dir.path() / "conversation.wav";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    expectConversation(allTurns(*makeDiarizer()->processComplete(path)));
}

// The whole-recording loop cancelled after n chunks: the call throws, the
// timeline holds exactly those chunks' frames at their audio time (2 final
// frames per chunk, the last chunk's 1 look-ahead frame provisional), and the
// model runs no further chunk.
TEST_F(SortformerDiarizerTest, CancellingAWholeRecordingKeepsTheChunksAlreadyRun) {
    const auto audio = conversation();
    const auto reference = makeDiarizer()->processComplete(audio)->finalizedPredictions();
    for (std::int64_t n : {0, 1, 3, 10}) {
        SCOPED_TRACE(n);
        auto diarizer = makeDiarizer();
        EXPECT_EQ(testing::processCompleteCancelledAfter(*diarizer, audio, n), n);
        const auto timeline = diarizer->timeline();
        EXPECT_EQ(timeline->numFinalizedFrames(), 2 * n);
        EXPECT_EQ(timeline->numTentativeFrames(), n > 0 ? 1 : 0);
        EXPECT_EQ(diarizer->numFramesProcessed(), n > 0 ? 2 * n + 1 : 0);
        EXPECT_TRUE(testing::isPrefixOf(timeline->finalizedPredictions(), reference));
        // The same diarizer runs the whole recording afterwards.
        EXPECT_EQ(diarizer->processComplete(audio)->finalizedPredictions(), reference);
    }
}

// A cancelled streaming step throws, keeps what earlier steps delivered and
// takes no audio away: the stream resumed afterwards gives the same result as
// one never cancelled, also when the cancellation hits finalizeSession().
TEST_F(SortformerDiarizerTest, CancelledStreamingStepsLoseNoAudio) {
    const auto audio = conversation();
    const auto reference = testing::streamedPredictions(*makeDiarizer(), audio);
    for (bool inFinalize : {false, true}) {
        SCOPED_TRACE(inFinalize);
        auto diarizer = makeDiarizer();
        testing::expectCancelledStepLosesNoAudio(*diarizer, audio, inFinalize, reference);
        EXPECT_EQ(diarizer->numFramesProcessed(), 57);
    }
}

// finalizeSession() cancelled after it ran n chunks of the rest of a stream:
// it throws with exactly those chunks in the timeline (2 final frames each)
// at their audio time, refuses more audio, and the next finalizeSession()
// finishes the stream as if it had never been cancelled.
TEST_F(SortformerDiarizerTest, CancellingFinalizeSessionKeepsTheChunksAlreadyRun) {
    const auto audio = conversation();
    const auto reference = testing::streamedPredictions(*makeDiarizer(), audio);
    const auto half = std::span<const float>(audio).first(audio.size() / 2);
    const auto rest = std::span<const float>(audio).subspan(audio.size() / 2);
    for (std::int64_t n : {1, 4}) {
        SCOPED_TRACE(n);
        auto diarizer = makeDiarizer();
        diarizer->process(half);
        const auto frames = diarizer->numFramesProcessed();
        diarizer->addAudio(rest);
        std::stop_source stop;
        std::int64_t ran = 0;
        {
            const base::StopTokenScope scope(stop.get_token());
            EXPECT_THROW(diarizer->finalizeSession([&](std::int64_t, std::int64_t, std::int64_t) {
                if (++ran == n) stop.request_stop();
            }),
                         base::CancellationError);
        }
        EXPECT_EQ(ran, n);
        const auto timeline = diarizer->timeline();
        EXPECT_EQ(timeline->numFinalizedFrames(), frames + 2 * n);
        EXPECT_EQ(diarizer->numFramesProcessed(), frames + 2 * n);
        EXPECT_TRUE(testing::isPrefixOf(timeline->finalizedPredictions(), reference));
        EXPECT_THROW(diarizer->addAudio(rest), SortformerError);
        ASSERT_TRUE(diarizer->finalizeSession());
        EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), reference);
        EXPECT_EQ(diarizer->numFramesProcessed(), 57);
    }
}

// A cancellation that arrives while one step runs many chunks: the chunks
// already run reach the timeline before the error. Another thread cancels
// after a growing delay until one attempt lands inside the step; whatever
// the timing, the timeline then holds a prefix of the uncancelled stream's
// frames and the resumed stream ends with the same result.
TEST_F(SortformerDiarizerTest, ACancellationInsideAStepDeliversTheChunksAlreadyRun) {
    testing::SortformerModelOptions options;
    options.hiddenLayers = 2;
    const auto slow = writeSortformerModel(dir.path() / "slow.mlmodelc", config, options);
    std::vector<float> audio;
    for (int i = 0; i < 6; ++i) {
        const auto part = conversation();
        audio.insert(audio.end(), part.begin(), part.end());
    }
    SortformerDiarizer uncancelled(config);
    uncancelled.initialize(slow);
    uncancelled.process(audio);
    uncancelled.finalizeSession();
    const auto reference = uncancelled.timeline()->finalizedPredictions();

    bool landedInside = false;
    for (int micros = 50; micros < 2'000'000 && !landedInside; micros *= 2) {
        SCOPED_TRACE(micros);
        SortformerDiarizer diarizer(config);
        diarizer.initialize(slow);
        diarizer.addAudio(audio);
        std::stop_source stop;
        std::jthread canceller([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(micros));
            stop.request_stop();
        });
        bool threw = false;
        {
            const base::StopTokenScope scope(stop.get_token());
            try {
                diarizer.process();
            } catch (const base::CancellationError&) {
                threw = true;
            }
        }
        canceller.join();
        const auto timeline = diarizer.timeline();
        const auto finalized = timeline->finalizedPredictions();
        ASSERT_LE(finalized.size(), reference.size());
        EXPECT_TRUE(std::equal(finalized.begin(), finalized.end(), reference.begin()));
        EXPECT_EQ(diarizer.numFramesProcessed(), timeline->numFinalizedFrames());
        landedInside = threw && timeline->numFinalizedFrames() > 0;
        diarizer.process();
        diarizer.finalizeSession();
        EXPECT_EQ(diarizer.timeline()->finalizedPredictions(), reference);
    }
    EXPECT_TRUE(landedInside) << "no cancellation arrived while chunks were running";
}

TEST_F(SortformerDiarizerTest, AudioAfterFinalizationIsRefusedUntilReset) {
    auto diarizer = makeDiarizer();
    const auto audio = conversation();
    diarizer->process(audio);
    EXPECT_TRUE(diarizer->finalizeSession());
    EXPECT_FALSE(diarizer->finalizeSession());
    const auto frames = diarizer->numFramesProcessed();
    for (int call = 0; call < 2; ++call) {
        try {
            if (call == 0) diarizer->addAudio(audio);
            if (call == 1) diarizer->process(audio);
            ADD_FAILURE() << "accepted";
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), SortformerError::Kind::invalidState);
        }
    }
    EXPECT_EQ(diarizer->numFramesProcessed(), frames);
    EXPECT_NO_THROW(diarizer->addAudio({}));
    diarizer->reset();
    EXPECT_NO_THROW(diarizer->process(audio));
    EXPECT_GT(diarizer->numFramesProcessed(), 0);

    SortformerDiarizer bare(config);
    EXPECT_FALSE(bare.isAvailable());
    EXPECT_NO_THROW(bare.addAudio(std::vector<float>(100, 0.0f)));
    EXPECT_THROW(bare.process(), SortformerError);
    EXPECT_THROW(bare.finalizeSession(), SortformerError);
}

TEST_F(SortformerDiarizerTest, AModelOfAnotherGeometryIsRefused) {
    testing::SortformerModelOptions options;
    options.metadataJson =
        R"({"chunk_len": "2", "chunk_left_context": "1", "chunk_right_context": "1", "fifo_len": "8", "spkcache_len": "16"})";
    const auto other = writeSortformerModel(dir.path() / "other.mlmodelc", config, options);
    SortformerDiarizer diarizer(config);
    try {
        diarizer.initialize(other);
        ADD_FAILURE() << "accepted";
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.kind(), SortformerError::Kind::configurationError);
        EXPECT_NE(std::string(e.what()).find("fifoLen=8"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(diarizer.isAvailable());
}

TEST_F(SortformerDiarizerTest, EnrolmentNamesTheSlotAndAFailedOneLeavesTheSessionIntact) {
    auto diarizer = makeDiarizer();
    const auto low = sound({{0.2, 0}, {1.5, 300}, {0.3, 0}});
    EXPECT_EQ(diarizer->enrollSpeaker({}, std::nullopt, "Nobody", false), nullptr);
    const auto alice = diarizer->enrollSpeaker(low, std::nullopt, "Alice", false);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->index(), 0);
    EXPECT_EQ(alice->name(), "Alice");
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    const auto enrolled = diarizer->state();
    EXPECT_GT(enrolled.fifoLength + enrolled.spkcacheLength, 0);

    // Stream a little, then fail two enrolments: the same voice again
    // (its slot is named) and too little audio. The session stays as it was.
    diarizer->process(sound({{1.0, 2500}}));
    const auto frames = diarizer->numFramesProcessed();
    const auto predictions = diarizer->timeline()->finalizedPredictions();
    const auto state = diarizer->state();
    ASSERT_GT(frames, 0);
    EXPECT_EQ(diarizer->enrollSpeaker(low, std::nullopt, "Bob", false), nullptr);
    EXPECT_EQ(diarizer->enrollSpeaker(sound({{0.1, 300}}), std::nullopt, "Carol", false), nullptr);
    EXPECT_EQ(diarizer->numFramesProcessed(), frames);
    EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), predictions);
    EXPECT_EQ(diarizer->state().fifo, state.fifo);
    EXPECT_EQ(diarizer->state().spkcache, state.spkcache);
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "Alice");
    // The stream goes on where it stopped.
    diarizer->process(sound({{1.0, 2500}}));
    EXPECT_GT(diarizer->numFramesProcessed(), frames);

    // With permission the slot takes the new name.
    const auto bob = diarizer->enrollSpeaker(low, std::nullopt, "Bob", true);
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->index(), 0);
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "Bob");
}

}  // namespace
}  // namespace ossavin
