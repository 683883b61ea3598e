#pragma once
// Carries the chunks of one capture: every chunk goes first into the
// recording writer; when the capture also feeds a live streaming session the
// same chunks are forwarded to it, in capture order and each once, by one
// background forwarding task at a time. Chunks that arrive before the
// session is ready wait and go first once it is. A forwarding failure is
// recorded and thrown at the next append (after its chunk is written) and by
// waitForStreamingDrain().
//
// A failed write of the recording file (a disk that fills during the
// capture) ends the writing for good. Where the file alone holds the audio,
// append throws the writer's error; where the audio is held elsewhere too
// (kept samples, a live session), the pipeline goes on without its file and
// tells the owner once.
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
    // The recording writer failed; called once, on the appending thread.
    using WriteFailureHandler = std::function<void(std::exception_ptr error)>;

    // With onWriteFailure the capture's audio is held elsewhere too, and a
    // failed write leaves the capture going on without its file; without it
    // the failed write is thrown.
    CaptureSamplePipeline(std::shared_ptr<AudioFileWriter> writer, bool buffersForStreaming,
                          StreamingAppend streamingAppend, WriteFailureHandler onWriteFailure = nullptr);
    // Cancels forwarding and waits for the forwarding task to end.
    ~CaptureSamplePipeline();
    CaptureSamplePipeline(const CaptureSamplePipeline&) = delete;
    CaptureSamplePipeline& operator=(const CaptureSamplePipeline&) = delete;

    // Writes the chunk (with a writer whose writes have not failed), then
    // queues it for forwarding. An empty chunk is ignored. Throws the
    // writer's error (without a write failure handler; also at every later
    // call), or the recorded forwarding failure (the chunk is then already
    // written).
    void append(std::vector<float> chunk);

    void markStreamingReady();
    // Stops forwarding for good and drops what waits; a forward in progress
    // runs to its end.
    void cancelStreaming();
    // Returns once no forwarding task runs; throws the recorded failure.
    void waitForStreamingDrain();

    // Null when the capture has no recording file.
    const std::shared_ptr<AudioFileWriter>& writer() const noexcept { return writer_; }
    // The error of the write that failed, after which nothing more was
    // written; null while every write succeeded.
    std::exception_ptr writeFailure();
    // The capture goes on without its file when a write fails (it has a
    // write failure handler).
    bool goesOnWithoutFile() const noexcept { return static_cast<bool>(onWriteFailure_); }

private:
    // Starts a forwarding task when one is due; returns the previous task,
    // which the caller destroys (joins) after releasing the lock.
    base::Task<void> startStreamingDrainLocked();
    void appendPendingChunks();
    void write(const std::vector<float>& chunk);

    const std::shared_ptr<AudioFileWriter> writer_;
    const bool buffersForStreaming_;
    const StreamingAppend streamingAppend_;
    const WriteFailureHandler onWriteFailure_;

    std::mutex mutex_;
    std::condition_variable drainEnded_;
    std::vector<std::vector<float>> pendingChunks_;
    bool streamingIsReady_ = false;
    bool streamingIsCancelled_ = false;
    std::exception_ptr streamingFailure_;
    std::exception_ptr writeFailure_;  // set on the appending thread only
    bool drainRunning_ = false;
    base::Task<void> streamingDrain_;
};

}  // namespace vantoril::capture
