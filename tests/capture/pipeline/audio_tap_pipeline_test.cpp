/*
 * Feeds buffers to the tap pipeline and checks the 16 kHz mono chunks, levels, time stamps and
 * failures it hands to its callbacks. Most tests record these callbacks in an Outputs object, call
 * consume once per buffer and then finish, which flushes what the converter still holds. The
 * results are read straight after the calls, so they rely on the callbacks having run by the time
 * consume or finish returns. Later tests cover the end of a pipeline's life: a repeated finish, a
 * handler that throws, and source formats that are refused.
 */
#include "capture/pipeline/audio_tap_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "capture/errors/capture_error.h"
#include "platform/pulse/host_time.h"

namespace {

using vantoril::capture::AudioTapPipeline;
using vantoril::capture::CaptureError;

struct Outputs {
    std::vector<std::vector<float>> chunks;
    std::vector<double> stamps;
    std::vector<float> levels;
    std::vector<std::exception_ptr> failures;
    // Both handlers write here, because the separate vectors could not show whether a level came
    // before its samples.
    std::vector<char> order;  // 'L' level, 'S' samples

    // The handlers keep a pointer to this object, so it must stay in place and outlive the
    // pipeline; the tests declare it first for that reason.
    std::shared_ptr<AudioTapPipeline> make(double rate, std::uint32_t channels) {
        return AudioTapPipeline::create(
            platform::AudioFormat{rate, channels, platform::SampleFormat::float32, true},
            [this](std::vector<float> c, double t) {
                order.push_back('S');
                chunks.push_back(std::move(c));
                stamps.push_back(t);
            },
            [this](float l) {
                order.push_back('L');
                levels.push_back(l);
            },
            [this](std::exception_ptr e) { failures.push_back(e); });
    }
    // Joins the chunks by arrival alone and ignores their stamps, so gaps on the timeline do not
    // show in the result.
    std::vector<float> all() const {
        std::vector<float> out;
        for (auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
        return out;
    }
};

// Interleaved stereo sine at 48 kHz, left and right equal.
std::vector<float> stereoSine(double freq, std::size_t frames, std::size_t start, double amplitude) {
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase runs from start + i, so consecutive buffers continue one unbroken wave.
        // Restarting it for each buffer could put jumps into the resampled signal.
        const float v = float(amplitude * std::sin(2 * M_PI * freq * double(start + i) / 48000.0));
        out[2 * i] = out[2 * i + 1] = v;
    }
    return out;
}

TEST(AudioTapPipeline, StereoAt48kBecomesMonoAt16kWithLevelBeforeEachStampedChunk) {
    Outputs out;
    auto pipeline = out.make(48000, 2);
    const std::size_t frames = 480, buffers = 100;  // one second
    for (std::size_t b = 0; b < buffers; ++b) {
        auto buf = stereoSine(1000, frames, b * frames, 0.5);
        // 480 frames at 48 kHz last 0.01 s, so the stamps are exactly contiguous and the input
        // covers 10.0 to 11.0.
        pipeline->consume(buf.data(), frames, 10.0 + double(b) * 0.01);
    }
    pipeline->finish();

    const auto mono = out.all();
    EXPECT_NEAR(double(mono.size()), 16000.0, 2.0);  // one output sample per three input frames
    // With one level for each chunk, the order log has an even length, which makes the access to i
    // + 1 below valid.
    ASSERT_EQ(out.levels.size(), out.chunks.size());
    for (std::size_t i = 0; i < out.order.size(); i += 2) {
        EXPECT_EQ(out.order[i], 'L');
        EXPECT_EQ(out.order[i + 1], 'S');
    }
    for (std::size_t i = 0; i < out.chunks.size(); ++i) {
        EXPECT_FALSE(out.chunks[i].empty());
        EXPECT_NEAR(out.levels[i], vantoril::capture::chunkLevel(out.chunks[i]), 1e-7);
    }
    // Stamps come from the buffers; the flush's samples follow the last
    // chunk on the timeline, whenever finish() runs.
    EXPECT_GE(out.stamps.front(), 10.0);
    // The final chunk comes from the flush, so the one before it is the last that consume
    // produced.
    const std::size_t last = out.stamps.size() - 2;
    EXPECT_LT(out.stamps[last], 11.0);
    EXPECT_DOUBLE_EQ(out.stamps.back(), out.stamps[last] + double(out.chunks[last].size()) / 16000.0);

    // The content: a 1 kHz sine at the same amplitude, in the steady middle.
    double sumSquares = 0, correlation = 0;
    // Leaves out 2000 samples at either end, where the converter starts and runs out. The 12000
    // that remain are 750 whole periods of 16 samples, so the averages carry no partial period.
    const std::size_t from = 2000, to = 14000;
    for (std::size_t i = from; i < to; ++i) {
        sumSquares += double(mono[i]) * mono[i];
        // The mean of 0.5 sin² is 0.25 when the output lines up with the reference. A delay of a
        // single output sample, 22.5 degrees at 1 kHz, would lower it to about 0.231 and fail the
        // check.
        correlation += mono[i] * std::sin(2 * M_PI * 1000 * double(i) / 16000.0);
    }
    EXPECT_NEAR(std::sqrt(sumSquares / (to - from)), 0.5 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(std::fabs(correlation) / (to - from), 0.25, 0.005);  // in phase, amplitude 0.5
    EXPECT_TRUE(out.failures.empty());
}

TEST(AudioTapPipeline, MonoAt16kPassesBuffersThroughOneForOne) {
    Outputs out;
    auto pipeline = out.make(16000, 1);
    std::vector<float> buf(512);
    // Multiples of 1/1024 are exact in a float, so the output can be compared with plain equality.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = float(i) / 1024.0f;
    pipeline->consume(buf.data(), buf.size(), 1.0);
    // The first buffer ends at 1.032, so a stamp of 2.0 is a hole in the input and the clock
    // starts anew there, giving exactly 2.0.
    pipeline->consume(buf.data(), 100, 2.0);
    pipeline->finish();
    ASSERT_EQ(out.chunks.size(), 2u);  // an empty flush emits nothing
    EXPECT_EQ(out.chunks[0], buf);
    EXPECT_EQ(out.chunks[1].size(), 100u);
    EXPECT_EQ(out.stamps, (std::vector<double>{1.0, 2.0}));
}

TEST(AudioTapPipeline, ChunksAreStampedOnTheSourcesContinuousSampleClock) {
    // 16 kHz mono passes through one for one, so chunk k holds buffer k.
    struct Case {
        const char* name;
        std::vector<double> bufferStamps;  // of 160-frame (10 ms) buffers
        std::vector<double> chunkStamps;
    };
    // In the jittery case the clock expects 5.01 when 5.013 arrives and takes a hundredth of the
    // 0.003 difference, giving 5.01003. It then expects 5.02003, sees 5.017 and moves back by
    // about 0.00003 to 5.0200.
    const std::vector<Case> cases = {
        {"exact stamps", {5.0, 5.01, 5.02}, {5.0, 5.01, 5.02}},
        // Jitter within 5 ms moves nothing (the clock follows it only by a
        // hundredth), so no chunk overlaps or leaves a gap.
        {"jittery stamps", {5.0, 5.013, 5.017, 5.03}, {5.0, 5.01003, 5.0200, 5.03}},
        // A hole in the input: the clock starts anew at the late buffer.
        {"a hole", {5.0, 5.01, 5.5, 5.51}, {5.0, 5.01, 5.5, 5.51}},
        {"a backward step", {5.0, 5.01, 4.9}, {5.0, 5.01, 4.9}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Outputs out;
        auto pipeline = out.make(16000, 1);
        std::vector<float> buf(160, 0.1f);
        for (double t : tc.bufferStamps) pipeline->consume(buf.data(), buf.size(), t);
        // Also guards the indexing below: one chunk per buffer is what lets stamps be compared
        // position by position.
        ASSERT_EQ(out.stamps.size(), tc.chunkStamps.size());
        for (std::size_t i = 0; i < tc.chunkStamps.size(); ++i)
            EXPECT_NEAR(out.stamps[i], tc.chunkStamps[i], 1e-4) << i;
    }
}

TEST(AudioTapPipeline, UnevenResamplerOutputStillYieldsContiguousChunks) {
    Outputs out;
    auto pipeline = out.make(44100, 2);
    // 480 frames at 44.1 kHz make about 174.15 output samples, so the chunks cannot all have the
    // same length. Stamps copied from the buffers would then leave small gaps or overlaps.
    for (std::size_t b = 0; b < 200; ++b) {
        auto buf = stereoSine(440, 480, b * 480, 0.3);
        pipeline->consume(buf.data(), 480, 20.0 + double(b) * 480 / 44100.0);
    }
    pipeline->finish();
    // Keeps the loop below from passing on next to no chunks.
    ASSERT_GT(out.chunks.size(), 10u);
    // Each stamp must be the previous one plus the previous chunk's own duration, within a
    // nanosecond.
    for (std::size_t i = 1; i < out.chunks.size(); ++i)
        ASSERT_NEAR(out.stamps[i], out.stamps[i - 1] + double(out.chunks[i - 1].size()) / 16000.0, 1e-9) << i;
    EXPECT_NEAR(out.stamps.front(), 20.0, 0.005);
}

TEST(AudioTapPipeline, LevelIsClampedToZeroAndOne) {
    Outputs out;
    auto pipeline = out.make(16000, 1);
    // Constant buffers make the expected level plain: 3.0 is cut to 1, and -0.5 gives 0.5 because
    // the sign does not count.
    std::vector<float> zeros(160, 0.0f), loud(160, 3.0f), half(160, -0.5f);
    pipeline->consume(zeros.data(), zeros.size(), 0);
    pipeline->consume(loud.data(), loud.size(), 0);
    pipeline->consume(half.data(), half.size(), 0);
    EXPECT_EQ(out.levels, (std::vector<float>{0.0f, 1.0f, 0.5f}));
}

TEST(AudioTapPipeline, FinishFlushesOnceAndNothingIsConvertedAfterIt) {
    Outputs out;
    auto pipeline = out.make(44100, 1);
    std::vector<float> buf(441, 0.25f);
    pipeline->consume(buf.data(), buf.size(), 0);
    pipeline->finish();
    // Taken after the first finish, so that the second finish and the late buffer are measured
    // against a complete output.
    const auto afterFirst = out.chunks.size();
    const auto samples = out.all().size();
    EXPECT_NEAR(double(samples), 160.0, 1.0);  // the flush completes the buffer's 10 ms
    pipeline->finish();
    pipeline->consume(buf.data(), buf.size(), 0);
    EXPECT_EQ(out.chunks.size(), afterFirst);
    EXPECT_TRUE(pipeline->isFinished());
}

TEST(AudioTapPipeline, TheTapBlockFeedsThePipelineAndKeepsItAlive) {
    Outputs out;
    AudioTapPipeline::TapBlock block;
    {
        auto pipeline = out.make(16000, 1);
        // The block has to own a share of the pipeline, as the local pointer is gone at the
        // closing brace and the call below would otherwise reach a destroyed object.
        block = pipeline->makeTapBlock();
    }
    std::vector<float> buf(64, 0.1f);
    block(buf.data(), buf.size(), 5.0);
    ASSERT_EQ(out.chunks.size(), 1u);
    EXPECT_EQ(out.stamps[0], 5.0);
}

TEST(AudioTapPipeline, AfterItsOneFailureThePipelineReportsNothingMore) {
    Outputs out;
    int samplesCalls = 0;
    auto pipeline = AudioTapPipeline::create(
        platform::AudioFormat{16000, 1, platform::SampleFormat::float32, true},
        [&](std::vector<float>, double) {
            // Counted before the throw, so the total shows whether the handler was called again
            // after it had failed.
            ++samplesCalls;
            throw CaptureError(CaptureError::Kind::conversionFailed);  // a handler that cannot take the chunk
        },
        [&](float l) { out.levels.push_back(l); }, [&](std::exception_ptr e) { out.failures.push_back(e); });
    std::vector<float> buf(160, 0.1f);
    pipeline->consume(buf.data(), buf.size(), 0);
    // These further calls must do nothing: the failure already ended the pipeline, so no second
    // level, chunk or failure may appear. The single level recorded is the one sent just before
    // the handler threw.
    pipeline->consume(buf.data(), buf.size(), 0);
    pipeline->finish();
    pipeline->finish();
    EXPECT_EQ(samplesCalls, 1);
    EXPECT_EQ(out.levels.size(), 1u);
    ASSERT_EQ(out.failures.size(), 1u);
    EXPECT_TRUE(vantoril::capture::isCaptureError(out.failures[0], CaptureError::Kind::conversionFailed));
    EXPECT_TRUE(pipeline->isFinished());
}

TEST(AudioTapPipeline, UnusableSourceFormatsCannotMakeAConverter) {
    Outputs out;
    // Each format has one unusable property: no sample rate, no channels, or samples that are not
    // float32.
    for (auto format : {platform::AudioFormat{0, 1, platform::SampleFormat::float32, true},
                        platform::AudioFormat{48000, 0, platform::SampleFormat::float32, true},
                        platform::AudioFormat{48000, 1, platform::SampleFormat::int16, true}}) {
        try {
            // Null handlers will do because the format is refused before there is any audio to
            // hand over.
            AudioTapPipeline::create(format, nullptr, nullptr, nullptr);
            // Without this line a format that was accepted would pass unnoticed, since the only
            // other check sits in the catch block.
            ADD_FAILURE() << "created a pipeline for " << format.description();
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.kind(), CaptureError::Kind::couldNotCreateConverter);
        }
    }
}

}  // namespace
