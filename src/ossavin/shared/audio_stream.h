#pragma once
// A chunker for live audio: producers write samples (optionally stamped
// with the stream time just past their last sample) and the stream hands out
// fixed-length, possibly overlapping chunks with their start times, on
// request or through a bound callback after each write.
//
// Thread-safe: a reader-writer lock guards the buffer; a bound synchronous
// callback runs on the writing thread outside the lock, so it may call back
// into the stream.

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/concurrency/task.h"
#include "base/error/error.h"
#include "ossavin/shared/audio_converter.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/audio/sample_buffer.h"

namespace ossavin {

enum class AudioStreamChunkingStrategy {
    useFixedSkip,   // chunks from the front; the buffer advances by the skip
    useMostRecent,  // chunks are the newest samples; only the overlap is kept
};

enum class AudioStreamStartupStrategy {
    startSilent,       // first chunk prefilled with chunkSize − skipSize zeros
    rampUpChunkSize,   // chunks grow by one skip until they reach chunkSize
    waitForFullChunk,  // nothing until a full chunk has arrived
};

// Where audio comes from; long-audio recognisers keep one stream per source.
enum class AudioSource { microphone, system };

class AudioStreamError : public base::Error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class AudioStream {
public:
    using Callback = std::function<void(std::vector<float> chunk, double startTime)>;

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime;
    };

    // Throws AudioStreamError: invalidChunkDuration when the chunk is under
    // one sample, invalidChunkSkip when the skip is under one sample or longer
    // than the chunk, bufferTooSmall when the capacity (default: chunk plus
    // skip) cannot hold a chunk.
    explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                         double streamStartTime = 0.0,
                         AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                         AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent,
                         double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Replaces the bound callback. Its exceptions end the write that called it.
    void bind(Callback callback);
    // Each chunk runs the callback in a task of its own; the write returns at
    // once and tasks may finish in any order. Destroying the stream cancels
    // and waits for tasks still running.
    void bindAsync(Callback callback);
    void unbind();

    // Samples at sampleRate, mono. With a timestamp, a gap since the buffered
    // audio becomes silence and an overlap overwrites the buffered tail.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // Converted to mono float at sampleRate first; conversion errors
    // (AudioConverterError) propagate and nothing is written.
    void write(const platform::PcmBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();
    template <class Body>
    auto withChunkIfAvailable(Body&& body) -> std::optional<decltype(body(std::vector<float>{}, 0.0))> {
        auto chunk = readChunkIfAvailable();
        if (!chunk) return std::nullopt;
        return body(std::move(chunk->chunk), chunk->chunkStartTime);
    }

    double sampleRate() const noexcept { return sampleRate_; }
    double chunkDuration() const noexcept { return chunkDuration_; }
    double chunkSkip() const noexcept { return chunkSkip_; }
    long long chunkSize() const noexcept { return chunkSize_; }
    long long skipSize() const noexcept { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const noexcept { return chunkingStrategy_; }
    double chunkOverlap() const noexcept { return chunkDuration_ - chunkSkip_; }
    long long overlapSize() const noexcept { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

private:
    void writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime);
    std::optional<Chunk> takeChunkLocked();
    void append(const float* samples, long long count);
    void appendZeros(long long zeros, long long beforeAdding);
    long long prepareToAppendAndReturnNumAdded(long long count, long long cap, long long target);
    void forgetOldest(long long n);
    long long appendTarget() const noexcept;
    Callback currentCallback() const;

    double sampleRate_;
    double chunkDuration_;
    double chunkSkip_;
    long long chunkSize_;
    long long skipSize_;
    AudioStreamChunkingStrategy chunkingStrategy_;
    long long writeIndex_ = 0;
    Callback callback_;
    long long temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0.0;
    std::vector<float> buffer_;
    mutable std::shared_mutex queue_;
    AudioConverter converter_;

    std::mutex tasksMutex_;
    std::list<base::Task<void>> tasks_;
};

}  // namespace ossavin
