#pragma once
// Writes the lane archive of a meeting capture: a two-channel file beside the
// recording that keeps the microphone (channel 1) and the system audio
// (channel 2) apart, sample for sample on the mixer's timeline, unscaled.
//
// File: CAF (Core Audio Format, the container's own name) written by libsndfile, linear PCM 32-bit
// float, 16000 frames per second, 2 channels interleaved; chunks of 1024
// frames follow one another (the last of a capture may be shorter). A chunk
// pair that had to be dropped is missing entirely, so every drop shortens
// the archive by that chunk.
//
// append() runs on the capture threads with the mixer's lock held: it never
// blocks. Writes run on the writer's own serial queue; when `queueCapacity`
// writes are already waiting, a pair is dropped and counted instead of
// delaying the audio path. The first write failure closes the file and ends
// writing; finish() reports it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "capture/microphone/serial_queue.h"
#include "platform/audio/audio_file_writer.h"

namespace vantoril::capture {

class StereoLaneArchiveWriter {
public:
    static constexpr double kSampleRate = 16000.0;
    static constexpr std::uint32_t kChannels = 2;
    static constexpr const char* kQueueLabel = "app.vantoril.capture.lane-archive";

    // Creates the missing folders above url and the file itself (replacing
    // a regular file of that name; a symbolic link there is refused). Throws
    // the folder's or the file's error unchanged.
    StereoLaneArchiveWriter(const std::filesystem::path& url, std::int64_t queueCapacity);
    // Waits for queued writes and closes the file (keeping it).
    ~StereoLaneArchiveWriter();
    StereoLaneArchiveWriter(const StereoLaneArchiveWriter&) = delete;
    StereoLaneArchiveWriter& operator=(const StereoLaneArchiveWriter&) = delete;

    const std::filesystem::path& url() const noexcept { return url_; }

    // Queues one chunk pair, or drops and counts it when the queue is full.
    // Does nothing after finish(), remove() or a write failure. Never blocks,
    // never throws.
    void append(const std::vector<float>& microphone, const std::vector<float>& system) noexcept;

    // Waits for every queued write, closes the file and returns the number of
    // dropped pairs; throws the first write failure instead. Calling it again
    // gives the same outcome. Must not be called from the write queue.
    std::int64_t finish();

    // Stops accepting, waits for queued writes, closes and deletes the file.
    // Never throws.
    void remove() noexcept;

private:
    void write(const std::vector<float>& microphone, const std::vector<float>& system);
    void closeOnQueue() noexcept;
    void recordFailure(std::exception_ptr error);

    std::mutex stateLock_;  // guards accepting_, failure_, droppedChunkCount_
    std::shared_ptr<SerialQueue> writeQueue_;
    std::counting_semaphore<> queueSlots_;
    std::filesystem::path url_;
    std::unique_ptr<platform::AudioFileWriter> file_;  // touched on the write queue only (after creation)
    std::exception_ptr failure_;
    bool accepting_ = true;
    std::int64_t droppedChunkCount_ = 0;
    std::vector<float> interleaved_;  // write-queue scratch
};

}  // namespace vantoril::capture
