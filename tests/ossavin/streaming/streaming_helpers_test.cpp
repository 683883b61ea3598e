// Encoder caches, the shared streaming steps, the one-at-a-time turn of
// decoding passes, the chunk-size tables and the Nemotron mel front end.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "ossavin/asr/streaming/encoder_cache_manager.h"
#include "ossavin/asr/streaming/nemotron/nemotron_chunk_pipeline.h"
#include "ossavin/asr/streaming/nemotron_chunk_size.h"
#include "ossavin/asr/streaming/nemotron_mel_extractor.h"
#include "ossavin/asr/streaming/processing_turn.h"
#include "ossavin/asr/streaming/streaming_asr_utils.h"
#include "ossavin/asr/streaming/streaming_chunk_size.h"
#include "ossavin/download/repo.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using mlrt::MultiArrayDataType;

// The three shapes go in as channel, time and length. The length is an Int32 counter while the
// other two hold Float32 features, so the zero check reads raw storage bytes and covers both
// element types with one loop.
TEST(EncoderCacheManager, InitialCachesAreZeroWithTheirTypes) {
    auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    EXPECT_EQ(caches.channel.shape(), (mlrt::Shape{17, 1, 70, 512}));
    EXPECT_EQ(caches.channel.dataType(), MultiArrayDataType::Float32);
    EXPECT_EQ(caches.time.shape(), (mlrt::Shape{17, 1, 512, 8}));
    EXPECT_EQ(caches.time.dataType(), MultiArrayDataType::Float32);
    EXPECT_EQ(caches.len.shape(), (mlrt::Shape{1}));
    EXPECT_EQ(caches.len.dataType(), MultiArrayDataType::Int32);
    for (const auto* array : {&caches.channel, &caches.time, &caches.len}) {
        const auto* begin = static_cast<const unsigned char*>(array->data());
        EXPECT_TRUE(std::all_of(begin, begin + array->storageBytes(), [](unsigned char b) { return b == 0; }));
    }
    // Only the first shape has a negative dimension; it has to be refused on creation.
    EXPECT_ANY_THROW(EncoderCacheManager::createInitialCaches({{-1, 2}, {1}, {1}}));
}

// The output holds one of the three names asked for. Each cache comes back as an optional of its
// own, so a missing name leaves that member empty instead of throwing, and a caller has to test
// each one before using it.
TEST(EncoderCacheManager, ExtractionReportsMissingFeaturesAsAbsent) {
    mlrt::DictionaryFeatureProvider output{{"channel_out", mlrt::testing::makeArray({2}, {1, 2})}};
    auto caches = EncoderCacheManager::extractCachesFromOutput(output, "channel_out", "time_out", "len_out");
    ASSERT_TRUE(caches.channel);
    EXPECT_EQ(mlrt::testing::values(*caches.channel), (std::vector<double>{1, 2}));
    EXPECT_FALSE(caches.time);
    EXPECT_FALSE(caches.len);
}

TEST(StreamingAsrUtils, RemainingAudioIsPaddedToOneChunk) {
    // With nothing pending the step returns false and does not run the callback, so no chunk of
    // pure padding is decoded.
    int calls = 0;
    std::vector<float> empty;
    EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(empty, 2560, [&](std::span<const float>) { ++calls; }));
    EXPECT_EQ(calls, 0);

    // The 100 pending samples are filled up with 2560 - 100 = 2460 zeros. The callback copies its
    // span because that is only a view, and the pending buffer is already empty when the checks
    // run.
    std::vector<float> pending(100, 0.5f);
    std::vector<float> seen;
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(
        pending, 2560, [&](std::span<const float> chunk) { seen.assign(chunk.begin(), chunk.end()); }));
    ASSERT_EQ(seen.size(), 2560u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0.5f), 100);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0.0f), 2460);
    EXPECT_TRUE(pending.empty());

    // Padding happens in the caller's buffer before the callback runs, and clearing only after it
    // returns. A throw therefore leaves 10 samples plus 54 zeros, already a whole chunk of 64.
    std::vector<float> failing(10, 1.0f);
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                     failing, 64, [](std::span<const float>) { throw std::runtime_error("chunk failed"); }),
                 std::runtime_error);
    EXPECT_EQ(failing.size(), 64u) << "the padded chunk stays for another try";
}

