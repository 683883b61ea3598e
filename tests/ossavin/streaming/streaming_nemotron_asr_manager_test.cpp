// The English Nemotron streaming recogniser over a tiny cache-aware model set
// (streaming_fixture.h): chunking, cache hand-over, text, timings, loading
// and the stream's lifecycle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "streaming_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::NemotronFixtureOptions;

using testing::kFixtureChunkSamples;

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and no
// stream state carries over between tests.
class NemotronStreaming : public ::testing::Test {
protected:
    // `name` keeps several model sets apart when one test loads more than one folder.
    std::filesystem::path write(const NemotronFixtureOptions& options = {}, const std::string& name = "set") {
        auto folder = dir_.path() / name;
        testing::writeNemotronModelSet(folder, options);
        return folder;
    }
    std::unique_ptr<StreamingNemotronAsrManager> loaded(const NemotronFixtureOptions& options = {}) {
        auto manager = std::make_unique<StreamingNemotronAsrManager>();
        manager->loadModels(write(options));
        return manager;
    }
    // As a fixture member this outlives the managers that are local to a test body, so the model
    // files stay on disk while a manager may still use them.
    mlrt::testing::TempDir dir_;
};

// One element is enough, because the fixture's encoder uses these caches as chunk counters.
double cacheValue(const mlrt::MultiArray& array) { return array.value(0); }

TEST_F(NemotronStreaming, AWordAcrossAChunkBoundaryDecodesOnceThroughTheHandedOverCache) {
    auto manager = loaded();
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // 0.3–0.9 s spans the boundary at 0.56 s; 1.4–1.7 s lies inside chunk 3.
    auto audio = testing::toneBursts(0.3, {{0.6, 0.5}, {0.3, 0.7}});
    // Pieces of 3000 samples do not divide a chunk of 8960, so chunk boundaries fall inside
    // appended pieces. The 2.4 s of audio are 38400 samples: four chunks are decoded here and 2560
    // samples stay pending.
    for (std::size_t at = 0; at < audio.size(); at += 3000) {
        manager->appendSamples(std::span(audio).subspan(at, std::min<std::size_t>(3000, audio.size() - at)));
        manager->processBufferedAudio();
    }
    EXPECT_EQ(manager->processedChunks(), static_cast<std::int64_t>(audio.size() / kFixtureChunkSamples));
    EXPECT_LT(manager->pendingSampleCount(), kFixtureChunkSamples);
    auto state = manager->streamState();
    ASSERT_TRUE(state);
    // The counting caches advanced once per chunk from their start values.
    EXPECT_EQ(cacheValue(state->cacheLen), 1 + manager->processedChunks());
    // The time counter starts at 0 and the length counter at 1, so after four chunks they read 4
    // and 5. The frame base grows by 7 encoder frames per chunk, to 28.
    EXPECT_EQ(cacheValue(state->cacheTime), manager->processedChunks());
    EXPECT_EQ(state->absoluteFrameBase, 7 * manager->processedChunks());
    ASSERT_FALSE(partials.empty());
    // The first chunk ends at 0.56 s, in the middle of the first tone, so only the word's first
    // piece has been decoded by then.
    EXPECT_EQ(partials.front(), "w");
    EXPECT_EQ(partials.back(), manager->getPartialTranscript());

    // Finishing pads the 2560 samples left over to a fifth chunk and decodes it before the text is
    // returned.
    auto result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "word word");
    ASSERT_EQ(result.timings.size(), 4u);
    EXPECT_EQ(result.timings[0].token, "\u2581w");
    EXPECT_EQ(result.timings[0].tokenId, testing::kNemoWordStart);
    // The tone starts at 0.3 s, inside the 80 ms frame 3 (0.24 to 0.32 s), and the fixture's flags
    // come one frame late. Frame 4 at 0.32 s is thus the earliest start; the upper bound leaves
    // room up to frame 6 at 0.48 s.
    EXPECT_GE(result.timings[0].startTime, 0.32 - 1e-9);
    EXPECT_LE(result.timings[0].startTime, 0.48 + 1e-9);
    for (std::size_t i = 0; i < result.timings.size(); ++i) {
        // A token's end is its start plus one encoder frame, not the end of the spoken sound.
        EXPECT_NEAR(result.timings[i].endTime - result.timings[i].startTime, 0.08, 1e-9);
        EXPECT_EQ(result.timings[i].confidence, 1.0f);
        if (i) {
            EXPECT_GT(result.timings[i].startTime, result.timings[i - 1].startTime);
        }
    }
    // The LSTM state moved once per emitted token, never on a blank.
    auto after = manager->streamState();
    // Each run of the prediction network adds 1 to the first state and 2 to the second, so four
    // tokens give 4 and 8. A run on a blank frame would push both higher. The state is still
    // readable after finishing, while the transcript is already empty.
    EXPECT_EQ(after->hState.value(0), 4.0);
    EXPECT_EQ(after->cState.value(0), 8.0);
    EXPECT_EQ(after->lastToken, testing::kNemoWordEnd);
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->finish(), "") << "a second finish has nothing left";
}

