#pragma once
// Turns the buffers an audio source delivers (any rate, any channel count,
// interleaved 32-bit float) into chunks of mono 32-bit float samples at
// 16 kHz. For each converted buffer it reports the chunk's level, then the
// chunk with the buffer's host time; finish() flushes what the resampler
// still holds. One pipeline serves one capture of one source.
//
// consume() runs on the thread that delivers buffers, finish() on the
// producer's control thread; one lock orders them, and the three handlers
// are called with that lock held (they must not call back into the pipeline).

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/audio_format.h"
#include "platform/audio/resampler.h"

namespace vantoril::capture {

inline constexpr double kCaptureSampleRate = 16000.0;
// A buffer stamp further than this from the sample clock starts it anew
// (the input had a hole, as a monitor has while nothing plays).
inline constexpr double kReanchorThreshold = 0.005;
// Within it, the clock follows the stamps this slowly (slow drift between
// the device's clock and the host's), so chunks stay contiguous.
inline constexpr double kAnchorFollowRate = 0.01;

class AudioTapPipeline : public std::enable_shared_from_this<AudioTapPipeline> {
public:
    using SamplesHandler = std::function<void(std::vector<float> chunk, double timestamp)>;
    using LevelHandler = std::function<void(float level)>;
    using FailureHandler = std::function<void(std::exception_ptr error)>;
    // A tap block: interleaved frames in the source format, and the host time
    // (platform::hostTimeSeconds) of the first frame.
    using TapBlock = std::function<void(const float* interleaved, std::size_t frames, double hostTime)>;

    // Throws CaptureError(couldNotCreateConverter) when the source format is
    // not usable audio or no converter can be made for it.
    static std::shared_ptr<AudioTapPipeline> create(const platform::AudioFormat& sourceFormat, SamplesHandler onSamples,
                                                    LevelHandler onLevel, FailureHandler onFailure);

    const platform::AudioFormat& sourceFormat() const noexcept { return sourceFormat_; }
    const platform::AudioFormat& outputFormat() const noexcept { return outputFormat_; }

    // A block that feeds this pipeline; it keeps the pipeline alive.
    TapBlock makeTapBlock();

    // Converts one buffer whose first frame has the host time timestamp
    // (seconds) and emits the result. Each chunk is stamped where its first
    // sample lies on the source's continuous sample clock, so the
    // resampler's uneven output and small jitter of the stamps never move
    // chunks against each other. The clock is set by a buffer's stamp,
    // follows later stamps slowly, and is set anew when a stamp strays more
    // than kReanchorThreshold from it.
    // Does nothing once finished or failed.
    void consume(const float* interleaved, std::size_t frames, double timestamp);

    // Flushes the converter and ends the pipeline. The flush chunk is stamped
    // where its samples belong: right after the last emitted chunk (or at
    // the first consumed buffer when nothing came out yet), not at the time
    // finish() runs, which may be much later. Later calls do nothing.
    void finish();

    bool isFinished();

private:
    AudioTapPipeline(const platform::AudioFormat& sourceFormat, SamplesHandler onSamples, LevelHandler onLevel,
                     FailureHandler onFailure);
    void emit(std::vector<float> chunk);
    void fail(std::exception_ptr error);

    platform::AudioFormat sourceFormat_;
    platform::AudioFormat outputFormat_;
    std::optional<platform::Resampler> resampler_;  // absent when the source already runs at 16 kHz
    SamplesHandler onSamples_;
    LevelHandler onLevel_;
    FailureHandler onFailure_;
    std::mutex lock_;
    bool isFinished_ = false;
    std::vector<float> mono_;  // scratch for the channel mix
    // The sample clock: host time of input frame 0 (as estimated so far),
    // frames consumed and samples emitted since the start.
    std::optional<double> anchor_;
    std::int64_t inputFrames_ = 0;
    std::int64_t outputSamples_ = 0;
};

// The root mean square of the samples, clamped to 0...1.
float chunkLevel(const std::vector<float>& samples) noexcept;

}  // namespace vantoril::capture