TEST(StreamingAsrUtils, TokensDecodeToTrimmedWords) {
    mlrt::testing::TempDir dir;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tokenizer reads it.
    std::ofstream(dir.path() / "vocab.json") << "{\"1\": \"\u2581hello\", \"2\": \"\u2581wor\", \"3\": \"ld\"}";
    Tokenizer tokenizer(dir.path() / "vocab.json");
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
    };
    // The word mark becomes a space and the ends are trimmed: ids 1, 2, 3 join to " hello world"
    // and lose the first space. A continuation piece at the front stays as it is ("ld hello"), and
    // id 99, which the vocabulary lacks, is skipped.
    for (const Case& c : std::vector<Case>{
             {{}, ""}, {{1, 2, 3}, "hello world"}, {{3, 1}, "ld hello"}, {{1, 99, 2, 3}, "hello world"}, {{2}, "wor"}})
        EXPECT_EQ(StreamingAsrUtils::decodeTokens(c.ids, tokenizer), c.text);

    // All three arguments are changed in place, so each one starts out non-empty or non-zero to
    // make the reset visible.
    std::vector<float> audio(5, 1.0f);
    std::vector<std::int64_t> ids{1, 2};
    std::int64_t chunks = 7;
    StreamingAsrUtils::resetSharedState(audio, ids, chunks);
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(chunks, 0);
}

TEST(ProcessingTurn, ASecondPassWaitsUntilTheFirstHandsTheTurnOn) {
    // Two separate groups of state: the first three variables are what the turns themselves share,
    // the `steps` ones only report the second thread's progress. Keeping them apart means that
    // watching the thread does not touch the lock under test.
    std::mutex mutex;
    std::condition_variable idle;
    bool processing = false;
    std::mutex stepsMutex;
    std::condition_variable stepsChanged;
    bool secondStarted = false;
    bool secondEntered = false;

    // An optional lets the test end the first turn at a chosen moment with reset(), since the turn
    // is handed on by its destructor.
    std::optional<ProcessingTurn> first;
    first.emplace(mutex, idle, processing);
    std::thread second([&] {
        {
            std::lock_guard lock(stepsMutex);
            secondStarted = true;
        }
        stepsChanged.notify_all();
        // The constructor blocks here while the first turn exists, so `secondEntered` can only
        // become true after it has been handed on.
        ProcessingTurn turn(mutex, idle, processing);
        {
            std::lock_guard lock(stepsMutex);
            secondEntered = true;
        }
        stepsChanged.notify_all();
    });
    {
        // Waiting for `secondStarted` first matters: otherwise the check below could pass merely
        // because the thread had not been scheduled yet.
        std::unique_lock lock(stepsMutex);
        EXPECT_TRUE(stepsChanged.wait_for(lock, std::chrono::seconds(30), [&] { return secondStarted; }));
        // The second pass must not get in while the first holds the turn;
        // a quarter second is ample for it to try.
        EXPECT_FALSE(stepsChanged.wait_for(lock, std::chrono::milliseconds(250), [&] { return secondEntered; }));
    }
    first.reset();
    {
        std::unique_lock lock(stepsMutex);
        EXPECT_TRUE(stepsChanged.wait_for(lock, std::chrono::seconds(30), [&] { return secondEntered; }));
    }
    // Joining also guarantees that the second turn has been destroyed, so `processing` is read
    // after the last release.
    second.join();
    std::lock_guard lock(mutex);
    EXPECT_FALSE(processing) << "the last pass hands the turn back";
}