TEST_F(NemotronStreaming, TheSecondChunkStartsWithTheFirstChunksLastMelFrames) {
    auto manager = loaded();
    auto audio = testing::toneBursts(0.1, {{0.4, 0.7}});
    // Exactly one chunk is appended, so the cache checked below comes from a single pass.
    manager->appendSamples(std::span(audio).first(kFixtureChunkSamples));
    manager->processBufferedAudio();
    auto state = manager->streamState();
    ASSERT_TRUE(state->melCache);
    // The expected frames are computed separately from the same samples. A chunk yields 57 frames,
    // so the 9 cached ones are 48 to 56 and include the extra frame at the end.
    const auto features = NemotronMelExtractor::make(128).melSpectrogram(std::span(audio).first(kFixtureChunkSamples));
    ASSERT_EQ(features.shape()[2], 57);
    ASSERT_EQ(state->melCache->shape(), (mlrt::Shape{1, 128, 9}));
    for (std::int64_t b : {0, 17, 127})
        for (std::int64_t j = 0; j < 9; ++j)
            EXPECT_EQ(state->melCache->value(mlrt::Shape{0, b, j}), features.value(mlrt::Shape{0, b, 48 + j}));
}

// Finishing must first drain whole chunks: 1.4 s are 22400 samples, which is two chunks of 8960
// plus 4480 samples padded to a third. Padding only the tail would lose the words before it.
TEST_F(NemotronStreaming, FinishDecodesEveryBufferedChunkThenThePaddedRest) {
    auto manager = loaded();
    // Three words in 2.5 chunks, appended without processing.
    auto audio = testing::toneBursts(0.1, {{0.2, 0.3}, {0.2, 0.3}, {0.2, 0.1}});
    ASSERT_GT(audio.size(), 2 * kFixtureChunkSamples);
    ASSERT_LT(audio.size(), 3 * kFixtureChunkSamples);
    manager->appendSamples(audio);
    EXPECT_EQ(manager->finish(), "word word word");
    EXPECT_EQ(manager->processedChunks(), 3);
    EXPECT_EQ(manager->pendingSampleCount(), 0u);
}

TEST_F(NemotronStreaming, HalfAChunkWaitsForFinish) {
    auto manager = loaded();
    auto audio = testing::toneBursts(0.6, {{0.2, 0.0}});
    // The tone lies at 0.6 to 0.8 s, beyond the first chunk's end at 0.56 s. The buffer is cut to
    // one and a half chunks, 13440 samples, so the whole word sits in the half that is not decoded
    // until the finish.
    audio.resize(kFixtureChunkSamples + kFixtureChunkSamples / 2, 0.0f);
    manager->appendSamples(audio);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->pendingSampleCount(), kFixtureChunkSamples / 2);
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->finish(), "word");
}

