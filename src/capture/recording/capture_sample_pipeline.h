#pragma once
// Carries the chunks of one capture: every chunk goes first into the
// recording writer; when the capture also feeds a live streaming session the
// same chunks are forwarded to it, in capture order and each once, by one
// background forwarding task at a time. Chunks that arrive before the
// session is ready wait and go first once it is. A forwarding failure is
// recorded and thrown at the next append (after its chunk is written) and by
// waitForStreamingDrain().
//
// The owner calls append() from one thread, one chunk after another. The
// state lock is never held while writing or forwarding.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/concurrency/task.h"
#include "capture/recording/audio_file_writer.h"

namespace vantoril::capture {

class CaptureSamplePipeline {
public:
    // Forwards one chunk to the streaming session; may block and throw. Never
    // called concurrently with itself.
    using StreamingAppend = std::function<void(const std::vector<float>& chunk)>;

    CaptureSamplePipeline(std::shared_ptr<AudioFileWriter> writer, bool buffersForStreaming,
                          StreamingAppend streamingAppend);
    // Cancels forwarding and waits for the forwarding task to end.
    ~CaptureSamplePipeline();
    CaptureSamplePipeline(const CaptureSamplePipeline&) = delete;
    CaptureSamplePipeline& operator=(const CaptureSamplePipeline&) = delete;

    // Writes the chunk (with a writer), then queues it for forwarding. An
    // empty chunk is ignored. Throws the writer's error, or the recorded forwarding failure
    // (the chunk is then already written).
    void append(std::vector<float> chunk);

    void markStreamingReady();
    // Stops forwarding for good and drops what waits; a forward in progress
    // runs to its end.
    void cancelStreaming();
    // Returns once no forwarding task runs; throws the recorded failure.
    void waitForStreamingDrain();

    // Null when the capture has no recording file.
    const std::shared_ptr<AudioFileWriter>& writer() const noexcept { return writer_; }

private:
    // Starts a forwarding task when one is due; returns the previous task,
    // which the caller destroys (joins) after releasing the lock.
    base::Task<void> startStreamingDrainLocked();
    void appendPendingChunks();

    const std::shared_ptr<AudioFileWriter> writer_;
    const bool buffersForStreaming_;
    const StreamingAppend streamingAppend_;

    std::mutex mutex_;
    std::condition_variable drainEnded_;
    std::vector<std::vector<float>> pendingChunks_;
    bool streamingIsReady_ = false;
    bool streamingIsCancelled_ = false;
    std::exception_ptr streamingFailure_;
    bool drainRunning_ = false;
    base::Task<void> streamingDrain_;
};

}  // namespace vantoril::capture
