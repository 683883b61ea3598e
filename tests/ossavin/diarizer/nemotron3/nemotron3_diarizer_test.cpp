/*
 * Exercises the Nemotron 3 diarizer, directly and through its streaming wrapper, on synthetic
 * audio and a tiny model written to a temporary folder. Whole-recording runs serve as the
 * reference, and the same samples streamed in pieces must give the same probabilities within 1e-4.
 * The frame counts follow one rule: n samples at 16 kHz give n / 160 + 1 mel frames, cut into
 * chunk cores of 16 frames. Results reach the tests through a sink that collects chunk by chunk,
 * which also lets a test cancel after an exact number of chunks. A finished stream must be reset
 * before it takes audio again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stop_token>
#include <vector>

#include "../diarizer_cancellation.h"
#include "base/concurrency/cancellation.h"
#include "nemotron3_model_writer.h"
#include "ossavin/diarizer/nemotron3/nemotron3_diarizer.h"
#include "ossavin/diarizer/nemotron3/nemotron3_streaming_diarizer.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

// The real mel front end (128 bands, 10 ms frames, F = U = 8) with a small
// model: 2 speakers, 4 dimensions, chunks of 2 encoder frames.
Nemotron3Config diarizerConfig(int rightContext = 1) {
    // Starts from the tiny geometry and replaces the frame sizes. The chunk stays 2 encoder
    // frames, so a core is 2 × 8 = 16 mel frames, or 2560 samples, and each right context frame
    // adds 8 more mel frames.
    Nemotron3Config c = testing::tinyNemotron3Config();
    c.melFeatures = 128;
    c.subsamplingFactor = 8;
    c.upsampleFactor = 8;
    c.chunkRightContext = rightContext;
    return c;
}

// The order of the members matters: the diarizer's initializer reads `dir` and `config`, so both
// must be declared before it. Destruction runs the other way, so the model folder outlives the
// diarizer.
struct DiarizerFixture {
    mlrt::testing::TempDir dir;
    Nemotron3Config config;
    Nemotron3Diarizer diarizer;

    explicit DiarizerFixture(int rightContext = 1)
        : config(diarizerConfig(rightContext)), diarizer(config, loadModels(dir.path(), config)) {}
    // Writes the model and loads it straight back with the same configuration, so graph shapes and
    // configuration agree. It is static so that tests building a streaming diarizer can use it
    // without a fixture.
    static Nemotron3Models loadModels(const std::filesystem::path& folder, const Nemotron3Config& config) {
        testing::writeNemotron3Model(folder, config);
        return Nemotron3Models::load(config, folder);
    }
};

// Two speakers: a low voice, then a high one, then both, at 16 kHz.
std::vector<float> twoSpeakerRecording(std::size_t samples) {
    // For 16000 samples the low tone sounds alone up to sample 5332, both sound from 5333 to 7999,
    // the high one alone from 8000 to 12000, and both again to the end. The content thus changes
    // between chunks, and a misplaced chunk would show in a comparison.
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double low =
            (i < samples / 2 || i > samples * 3 / 4) ? 0.3 * std::sin(2 * std::numbers::pi * 220 * t) : 0;
        const double high = i >= samples / 3 ? 0.2 * std::sin(2 * std::numbers::pi * 1800 * t) : 0;
        audio[i] = static_cast<float>(low + high);
    }
    return audio;
}

// Joins the chunk results in delivery order into one row-major list, frame by frame with one value
// per speaker. When `counts` is given, the frame count of each result is appended to it; the
// vector is not cleared first.
std::vector<float> concatenated(const std::vector<Nemotron3ChunkResult>& results, std::vector<std::int64_t>* counts) {
    std::vector<float> all;
    for (const auto& r : results) {
        all.insert(all.end(), r.probabilities.begin(), r.probabilities.end());
        if (counts) counts->push_back(r.frameCount);
    }
    return all;
}

// The stream's results, collected.
struct Collected {
    std::vector<Nemotron3ChunkResult> results;
    // The returned callback keeps a pointer to this object, so the object must outlive the sink
    // and must not be moved while it is in use.
    Nemotron3Diarizer::ChunkSink sink() {
        return [this](Nemotron3ChunkResult r) { results.push_back(std::move(r)); };
    }
};

// Feeds the audio `piece` samples at a time and processes after each append, as a live caller
// would, then flushes the rest with finishStream(). It resets first, so one diarizer can serve
// many runs. `piece` must be above zero or the loop never advances.
std::vector<float> streamInPieces(Nemotron3Diarizer& diarizer, const std::vector<float>& audio, std::size_t piece,
                                  std::vector<std::int64_t>* counts = nullptr) {
    diarizer.reset();
    Collected collected;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
        // The last piece may be shorter: 32000 samples in pieces of 999 give 32 full pieces and
        // one of 32 samples.
        const std::size_t n = std::min(piece, audio.size() - at);
        diarizer.appendAudio(std::span<const float>(audio).subspan(at, n));
        diarizer.processBufferedAudio(collected.sink());
    }
    diarizer.finishStream(collected.sink());
    return concatenated(collected.results, counts);
}

TEST(Nemotron3Diarizer, StreamingInPiecesOfAnySizeMatchesTheWholeRecording) {
    DiarizerFixture f;
    const std::vector<float> audio = twoSpeakerRecording(32000);
    const Nemotron3Diarizer::Probabilities whole = f.diarizer.processComplete(audio);
    // 32000 / 160 + 1 = 201 mel frames, with two probabilities per frame.
    EXPECT_EQ(whole.frameCount, 201);
    ASSERT_EQ(whole.probabilities.size(), 201u * 2);
    // Twelve full cores cover 192 frames and a thirteenth chunk takes the remaining 9.
    EXPECT_EQ(f.diarizer.lastProfile().chunkCount, 13);
    // The speakers' probabilities vary with the audio.
    EXPECT_NE(whole.probabilities[0], whole.probabilities[150 * 2]);

    // 1280 samples are 8 mel hops and 160 are one. 999 and 7 do not divide into hops, so partial
    // frames must be carried from one append to the next; with 7, most steps complete no frame at
    // all.
    for (std::size_t piece : {audio.size(), std::size_t{1280}, std::size_t{160}, std::size_t{999}, std::size_t{7}}) {
        const std::vector<float> streamed = streamInPieces(f.diarizer, audio, piece);
        EXPECT_EQ(f.diarizer.streamedFrameCount(), 201) << piece;
        // An assertion that stops the test, because the loop below indexes both vectors by the
        // streamed size.
        ASSERT_EQ(streamed.size(), whole.probabilities.size()) << piece;
        for (std::size_t i = 0; i < streamed.size(); ++i)
            ASSERT_NEAR(streamed[i], whole.probabilities[i], 1e-4) << piece << " at " << i;
    }
}

// A stream ending one partial right context after a core end: every result
// is exactly its chunk's core, so frame t of the stream stays audio frame t.
TEST(Nemotron3Diarizer, AStreamEndingInAPartialRightContextStaysAligned) {
    DiarizerFixture f(2);                                            // core 16 mel frames, right context 16
    const std::vector<float> audio = twoSpeakerRecording(36 * 160);  // 37 mel frames
    std::vector<std::int64_t> counts;
    const std::vector<float> streamed = streamInPieces(f.diarizer, audio, 640, &counts);
    // The 37 frames split into 16 + 16 + 5. When the second core ends at frame 32, only 5 of the
    // 16 right context frames exist. They serve as its shortened context and then as the core of
    // the last chunk, so they must be neither dropped nor counted twice.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{16, 16, 5}));
    const Nemotron3Diarizer::Probabilities whole = f.diarizer.processComplete(audio);
    EXPECT_EQ(whole.frameCount, 37);
    ASSERT_EQ(streamed.size(), whole.probabilities.size());
    for (std::size_t i = 0; i < streamed.size(); ++i) EXPECT_NEAR(streamed[i], whole.probabilities[i], 1e-4) << i;
}

TEST(Nemotron3Diarizer, AFinishedStreamRefusesAudioUntilReset) {
    DiarizerFixture f;
    const std::vector<float> audio = twoSpeakerRecording(4000);
    f.diarizer.appendAudio(audio);
    Collected collected;
    f.diarizer.finishStream(collected.sink());
    EXPECT_FALSE(collected.results.empty());
    collected.results.clear();
    // A try block rather than EXPECT_THROW, so that the kind of the error can be checked too.
    try {
        f.diarizer.appendAudio(audio);
        ADD_FAILURE() << "audio after finishStream was accepted";
    } catch (const Nemotron3Error& e) {
        EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState);
    }
    // Finishing again and processing again are harmless no-ops: the sink gets nothing and the
    // frame count stays at 4000 / 160 + 1 = 26.
    f.diarizer.finishStream(collected.sink());
    f.diarizer.processBufferedAudio(collected.sink());
    EXPECT_TRUE(collected.results.empty());
    EXPECT_EQ(f.diarizer.streamedFrameCount(), 26);
    f.diarizer.reset();
    EXPECT_NO_THROW(f.diarizer.appendAudio(audio));
    // The count is back at zero, and appending alone does not raise it: frames count once a chunk
    // has been processed.
    EXPECT_EQ(f.diarizer.streamedFrameCount(), 0);
}

TEST(Nemotron3Diarizer, ASilentMaskSkipsEveryChunkAndLeavesTheStateEmpty) {
    DiarizerFixture f;
    const std::vector<float> audio = twoSpeakerRecording(8000);
    // The mask has one entry per mel frame, 8000 / 160 + 1 = 51, all marked as not speech.
    const auto result = f.diarizer.processComplete(audio, std::vector<bool>(51, false));
    EXPECT_EQ(result.frameCount, 51);
    // Skipped chunks still fill their place with zeros, 51 × 2 values, so frame numbers keep
    // matching audio time.
    EXPECT_EQ(result.probabilities, std::vector<float>(102, 0.0f));
    EXPECT_EQ(f.diarizer.lastProfile().chunkCount, 0);
    // Cores of 16, 16, 16 and 3 frames make four chunks. As none of them runs, the FIFO and the
    // speaker cache stay empty as well.
    EXPECT_EQ(f.diarizer.lastProfile().skippedChunks, 4);
    EXPECT_EQ(f.diarizer.state().fifoLength, 0);
    EXPECT_EQ(f.diarizer.state().spkcacheLength, 0);
    // Speech in the first core only: one chunk runs.
    std::vector<bool> mask(51, false);
    // Frame 3 lies in the first core, frames 0 to 15; the other three cores hold no speech and are
    // skipped.
    mask[3] = true;
    Collected collected;
    const auto masked = f.diarizer.processComplete(audio, mask, collected.sink());
    EXPECT_EQ(f.diarizer.lastProfile().chunkCount, 1);
    // The sink gets every chunk, skipped ones as zeros, adding up to the result.
    EXPECT_EQ(collected.results.size(), 4u);
    EXPECT_EQ(concatenated(collected.results, nullptr), masked.probabilities);
    // Empty audio gives no frames, not the single frame that n / 160 + 1 would suggest.
    EXPECT_EQ(f.diarizer.processComplete({}).frameCount, 0);
}

// Both chunk loops stop before the next chunk once the task is cancelled.
TEST(Nemotron3Diarizer, CancellationStopsTheChunkLoops) {
    DiarizerFixture f;
    const std::vector<float> audio = twoSpeakerRecording(16000);
    (void)f.diarizer.processComplete(audio);
    // Kept for comparison: a cancelled run must leave the profile of the last completed run
    // untouched.
    const auto profile = f.diarizer.lastProfile();
    std::stop_source stop;
    // Requested before either call starts, so not even the first chunk may run.
    stop.request_stop();
    {
        // The calls take no token argument; they see the one this scope installs. Once the block
        // ends they run uncancelled again.
        base::StopTokenScope scope(stop.get_token());
        EXPECT_THROW((void)f.diarizer.processComplete(audio), base::CancellationError);
        EXPECT_EQ(f.diarizer.lastProfile(), profile);
        f.diarizer.reset();
        f.diarizer.appendAudio(audio);
        EXPECT_THROW(f.diarizer.processBufferedAudio([](Nemotron3ChunkResult) {}), base::CancellationError);
    }
    // No chunk ran, yet the appended audio is still buffered: the next call yields results without
    // another appendAudio().
    EXPECT_EQ(f.diarizer.streamedFrameCount(), 0);
    Collected collected;
    f.diarizer.processBufferedAudio(collected.sink());
    EXPECT_FALSE(collected.results.empty());
}

// A stream cancelled after n chunks of one call, in the buffered step or in
// finishStream(): the call throws having handed exactly those n chunks over,
// and the stream resumed afterwards gives exactly the uncancelled result.
TEST(Nemotron3Diarizer, ACancelledStreamDeliversTheChunksAlreadyRunAndResumes) {
    DiarizerFixture f;
    const std::vector<float> audio = twoSpeakerRecording(16000);  // 7 chunks
    // Made through the streaming path too, so the resumed runs can be compared for exact equality
    // instead of within a tolerance.
    const std::vector<float> reference = streamInPieces(f.diarizer, audio, audio.size());
    for (bool inFinish : {false, true}) {
        for (std::size_t n : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << "finish " << inFinish << ", after " << n << " chunks");
            f.diarizer.reset();
            f.diarizer.appendAudio(audio);
            // A stop request cannot be taken back, so each case needs its own source.
            std::stop_source stop;
            Collected collected;
            // Requests the stop while the n-th result is being delivered. That chunk is already
            // complete, and the loop notices the request before chunk n + 1.
            const auto sink = [&](Nemotron3ChunkResult r) {
                collected.results.push_back(std::move(r));
                if (collected.results.size() == n) stop.request_stop();
            };
            {
                const base::StopTokenScope scope(stop.get_token());
                if (inFinish)
                    EXPECT_THROW(f.diarizer.finishStream(sink), base::CancellationError);
                else
                    EXPECT_THROW(f.diarizer.processBufferedAudio(sink), base::CancellationError);
            }
            ASSERT_EQ(collected.results.size(), n);
            std::int64_t frames = 0;
            for (const auto& r : collected.results) frames += r.frameCount;
            // The count covers delivered frames only: after 4 chunks it is 4 × 16 = 64.
            EXPECT_EQ(f.diarizer.streamedFrameCount(), frames);
            // A cancelled finishStream() has already closed the input, although chunks remain to
            // be run.
            if (inFinish) EXPECT_THROW(f.diarizer.appendAudio(audio), Nemotron3Error);
            // Both calls append to the results gathered before the cancellation, so a lost or
            // repeated chunk would break the equality with the reference.
            f.diarizer.processBufferedAudio(collected.sink());
            f.diarizer.finishStream(collected.sink());
            EXPECT_EQ(concatenated(collected.results, nullptr), reference);
            EXPECT_EQ(f.diarizer.streamedFrameCount(), 101);
        }
    }
}

TEST(Nemotron3Diarizer, SegmentsFollowThresholdAndMinimumDuration) {
    const std::vector<float> one = {0.2f, 0.6f, 0.7f, 0.4f};
    // Frames 1 and 2 exceed 0.5. The segment starts at 1 × 0.01 s and ends where frame 3 begins,
    // at 0.03 s; its 0.02 s pass a minimum of 0.015 s but not the 0.025 s tried below.
    auto kept = Nemotron3Diarizer::segments(one, 4, 1, 0.5f, 0.01f, 0.015f);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FLOAT_EQ(kept[0].startSeconds, 0.01f);
    EXPECT_FLOAT_EQ(kept[0].endSeconds, 0.03f);
    EXPECT_TRUE(Nemotron3Diarizer::segments(one, 4, 1, 0.5f, 0.01f, 0.025f).empty());
    // The threshold is strict: a probability equal to it does not count as speech.
    EXPECT_TRUE(Nemotron3Diarizer::segments(std::vector<float>{0.5f, 0.5f}, 2, 1, 0.5f, 0.01f, 0).empty());
    // Two speakers starting together, one lasting to the end.
    const std::vector<float> two = {0.9f, 0.9f, 0.1f, 0.9f};
    // The values are frame by frame: (0.9, 0.9), then (0.1, 0.9). Speaker 0 stops after one frame,
    // while speaker 1 is still active when the data ends and its segment is closed there, at 0.02
    // s.
    const auto both = Nemotron3Diarizer::segments(two, 2, 2, 0.5f, 0.01f, 0);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], (Nemotron3Segment{0, 0.0f, 0.01f}));
    EXPECT_EQ(both[1], (Nemotron3Segment{1, 0.0f, 0.02f}));
    // Three frames of two speakers need six values and only four are given, so the size mismatch
    // is an error.
    EXPECT_THROW(Nemotron3Diarizer::segments(two, 3, 2, 0.5f, 0.01f, 0), Nemotron3Error);
}

// Through the common contract: streamed audio reaches the timeline as the
// whole recording does, and audio after finalization is refused.
TEST(Nemotron3StreamingDiarizer, StreamsIntoTheTimelineAndRefusesAudioAfterFinalization) {
    mlrt::testing::TempDir dir;
    const Nemotron3Config config = diarizerConfig();
    Nemotron3StreamingDiarizer diarizer(config, DiarizerFixture::loadModels(dir.path(), config));
    const std::vector<float> audio = twoSpeakerRecording(16000);
    // 2000 divides 16000, so the fixed-length subspan below never runs past the end. It is also
    // 12.5 mel hops, so steps end in the middle of a frame.
    for (std::size_t at = 0; at < audio.size(); at += 2000)
        (void)diarizer.process(std::span<const float>(audio).subspan(at, 2000));
    (void)diarizer.finalizeSession();
    EXPECT_EQ(diarizer.numFramesProcessed(), 101);
    // Copied out in frame order before reset(), to compare with the whole-recording run further
    // down.
    std::vector<float> streamed;
    for (std::int64_t t = 0; t < 101; ++t)
        for (int s = 0; s < 2; ++s) streamed.push_back(diarizer.timeline()->probability(s, t));
    try {
        diarizer.addAudio(audio);
        ADD_FAILURE() << "audio after finalization was accepted";
    } catch (const Nemotron3Error& e) {
        EXPECT_EQ(e.kind(), Nemotron3Error::Kind::invalidState);
    }
    // The refused audio has not changed the count.
    EXPECT_EQ(diarizer.numFramesProcessed(), 101);

    diarizer.reset();
    const auto timeline = diarizer.processComplete(audio);
    ASSERT_EQ(timeline->numFinalizedFrames(), 101);
    for (std::int64_t t = 0; t < 101; ++t)
        for (int s = 0; s < 2; ++s) EXPECT_NEAR(timeline->probability(s, t), streamed[t * 2 + s], 1e-4);
    // A finalized whole recording closes the session as well.
    EXPECT_THROW(diarizer.addAudio(audio), Nemotron3Error);
    // Audio at another rate is resampled to 16 kHz first.
    diarizer.reset();
    (void)diarizer.process(twoSpeakerRecording(8000), 8000.0);
    (void)diarizer.finalizeSession();
    // 8000 samples at 8 kHz are one second, so about 16000 samples and 101 frames after
    // resampling. One frame of slack allows for the resampler's output length.
    EXPECT_NEAR(static_cast<double>(diarizer.numFramesProcessed()), 101.0, 1.0);
}

// A cancelled streaming step keeps what earlier steps delivered and takes no
// audio away, also in finalizeSession(), after which more audio is refused.
TEST(Nemotron3StreamingDiarizer, CancelledStreamingStepsLoseNoAudio) {
    mlrt::testing::TempDir dir;
    const Nemotron3Config config = diarizerConfig();
    // Loaded once and used by all three diarizers, so any difference comes from the cancellation
    // and not from the model.
    const Nemotron3Models models = DiarizerFixture::loadModels(dir.path(), config);
    const std::vector<float> audio = twoSpeakerRecording(16000);
    Nemotron3StreamingDiarizer uncancelled(config, models);
    const auto reference = testing::streamedPredictions(uncancelled, audio);
    ASSERT_EQ(reference.size(), 101u * 2);
    for (bool inFinalize : {false, true}) {
        SCOPED_TRACE(inFinalize);
        Nemotron3StreamingDiarizer diarizer(config, models);
        // The callback adds a check for the finalizing case only: a cancelled finalizeSession()
        // must still refuse further audio.
        testing::expectCancelledStepLosesNoAudio(diarizer, audio, inFinalize, reference, [&] {
            if (inFinalize) EXPECT_THROW(diarizer.addAudio(audio), Nemotron3Error);
        });
        // All frames arrive in the end: 16000 / 160 + 1 = 101.
        EXPECT_EQ(diarizer.numFramesProcessed(), 101);
    }
}

// The whole recording cancelled after n chunks (reported by the progress
// callback): the call throws, the timeline holds exactly those chunks' 16
// frames each at their audio time, the session stays open, and the same
// diarizer runs the whole recording afterwards.
TEST(Nemotron3StreamingDiarizer, CancellingAWholeRecordingKeepsTheChunksAlreadyRun) {
    mlrt::testing::TempDir dir;
    const Nemotron3Config config = diarizerConfig();
    Nemotron3StreamingDiarizer diarizer(config, DiarizerFixture::loadModels(dir.path(), config));
    const std::vector<float> audio = twoSpeakerRecording(16000);
    std::vector<std::int64_t> chunks;
    const auto reference = diarizer
                               .processComplete(audio, std::nullopt, std::nullopt, true,
                                                [&](std::int64_t done, std::int64_t total, std::int64_t c) {
                                                    EXPECT_LE(done, total);
                                                    chunks.push_back(c);
                                                })
                               ->finalizedPredictions();
    // Progress is reported once per chunk, counting from 1: 101 frames make six full cores and one
    // of 5 frames.
    EXPECT_EQ(chunks, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
    // With 0 the run is cancelled before its first chunk. The same diarizer goes through all three
    // cases without a reset() in between.
    for (std::int64_t n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(testing::processCompleteCancelledAfter(diarizer, audio, n), n);
        EXPECT_EQ(diarizer.numFramesProcessed(), 16 * n);
        EXPECT_TRUE(testing::isPrefixOf(diarizer.timeline()->finalizedPredictions(), reference));
        // Accepting audio proves the session is still open. The next line then shows that a
        // whole-recording run starts afresh, since this extra audio does not affect its result.
        EXPECT_NO_THROW(diarizer.addAudio(audio));
        EXPECT_EQ(diarizer.processComplete(audio)->finalizedPredictions(), reference);
    }
}

// A two-speaker recording made by sox at 22.05 kHz (a low voice, then a
// high one): the file through the contract equals its samples streamed in
// pieces of several sizes.
TEST(Nemotron3StreamingDiarizer, ASoxRecordingFromFileMatchesItsStreamedSamples) {
    mlrt::testing::TempDir dir;
    const auto low = dir.path() / "low.wav", high = dir.path() / "high.wav", both = dir.path() / "both.wav";
    const std::string command = "sox -n -r 22050 -c 1 -b 16 '" + low.string() + "' synth 0.8 sine 220 vol 0.3 && " +
                                "sox -n -r 22050 -c 1 -b 16 '" + high.string() + "' synth 0.7 sine 1800 vol 0.3 && " +
                                "sox '" + low.string() + "' '" + high.string() + "' '" + both.string() + "'";
    // The test needs the sox program on the path and stops here if a command fails. The joined
    // file lasts 0.8 + 0.7 = 1.5 s.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Nemotron3Config config = diarizerConfig();
    Nemotron3StreamingDiarizer contract(config, DiarizerFixture::loadModels(dir.path() / "model", config));
    const auto timeline = contract.processComplete(both);
    // Converts the file to 16 kHz mono-style samples once, so the pieces streamed below start from
    // the same audio that the file overload should have produced.
    const std::vector<float> samples = AudioConverter(16000.0, false).resampleAudioFile(both);
    // 1.5 s at 16 kHz is about 24000 samples; far fewer would mean a truncated file or a wrong
    // rate.
    ASSERT_GT(samples.size(), 20000u);
    const std::int64_t frames = timeline->numFinalizedFrames();
    EXPECT_EQ(frames, static_cast<std::int64_t>(samples.size()) / 160 + 1);

    // A second copy of the model in its own folder. The writer's weights are fixed formulas, so
    // both copies give the same predictions.
    DiarizerFixture f;
    for (std::size_t piece : {samples.size(), std::size_t{1280}, std::size_t{333}}) {
        const std::vector<float> streamed = streamInPieces(f.diarizer, samples, piece);
        ASSERT_EQ(static_cast<std::int64_t>(streamed.size()), frames * 2) << piece;
        for (std::int64_t t = 0; t < frames; ++t)
            for (int k = 0; k < 2; ++k)
                ASSERT_NEAR(streamed[t * 2 + k], timeline->probability(k, t), 1e-4) << piece << " frame " << t;
    }
}

}  // namespace
}  // namespace ossavin