TEST(StreamingChunkSizes, Tables) {
    struct Row {
        StreamingChunkSize size;
        std::int64_t chunk, shift, mel, valid, preCache, durationMs, frameMs;
        Repo repo;
    };
    // A chunk and its shift differ where windows overlap: ms160 reads 2560 samples but advances by
    // 1280. The duration follows the chunk, not the enum's name: 10080 samples at 16 kHz are 630
    // ms for ms320.
    for (const Row& r :
         std::vector<Row>{{StreamingChunkSize::ms160, 2560, 1280, 17, 2, 16, 160, 40, Repo::parakeetEou160},
                          {StreamingChunkSize::ms320, 10080, 5120, 64, 4, 9, 630, 80, Repo::parakeetEou320},
                          {StreamingChunkSize::ms1280, 20480, 20480, 129, 16, 16, 1280, 80, Repo::parakeetEou1280}}) {
        const auto& g = geometry(r.size);
        EXPECT_EQ(g.chunkSamples, r.chunk);
        EXPECT_EQ(g.shiftSamples, r.shift);
        EXPECT_EQ(g.melFrames, r.mel);
        EXPECT_EQ(g.validOutputLen, r.valid);
        EXPECT_EQ(g.preCacheSize, r.preCache);
        EXPECT_EQ(g.durationMs, r.durationMs);
        EXPECT_EQ(g.frameMs, r.frameMs);
        // Ties the columns together: the shift divided by the frames decoded per window is the
        // length of one frame. For ms160 that is 1280 samples = 80 ms over 2 frames, so 40 ms; for
        // ms320 it is 320 ms over 4, so 80 ms.
        EXPECT_EQ(std::llround(g.shiftSamples * 1000.0 / (g.validOutputLen * 16000.0)), g.frameMs);
        EXPECT_EQ(repo(r.size), r.repo);
        EXPECT_EQ("parakeet-eou-streaming/" + std::string(g.modelSubdirectory), folderName(r.repo));
    }
    // An unknown duration gives no value rather than the nearest size.
    EXPECT_EQ(nemotronChunkSizeFromRawValue(1000), std::nullopt);
    EXPECT_EQ(nemotronChunkSizeFromRawValue(560), NemotronChunkSize::ms560);
    EXPECT_EQ(subdirectory(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
    EXPECT_EQ(repo(NemotronChunkSize::ms560), Repo::nemotronStreaming560);
    for (NemotronChunkSize size : allNemotronChunkSizes) {
        EXPECT_EQ(subPath(repo(size)), subdirectory(size));
        EXPECT_EQ(folderName(repo(size)), "nemotron-streaming/" + std::to_string(rawValue(size)) + "ms");
    }
}

TEST(NemotronMelExtractor, FrameCountsAndSilence) {
    auto extractor = NemotronMelExtractor::make(128);
    struct Case {
        std::size_t samples;
        std::int64_t frames;
    };
    // The frame count is samples / 160 rounded down, plus one: 1 sample gives 1 frame, 160 give 2,
    // and 8960 give 56 + 1 = 57. Silence sits at the log floor, about -16.64, checked at the first
    // and last value.
    for (const Case& c : std::vector<Case>{{1, 1}, {160, 2}, {8960, 57}, {17920, 113}, {35840, 225}}) {
        auto mel = extractor.melSpectrogram(std::vector<float>(c.samples, 0.0f));
        EXPECT_EQ(mel.shape(), (mlrt::Shape{1, 128, c.frames})) << c.samples;
        for (std::int64_t i : {std::int64_t{0}, mel.count() - 1})
            EXPECT_NEAR(mel.value(i), std::log(5.9604645e-8), 1e-4);
    }
    auto empty = extractor.melSpectrogram({});
    EXPECT_EQ(empty.shape(), (mlrt::Shape{1, 128, 1}));
    EXPECT_EQ(mlrt::testing::values(empty), std::vector<double>(128, 0.0)) << "zeros, not the log floor";
}

TEST(NemotronMelExtractor, ChannelMajorLayoutAndFreshStartPerCall) {
    auto extractor = NemotronMelExtractor::make(128);
    // 1600 samples give 11 frames, so the frames compared below are 0, 5 and 10.
    std::vector<float> tone(1600);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(0.17 * i));
    // Equal results from the same extractor show that no filter or overlap state from the end of
    // one call reaches the next.
    auto first = extractor.melSpectrogram(tone);
    auto again = extractor.melSpectrogram(tone);
    EXPECT_EQ(mlrt::testing::values(first), mlrt::testing::values(again));
    // The same values as the shared front end's time-major output, transposed.
    AudioMelSpectrogram reference(AudioMelSpectrogram::Options{});
    // The reference stores all 128 bands of a frame together, so band m of frame t is at t * 128 +
    // m; the extractor indexes the same value as [0, m, t].
    auto flat = reference.computeFlatTransposed(tone);
    const std::int64_t frames = first.shape()[2];
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{5}, frames - 1})
        for (std::int64_t m : {0, 40, 127})
            EXPECT_EQ(static_cast<float>(first.value(mlrt::Shape{0, m, t})), flat.mel[t * 128 + m]);
}

TEST(NemotronChunkPipeline, EncoderInputCarriesTheMelCacheInFront) {
    // The encoder input is 3 cached frames plus 4 new ones, 7 in total. The features have 5
    // frames, one more than a chunk, just as the extractor returns one extra.
    NemotronStreamingConfig config;
    config.melFeatures = 2;
    config.preEncodeCache = 3;
    config.totalMelFrames = 7;
    config.chunkMelFrames = 4;
    // Features of 5 frames: value = 10 × band + frame.
    mlrt::MultiArray features({1, 2, 5}, MultiArrayDataType::Float32);
    for (std::int64_t b = 0; b < 2; ++b)
        for (std::int64_t t = 0; t < 5; ++t) features.setValue(mlrt::Shape{0, b, t}, 10.0 * b + t);
    // Without a cache the first three places of each band are zeros. Only frames 0 to 3 follow;
    // the surplus frame 4 is left out.
    auto first = prependMelCache(config, features, std::nullopt);
    EXPECT_EQ(mlrt::testing::values(first), (std::vector<double>{0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 10, 11, 12, 13}));
    // The cache takes the last 3 of all 5 frames, 2 to 4, so it includes the frame that the
    // encoder input leaves out.
    auto cache = extractMelCache(config, features);
    EXPECT_EQ(mlrt::testing::values(cache), (std::vector<double>{2, 3, 4, 12, 13, 14}));
    auto second = prependMelCache(config, features, cache);
    EXPECT_EQ(mlrt::testing::values(second), (std::vector<double>{2, 3, 4, 0, 1, 2, 3, 12, 13, 14, 10, 11, 12, 13}));
}

}  // namespace
}  // namespace ossavin