TEST_F(NemotronStreaming, SpokenWordsGiveOneWordEach) {
    // The fixture turns every spoken stretch into "word", so this test counts stretches and does
    // not compare what was said. It relies on the pauses being quiet enough to end each word.
    auto audio = testing::spokenWords({"hello", "there", "friend"});
    // An empty result means that the speech tools are not installed, which skips the test instead
    // of failing it.
    if (audio.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    auto manager = loaded();
    std::string lastPartial;
    manager->setPartialTranscriptCallback([&](const std::string& text) { lastPartial = text; });
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        manager->appendSamples(std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
        manager->processBufferedAudio();
    }
    EXPECT_FALSE(lastPartial.empty());
    EXPECT_EQ(manager->finish(), "word word word");
}

TEST_F(NemotronStreaming, AFusedNetworkReplacesTheSeparateOnes) {
    NemotronFixtureOptions options;
    options.fused = true;
    auto manager = loaded(options);
    EXPECT_TRUE(manager->usesFusedDecoderJoint());
    manager->appendSamples(testing::toneBursts(0.1, {{0.3, 0.5}}));
    // Only the fused network emits "▁x" as a word start. Had the separate pair decoded, the text
    // would be "word".
    EXPECT_EQ(manager->finish(), "xord");
}

TEST_F(NemotronStreaming, AFrameWithoutBlankEmitsTenTokensAndMovesOn) {
    NemotronFixtureOptions options;
    options.neverBlank = true;
    auto manager = loaded(options);
    // Silence is enough, as this joint picks a token on every frame whatever the encoder says.
    manager->appendSamples(std::vector<float>(kFixtureChunkSamples, 0.0f));
    manager->processBufferedAudio();
    auto timings = manager->getTokenTimings();
    // Without a limit per frame the decoding loop would stay on the first frame forever. Ten
    // tokens on each of the chunk's 7 frames give 70.
    ASSERT_EQ(timings.size(), 70u);
    for (std::size_t i = 0; i < timings.size(); ++i) {
        EXPECT_EQ(timings[i].tokenId, testing::kNemoOther);
        // Integer division turns the token index into its frame: tokens 0 to 9 start at 0 s and
        // token 69, on frame 6, at 0.48 s.
        EXPECT_NEAR(timings[i].startTime, static_cast<double>(i / 10) * 0.08, 1e-9) << i;
    }
}

TEST_F(NemotronStreaming, DisplayNameAndGeometryFollowTheLoadedFolder) {
    // The size given here does not set the geometry: until a folder is loaded the built-in one
    // applies, 35840 samples or 2240 ms.
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(manager.config().chunkSamples(), 35840);
    // reset() needs no models: the built-in geometry's zero state.
    manager.reset();
    auto state = manager.streamState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->cacheChannel.shape(), (mlrt::Shape{1, 24, 70, 1024}));
    EXPECT_EQ(state->cacheTime.shape(), (mlrt::Shape{1, 24, 1024, 8}));
    EXPECT_EQ(state->cacheLen.value(0), 1.0);
    EXPECT_EQ(state->hState.shape(), (mlrt::Shape{2, 1, 640}));
    EXPECT_EQ(state->lastToken, 1024);

    // Loading replaces the built-in geometry with the folder's own, 56 mel frames of 160 samples,
    // and the display name follows.
    manager.loadModels(write());
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)");
    EXPECT_EQ(manager.config().chunkSamples(), 8960);
}

TEST_F(NemotronStreaming, LoadFailuresNameTheirCauseAndKeepThePreviousModels) {
    StreamingNemotronAsrManager manager;
    NemotronFixtureOptions zero;
    zero.zeroEncoder = true;
    try {
        manager.loadModels(write(zero, "zero"));
        // FAIL() returns from the test instead of throwing, so the handler below cannot swallow
        // it.
        FAIL() << "an all-zero encoder must be refused";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::encoderInstantiationFailed);
        EXPECT_NE(std::string(e.what()).find("returned all-zero output on a load-time probe"), std::string::npos);
    }
    EXPECT_FALSE(manager.isLoaded());

    manager.loadModels(write());
    // 0.7 s are 11200 samples: one chunk is decoded and 2240 samples stay pending. The failed load
    // that follows therefore meets a stream with both text and audio to lose.
    manager.appendSamples(testing::toneBursts(0.1, {{0.3, 0.3}}));
    manager.processBufferedAudio();

    // The missing tokenizer makes the load fail; the fused network and the 112-frame chunks are
    // markers. If any part were taken over before the failure, the manager would report 1120 ms or
    // a fused path.
    NemotronFixtureOptions noTokenizer;
    noTokenizer.writeTokenizer = false;
    noTokenizer.fused = true;
    noTokenizer.chunkMelFrames = 112;
    EXPECT_ANY_THROW(manager.loadModels(write(noTokenizer, "broken")));
    // Nothing of the broken folder was taken: geometry, path and stream stay.
    EXPECT_EQ(manager.config().chunkMs, 560);
    EXPECT_FALSE(manager.usesFusedDecoderJoint());
    EXPECT_EQ(manager.finish(), "word");

    // A complete set is written first and only its metadata replaced, so the bad chunk length is
    // the sole cause. The error has to quote the key, so that whoever prepared the folder can find
    // it.
    auto badMetadata = write({}, "bad");
    std::ofstream(badMetadata / "metadata.json") << "{\"chunk_mel_frames\": 0}";
    try {
        manager.loadModels(badMetadata);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_NE(std::string(e.what()).find("\"chunk_mel_frames\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(manager.config().chunkMs, 560);
}

TEST_F(NemotronStreaming, WithoutModelsDecodingIsRefusedAndCleanupUnloads) {
    StreamingNemotronAsrManager manager;
    // Buffering works without models. The 100 samples are far less than a chunk, which shows that
    // the missing models are reported even when no chunk is ready to decode.
    manager.appendSamples(std::vector<float>(100, 0.0f));
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);
    EXPECT_THROW(manager.finish(), ASRError);

    manager.loadModels(write());
    manager.appendSamples(testing::toneBursts(0.1, {{0.3, 0.3}}));
    manager.processBufferedAudio();
    // Unloading drops the models and the text but keeps the configuration, so the manager still
    // reports the geometry of the last loaded folder.
    manager.cleanup();
    EXPECT_FALSE(manager.isLoaded());
    EXPECT_EQ(manager.getPartialTranscript(), "");
    try {
        manager.finish();
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    }
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)") << "the configuration stays";
}

