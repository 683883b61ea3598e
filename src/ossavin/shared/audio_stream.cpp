/*
 * Collects incoming samples in a fixed-size buffer and cuts them into chunks that may overlap.
 * writeIndex_ counts the valid samples at the front of buffer_, and bufferStartTime_ is the stream
 * time of buffer_[0]; code that drops samples has to move both together. A write aligns the
 * samples to the given time, appends them and hands out complete chunks while a callback is bound.
 * Without a callback they wait for readChunkIfAvailable(). queue_ guards the buffer state and the
 * callback, tasksMutex_ the list of asynchronous tasks.
 */
#include "ossavin/shared/audio_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ossavin {
namespace {

// Halves go away from zero: 2.5 becomes 3 and −2.5 becomes −3.
long long roundHalfAway(double x) { return static_cast<long long>(std::llround(x)); }

std::string labelOf(AudioStreamError::Kind kind) {
    switch (kind) {
        case AudioStreamError::Kind::bufferTooSmall: return "bufferTooSmall";
        case AudioStreamError::Kind::invalidChunkSkip: return "invalidChunkSkip";
        case AudioStreamError::Kind::invalidChunkDuration: return "invalidChunkDuration";
    }
    return "unknown";
}

}  // namespace

AudioStreamError::AudioStreamError(Kind kind)
    : base::Error("Ossavin.AudioStreamError", labelOf(kind), static_cast<int>(kind),
                  "The operation couldn’t be completed. (Ossavin.AudioStreamError error " +
                      std::to_string(static_cast<int>(kind)) + ".)"),
      kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(roundHalfAway(chunkDuration * sampleRate)),
      skipSize_(roundHalfAway(chunkSkip_ * sampleRate)),
      chunkingStrategy_(chunkingStrategy),
      converter_(platform::AudioFormat::monoFloat(sampleRate), false) {
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    // A skip longer than the chunk would leave gaps between chunks, so it is rejected. When no
    // skip is given it equals the chunk duration and chunks do not overlap.
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    // By default there is room for one chunk plus one skip: 1 s and 0.25 s at 16000 Hz give 20000
    // samples.
    const long long capacity = roundHalfAway(sampleRate * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // The buffer starts with chunkSize_ − skipSize_ zeros counted as valid, so the first
            // chunk is complete after one skip of real audio. With 1 s and 0.25 s at 16000 Hz,
            // 12000 zeros are in place and 4000 samples are missing. The start time moves back by
            // the same 0.75 s.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            // The first chunk is one skip long, and takeChunkLocked lengthens the following ones
            // up to chunkSize_.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

AudioStream::~AudioStream() {
    // Declared outside the locked block so that the tasks are joined after tasksMutex_ has been
    // released.
    std::list<base::Task<void>> tasks;
    {
        std::lock_guard lock(tasksMutex_);
        tasks.swap(tasks_);
    }
    // Destroying the handles cancels and joins the chunk tasks.
}

void AudioStream::bind(Callback callback) {
    std::unique_lock lock(queue_);
    callback_ = std::move(callback);
}

// Runs the callback in a separate task for each chunk. Nothing here makes a task wait for an
// earlier one, so the callback must cope with overlapping calls. The tasks share ownership of it,
// which keeps it alive after unbind().
void AudioStream::bindAsync(Callback callback) {
    auto shared = std::make_shared<Callback>(std::move(callback));
    bind([this, shared](std::vector<float> chunk, double start) {
        std::lock_guard lock(tasksMutex_);
        // Drops finished handles on each new chunk, so the list does not grow with the length of
        // the stream.
        tasks_.remove_if([](const base::Task<void>& task) { return task.isDone(); });
        tasks_.emplace_back(base::Task<void>::detached(
            [shared, chunk = std::move(chunk), start]() mutable { (*shared)(std::move(chunk), start); }));
    });
}

void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    callback_ = nullptr;
}

// Returns a copy, so the callback runs without queue_ held and may itself call bind(), unbind() or
// the read methods.
AudioStream::Callback AudioStream::currentCallback() const {
    std::shared_lock lock(queue_);
    return callback_;
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

// Number of samples to hold after an overflow. useMostRecent keeps just enough for the next chunk,
// while the other strategy keeps as much as fits.
long long AudioStream::appendTarget() const noexcept {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                           : static_cast<long long>(buffer_.size());
}

// Drops n samples from the front and advances the start time to match. n may exceed writeIndex_,
// which then turns negative: that many samples still to come must be skipped as well.
void AudioStream::forgetOldest(long long n) {
    if (n < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + n, static_cast<std::size_t>(writeIndex_ - n) * sizeof(float));
    }
    writeIndex_ -= n;
    bufferStartTime_ += static_cast<double>(n) / sampleRate_;
}

// Makes room for `count` samples and returns how many of the newest to store at writeIndex_. With
// cap and target 1000, writeIndex_ 900 and count 1500, the end would be 2400; 1400 are forgotten,
// writeIndex_ becomes −500, and the last 1000 are kept from index 0.
long long AudioStream::prepareToAppendAndReturnNumAdded(long long count, long long cap, long long target) {
    long long end = writeIndex_ + count;
    if (end > cap) {
        forgetOldest(end - target);
        end = target;
    }
    if (end <= 0) {
        // None of the added samples survive. The negative index stays, so that the following
        // append skips the remainder.
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    const long long kept = count + writeIndex_;
    writeIndex_ = 0;
    return kept;
}

void AudioStream::append(const float* samples, long long count) {
    const long long n = prepareToAppendAndReturnNumAdded(count, static_cast<long long>(buffer_.size()), appendTarget());
    if (n > 0) {
        // Skips the oldest count − n input samples, the ones that no longer fit.
        std::memcpy(buffer_.data() + writeIndex_, samples + (count - n), static_cast<std::size_t>(n) * sizeof(float));
        writeIndex_ += n;
    }
}

// Fills a gap with silence. `beforeAdding` samples follow directly, so cap and target are lowered
// by that number to leave room for them.
void AudioStream::appendZeros(long long zeros, long long beforeAdding) {
    const long long n = prepareToAppendAndReturnNumAdded(zeros, static_cast<long long>(buffer_.size()) - beforeAdding,
                                                         appendTarget() - beforeAdding);
    if (n > 0) {
        std::fill_n(buffer_.data() + writeIndex_, n, 0.0f);
        writeIndex_ += n;
    }
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::PcmBuffer& buffer, std::optional<double> atTime) {
    const std::vector<float> samples = converter_.resampleBuffer(buffer);
    writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    const std::vector<float> samples = converter_.resampleSampleBuffer(sampleBuffer);
    writeContiguousSamples(samples, atTime);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    const auto k = static_cast<long long>(samples.size());
    {
        std::unique_lock lock(queue_);
        if (atTime) {
            // atTime marks the end of the new samples, not their start, hence the + k. Both
            // positions are whole sample numbers, so tiny timing differences vanish in the
            // rounding.
            const long long expected = roundHalfAway(bufferStartTime_ * sampleRate_) + writeIndex_ + k;
            const long long actual = roundHalfAway(sampleRate_ * *atTime);
            const long long d = actual - expected;
            if (d > 0) {
                appendZeros(d, k);
            } else if (d < 0) {
                // The samples overlap what is already buffered, so the write position moves back
                // and they replace it. With 1600 buffered from time 0 at 16000 Hz, 160 samples
                // ending at 0.1 s give d = −160 and start at 1440.
                writeIndex_ -= -d;
                if (writeIndex_ < 0) {
                    // The samples begin before the buffer does, so the start time moves back and
                    // the old contents are discarded.
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        append(samples.data(), k);
    }
    Callback callback = currentCallback();
    while (callback) {
        // The lock is held only while a chunk is taken. The callback is fetched again after each
        // one, so that a change made meanwhile applies to the next chunk.
        std::optional<Chunk> chunk;
        {
            std::unique_lock lock(queue_);
            chunk = takeChunkLocked();
        }
        if (!chunk) break;
        callback(std::move(chunk->chunk), chunk->chunkStartTime);
        callback = currentCallback();
    }
}

// The caller must hold queue_ exclusively, since this changes the buffer. Fixed skip takes the
// oldest samples, the other strategy the newest ones.
std::optional<AudioStream::Chunk> AudioStream::takeChunkLocked() {
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk result;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        result.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        result.chunkStartTime = bufferStartTime_;
    } else {
        const long long s = writeIndex_ - temporaryChunkSize_;
        result.chunk.assign(buffer_.begin() + s, buffer_.begin() + writeIndex_);
        result.chunkStartTime = bufferStartTime_ + static_cast<double>(s) / sampleRate_;
    }
    if (temporaryChunkSize_ == chunkSize_) {
        if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
            forgetOldest(skipSize_);
        } else {
            // Leaves only the overlap of chunkSize_ − skipSize_ samples, however much had piled
            // up.
            forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
        }
    } else {
        // While ramping up nothing is forgotten, so chunks grow from the same start: with chunk
        // 1600 and skip 400, fixed skip gives 400, 800, 1200 and then 1600 samples.
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return result;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    // A quick check under the shared lock. Another thread may take the chunk before the exclusive
    // lock is held, so takeChunkLocked checks again.
    if (!hasNewChunk()) return std::nullopt;
    std::unique_lock lock(queue_);
    return takeChunkLocked();
}

}  // namespace ossavin
