/*
 * Feeds samples into a stream that cuts them into overlapping chunks and checks the content, start
 * time and availability of each chunk. Tests write counted or constant samples, then either poll
 * for chunks or let a bound callback receive them during the write. At 16 kHz a one-second chunk
 * with a half-second skip is 16000 samples, of which 8000 carry over to the next chunk. Polling
 * takes a chunk out of the stream, so the order of writes and reads matters throughout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "ossavin/shared/audio_converter_error.h"
#include "ossavin/shared/audio_stream.h"
#include "support/common/poll.h"

namespace ossavin {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Consecutive whole numbers, which a float holds exactly at these sizes, so the value of a sample
// tells its position in the stream.
std::vector<float> counting(std::size_t n, float from) {
    std::vector<float> out(n);
    std::iota(out.begin(), out.end(), from);
    return out;
}

TEST(AudioStream, ConstructionErrors) {
    struct Case {
        double duration;
        std::optional<double> skip;
        std::optional<double> capacity;
        AudioStreamError::Kind kind;
    };
    // The skip must not exceed the chunk, or audio between chunks would be lost, and must come to
    // at least one sample: 0.00001 s × 16000 is only 0.16. The capacity must hold one whole chunk,
    // which 0.9 s does not for a chunk of 1 s.
    const Case cases[] = {
        {0.0, std::nullopt, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
        {1.0, 1.5, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
        {1.0, 0.00001, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
        {1.0, 0.5, 0.9, AudioStreamError::Kind::bufferTooSmall},
    };
    for (const Case& c : cases) {
        try {
            AudioStream stream(c.duration, c.skip, 0.0, Chunking::useFixedSkip, Startup::startSilent, 16000,
                               c.capacity);
            ADD_FAILURE() << "accepted duration " << c.duration;
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
    // The overlap is what the skip leaves of a chunk: 16000 - 8000 = 8000 samples, or 0.5 s.
    AudioStream ok(1.0, 0.5);
    EXPECT_EQ(ok.chunkSize(), 16000);
    EXPECT_EQ(ok.skipSize(), 8000);
    EXPECT_EQ(ok.overlapSize(), 8000);
    EXPECT_DOUBLE_EQ(ok.chunkOverlap(), 0.5);
}

// The stream begins with 8000 zeros standing for the half second before its start time of 10.0, so
// 8000 real samples complete the first chunk and it starts at 9.5. With 7999 written the buffer is
// still one sample short.
TEST(AudioStream, StartSilentPrefillsTheOverlap) {
    AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent);
    EXPECT_FALSE(stream.readChunkIfAvailable());
    stream.write(counting(7999, 1));
    EXPECT_FALSE(stream.hasNewChunk());
    stream.write(counting(1, 8000));
    auto first = stream.readChunkIfAvailable();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->chunk.size(), 16000u);
    EXPECT_DOUBLE_EQ(first->chunkStartTime, 9.5);
    EXPECT_EQ(first->chunk[7999], 0.0f);
    EXPECT_EQ(first->chunk[8000], 1.0f);
    EXPECT_EQ(first->chunk[15999], 8000.0f);
    // Only the skip was consumed. The 8000 samples left are the overlap, and they do not form a
    // chunk by themselves.
    EXPECT_FALSE(stream.readChunkIfAvailable());

    stream.write(counting(8000, 8001));
    auto second = stream.readChunkIfAvailable();
    ASSERT_TRUE(second);
    // The second chunk starts at the first real sample, so the silence has gone and the time
    // equals the stream's start.
    EXPECT_DOUBLE_EQ(second->chunkStartTime, 10.0);
    EXPECT_EQ(second->chunk.front(), 1.0f);
    EXPECT_EQ(second->chunk.back(), 16000.0f);
}

// While ramping up, a chunk is handed out as soon as one skip's worth of audio exists, without
// moving the start. The first two chunks therefore both begin at 3.0, with 8000 and then 16000
// samples, and from the third on the start advances by 0.5 s.
TEST(AudioStream, RampUpGrowsChunksAndWaitNeedsAFullChunk) {
    AudioStream ramp(1.0, 0.5, 3.0, Chunking::useFixedSkip, Startup::rampUpChunkSize);
    std::vector<std::pair<std::size_t, double>> seen;
    for (int i = 0; i < 4; ++i) {
        ramp.write(counting(8000, static_cast<float>(i * 8000)));
        while (auto chunk = ramp.readChunkIfAvailable()) seen.emplace_back(chunk->chunk.size(), chunk->chunkStartTime);
    }
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::size_t{8000}, 3.0));
    EXPECT_EQ(seen[1], std::make_pair(std::size_t{16000}, 3.0));
    EXPECT_EQ(seen[2].first, 16000u);
    EXPECT_DOUBLE_EQ(seen[2].second, 3.5);

    AudioStream wait(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
    // One sample short of a chunk yields nothing, and no silence is added to make up the
    // difference.
    wait.write(counting(15999, 0));
    EXPECT_FALSE(wait.readChunkIfAvailable());
    wait.write(counting(1, 15999));
    auto chunk = wait.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.front(), 0.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
}

TEST(AudioStream, MostRecentKeepsOnlyTheNewestAudio) {
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk);
    stream.write(counting(20000, 0));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // Of 20000 samples the newest 16000 are taken, so the first 4000 are skipped and the start
    // time moves with them: 4000 / 16000 = 0.25 s.
    EXPECT_EQ(chunk->chunk.front(), 4000.0f);
    EXPECT_EQ(chunk->chunk.back(), 19999.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.25);
    // Only the overlap (8000 samples) stays; the next chunk needs a skip more.
    stream.write(counting(7999, 20000));
    EXPECT_FALSE(stream.readChunkIfAvailable());
    stream.write(counting(1, 27999));
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // The kept overlap begins at sample 12000, and with the 8000 new samples it reaches 27999. The
    // start is 12000 / 16000 = 0.75 s.
    EXPECT_EQ(chunk->chunk.front(), 12000.0f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.75);
}

TEST(AudioStream, TimestampsInsertSilenceOrOverwrite) {
    // Gap: the write's end lies 0.1 s later than its samples continue the buffer.
    AudioStream gap(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 3.0);
    gap.write(std::vector<float>(8000, 1.0f), 0.5);
    // A timestamp names the end of the written samples. Half a second ending at 1.1 starts at 0.6,
    // while the buffer ends at 0.5, so 1600 zeros go in at positions 8000 to 9599.
    gap.write(std::vector<float>(8000, 2.0f), 1.1);
    auto chunk = gap.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[7999], 1.0f);
    EXPECT_EQ(chunk->chunk[8000], 0.0f);
    EXPECT_EQ(chunk->chunk[9599], 0.0f);
    EXPECT_EQ(chunk->chunk[9600], 2.0f);

    // Overlap: 0.1 s earlier overwrites the last 1600 buffered samples.
    AudioStream overlap(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 3.0);
    overlap.write(std::vector<float>(9600, 1.0f), 0.6);
    // Ending at 1.0, these samples start at 0.5, inside the 0.6 s already buffered. Positions 8000
    // to 9599 are replaced, and the total comes to exactly one chunk.
    overlap.write(std::vector<float>(8000, 2.0f), 1.1 - 0.1 + 0.0);
    chunk = overlap.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[7999], 1.0f);
    EXPECT_EQ(chunk->chunk[8000], 2.0f);
    EXPECT_EQ(chunk->chunk[15999], 2.0f);

    // An empty write does nothing, even with a timestamp.
    AudioStream empty(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
    // If the timestamp were applied, the next chunk would start near 100 s instead of 0.
    empty.write(std::vector<float>{}, 100.0);
    empty.write(std::vector<float>(16000, 1.0f));
    chunk = empty.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
    EXPECT_EQ(chunk->chunk[0], 1.0f);
}

TEST(AudioStream, OverwriteReachingBeforeTheBufferMovesItsStartBack) {
    // 0.5 s buffered from 0.0; then 0.25 s of samples stamped to end at 0.0:
    // they lie at -0.25 s .. 0.0 s, before everything buffered.
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 3.0);
    // The second write starts before the ones, so they are dropped and not kept behind it. The
    // untimed threes then continue from 0.0, and 4000 + 12000 samples fill one chunk.
    stream.write(std::vector<float>(8000, 1.0f));
    stream.write(std::vector<float>(4000, 2.0f), 0.0);
    stream.write(std::vector<float>(12000, 3.0f));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, -0.25);
    EXPECT_EQ(chunk->chunk[0], 2.0f);
    EXPECT_EQ(chunk->chunk[3999], 2.0f);
    EXPECT_EQ(chunk->chunk[4000], 3.0f);
}

TEST(AudioStream, GapLongerThanTheBufferKeepsTheSamplesAndTheSilenceJustBeforeThem) {
    // 0.5 s of ones from 0.0, then 0.5 s of twos stamped to end at 2.5 s: a
    // 1.5 s gap in a 1.5 s buffer. What stays is the newest 1.5 s of the
    // stream: 1.0 s of silence from 1.0 s, then the twos from 2.0 s.
    struct Case {
        Chunking chunking;
        double start;
        std::size_t zeros;
    };
    // With a fixed skip the chunk is the oldest second kept, 1.0 s to 2.0 s, and all silence. The
    // most recent strategy takes the last second, 1.5 s to 2.5 s, which is half silence and half
    // twos.
    for (const Case& c : {Case{Chunking::useFixedSkip, 1.0, 16000}, Case{Chunking::useMostRecent, 1.5, 8000}}) {
        SCOPED_TRACE(c.start);
        AudioStream stream(1.0, 0.5, 0.0, c.chunking, Startup::waitForFullChunk, 16000, 1.5);
        stream.write(std::vector<float>(8000, 1.0f));
        stream.write(std::vector<float>(8000, 2.0f), 2.5);
        auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, c.start);
        std::vector<float> expected(c.zeros, 0.0f);
        // Growing to a full chunk adds twos after the zeros; with 16000 zeros there is nothing to
        // add.
        expected.resize(16000, 2.0f);
        EXPECT_EQ(chunk->chunk, expected);
    }
}

TEST(AudioStream, OverflowKeepsTheNewestCapacity) {
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.5);
    stream.write(counting(30000, 0));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // 24000 samples fit; the oldest 6000 were dropped.
    EXPECT_EQ(chunk->chunk.front(), 6000.0f);
    // Dropping old samples has to move the start time along, here to 0.375 s.
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 6000.0 / 16000.0);
}

TEST(AudioStream, CallbackDeliveryStopsOnErrorAndResumesOnNextWrite) {
    AudioStream stream(0.5, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 4.0);
    std::vector<double> starts;
    bool fail = true;
    stream.bind([&](std::vector<float> chunk, double start) {
        EXPECT_EQ(chunk.size(), 8000u);
        if (fail && starts.size() == 1) {
            fail = false;
            throw std::runtime_error("consumer failed");
        }
        starts.push_back(start);
    });
    // These 16000 samples hold chunks at 0.0, 0.25 and 0.5 s. The second delivery throws, the
    // exception comes out of write, and the third chunk is not attempted.
    EXPECT_THROW(stream.write(std::vector<float>(16000, 0.5f)), std::runtime_error);
    EXPECT_EQ(starts.size(), 1u);
    // The chunk whose delivery failed is gone; the next write delivers the
    // chunks that stayed buffered.
    stream.write(std::vector<float>(10, 0.5f));
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.5}));

    // A callback may unbind itself; later chunks stay buffered.
    stream.bind([&](std::vector<float>, double start) {
        starts.push_back(start);
        stream.unbind();
    });
    // The stream now holds 4010 samples from 0.75 s, and 8000 more make two chunks. The callback
    // takes the first and unbinds, which leaves the second for polling.
    stream.write(std::vector<float>(8000, 0.5f));
    EXPECT_EQ(starts.size(), 3u);
    EXPECT_TRUE(stream.hasNewChunk());
}

TEST(AudioStream, AsyncCallbackRunsEachChunkInItsOwnTask) {
    // Atomic because the callbacks may run on other threads, and declared outside the block so
    // that it outlives the stream.
    std::atomic<int> calls{0};
    {
        AudioStream stream(0.5, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 2.0);
        stream.bindAsync([&](std::vector<float> chunk, double) {
            EXPECT_EQ(chunk.size(), 8000u);
            ++calls;
        });
        stream.write(std::vector<float>(24000, 0.1f));
        test_support::pollUntil([&] { return calls.load() >= 3; }, std::chrono::seconds(5));
    }
    // Checked after the stream is destroyed, so a fourth, unexpected call would be counted as
    // well: 24000 samples without overlap are exactly three chunks.
    EXPECT_EQ(calls.load(), 3);
}

TEST(AudioStream, PcmBuffersAreConvertedToTheStreamRate) {
    AudioStream stream(0.5, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    platform::PcmBuffer buffer(platform::AudioFormat{16000, 2, platform::SampleFormat::float32, false}, 8000);
    buffer.setFrameLength(8000);
    std::fill_n(buffer.floatChannelData(0), 8000, 0.5f);
    std::fill_n(buffer.floatChannelData(1), 8000, 0.25f);
    stream.write(buffer);
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // The two channels are averaged on the way in: (0.5 + 0.25) / 2.
    EXPECT_EQ(chunk->chunk[100], 0.375f);

    platform::SampleBuffer missing;
    missing.numSamples = 3;
    // A buffer without a format fails in conversion, and the error reaches the writer.
    EXPECT_THROW(stream.write(missing), AudioConverterError);
    EXPECT_FALSE(stream.hasNewChunk());
}

}  // namespace
}  // namespace ossavin