// The two cases fail at different depths: the cache length is an encoder output, while the logits
// come from the joint network after the encoder has already run. In both, the stream state may
// only be replaced once the whole chunk has succeeded.
TEST_F(NemotronStreaming, MisshapenOutputsAreErrorsThatChangeNothing) {
    struct Case {
        NemotronFixtureOptions options;
        std::string named;
    };
    NemotronFixtureOptions cacheLen, logits;
    cacheLen.wrongCacheLenShape = true;
    logits.shortLogits = true;
    for (const Case& c : std::vector<Case>{{cacheLen, "cache_len_out"}, {logits, "logits"}}) {
        SCOPED_TRACE(c.named);
        auto manager = loaded(c.options);
        manager->appendSamples(testing::toneBursts(0.1, {{0.3, 0.3}}));
        try {
            manager->processBufferedAudio();
            FAIL() << "a misshapen output must be refused";
        } catch (const ASRError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
        // The chunk stays pending and the stream where it was.
        EXPECT_EQ(manager->processedChunks(), 0);
        // The failed chunk's samples must go back or stay in the buffer, so all of the chunk is
        // still pending.
        EXPECT_GE(manager->pendingSampleCount(), kFixtureChunkSamples);
        EXPECT_EQ(manager->streamState()->cacheLen.value(0), 1.0);
        EXPECT_FALSE(manager->streamState()->melCache);
    }
}

TEST_F(NemotronStreaming, PendingAudioIsBounded) {
    StreamingNemotronAsrManager manager;
    // No models are needed, since appending only buffers. Ten times 960000 samples fill the buffer
    // to exactly 600 s, which is still accepted.
    const std::vector<float> minute(60 * 16000, 0.0f);
    for (int i = 0; i < 10; ++i) manager.appendSamples(minute);
    EXPECT_EQ(manager.pendingSampleCount(), StreamingNemotronAsrManager::maximumPendingSamples);
    try {
        // One sample above the limit is refused and the buffer keeps its size; nothing old is
        // dropped to make room.
        manager.appendSamples(std::vector<float>(1, 0.0f));
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_NE(std::string(e.what()).find("600 s of audio is waiting"), std::string::npos) << e.what();
    }
    EXPECT_EQ(manager.pendingSampleCount(), StreamingNemotronAsrManager::maximumPendingSamples);
    // Resetting empties the buffer, so appending works again.
    manager.reset();
    EXPECT_NO_THROW(manager.appendSamples(minute));
}

TEST_F(NemotronStreaming, ResetDuringAChunkKeepsTheOldStreamOutOfTheNewOne) {
    NemotronFixtureOptions options;
    options.slowEncoder = true;
    auto manager = loaded(options);
    auto speech = testing::toneBursts(0.1, {{0.3, 0.2}});
    // Cut from 9600 samples to exactly one chunk. The tone ends at 0.4 s, so the chunk holds a
    // complete word that would show up as text if the old stream got through.
    speech.resize(kFixtureChunkSamples, 0.0f);
    manager->appendSamples(speech);
    // Atomic because the worker writes it while this thread reads it.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        manager->processBufferedAudio();
        done = true;
    });
    // The chunk is inside the slow encoder now.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The sleep does not prove that the encoder is still busy, so this check marks runs in which
    // the reset came too late to test anything.
    EXPECT_FALSE(done) << "the encoder finished before the reset; the test proves nothing";
    // The reset comes from this thread while the worker is still in the encoder. When the worker
    // resumes, its result belongs to a stream that no longer exists and must be dropped.
    manager->reset();
    // Joining before the checks gives the old chunk every chance to write its result late, which
    // is what they look for.
    worker.join();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->processedChunks(), 0);
    auto state = manager->streamState();
    EXPECT_EQ(state->cacheLen.value(0), 1.0);
    EXPECT_FALSE(state->melCache);
    // A silent chunk in the new stream must decode to nothing; a leftover token or text from the
    // old one would appear here.
    manager->appendSamples(std::vector<float>(kFixtureChunkSamples, 0.0f));
    EXPECT_EQ(manager->finish(), "");
}

}  // namespace
}  // namespace ossavin
