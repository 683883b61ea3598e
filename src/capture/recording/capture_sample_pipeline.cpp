#include "capture/recording/capture_sample_pipeline.h"

namespace vantoril::capture {

CaptureSamplePipeline::CaptureSamplePipeline(std::shared_ptr<AudioFileWriter> writer, bool buffersForStreaming,
                                             StreamingAppend streamingAppend, WriteFailureHandler onWriteFailure)
    : writer_(std::move(writer)),
      buffersForStreaming_(buffersForStreaming),
      streamingAppend_(std::move(streamingAppend)),
      onWriteFailure_(std::move(onWriteFailure)) {}

CaptureSamplePipeline::~CaptureSamplePipeline() {
    cancelStreaming();
    base::Task<void> drain;
    {
        std::lock_guard lock(mutex_);
        drain = std::move(streamingDrain_);
    }
    // drain's destructor waits for the task's thread.
}

void CaptureSamplePipeline::append(std::vector<float> chunk) {
    if (chunk.empty()) return;
    write(chunk);
    base::Task<void> finishedDrain;  // declared first: joined after the lock is released
    std::lock_guard lock(mutex_);
    if (streamingFailure_) std::rethrow_exception(streamingFailure_);
    if (!buffersForStreaming_ || streamingIsCancelled_) return;
    pendingChunks_.push_back(std::move(chunk));
    if (streamingIsReady_ && !drainRunning_) finishedDrain = startStreamingDrainLocked();
}

void CaptureSamplePipeline::write(const std::vector<float>& chunk) {
    if (!writer_) return;
    // Only this thread sets the failure: it is read here without the lock.
    if (writeFailure_) {
        if (onWriteFailure_) return;
        std::rethrow_exception(writeFailure_);
    }
    try {
        writer_->append(chunk);
    } catch (...) {
        auto failure = std::current_exception();
        {
            std::lock_guard lock(mutex_);
            writeFailure_ = failure;
        }
        if (!onWriteFailure_) throw;
        onWriteFailure_(failure);
    }
}

std::exception_ptr CaptureSamplePipeline::writeFailure() {
    std::lock_guard lock(mutex_);
    return writeFailure_;
}

void CaptureSamplePipeline::markStreamingReady() {
    base::Task<void> finishedDrain;  // declared first: joined after the lock is released
    std::lock_guard lock(mutex_);
    if (!buffersForStreaming_ || streamingIsReady_ || streamingIsCancelled_) return;
    streamingIsReady_ = true;
    if (!drainRunning_) finishedDrain = startStreamingDrainLocked();
}

void CaptureSamplePipeline::cancelStreaming() {
    std::lock_guard lock(mutex_);
    streamingIsCancelled_ = true;
    pendingChunks_.clear();
    if (drainRunning_) streamingDrain_.cancel();  // advisory
}

void CaptureSamplePipeline::waitForStreamingDrain() {
    std::unique_lock lock(mutex_);
    drainEnded_.wait(lock, [&] { return !drainRunning_; });
    if (streamingFailure_) std::rethrow_exception(streamingFailure_);
}

base::Task<void> CaptureSamplePipeline::startStreamingDrainLocked() {
    if (drainRunning_ || streamingFailure_ || pendingChunks_.empty()) return {};
    drainRunning_ = true;
    // The previous task has ended its work (drainRunning_ was false), but its
    // thread may not have exited yet. Moving it out leaves the join to the
    // caller, after the lock: joining here would hold the lock while that
    // thread finishes.
    base::Task<void> previous = std::move(streamingDrain_);
    streamingDrain_ = base::Task<void>::detached([this] { appendPendingChunks(); });
    return previous;
}

void CaptureSamplePipeline::appendPendingChunks() {
    for (;;) {
        std::vector<std::vector<float>> batch;
        {
            std::lock_guard lock(mutex_);
            if (pendingChunks_.empty() || streamingIsCancelled_ || streamingFailure_) {
                pendingChunks_.clear();
                drainRunning_ = false;
                drainEnded_.notify_all();
                return;
            }
            // Take the batch; the list keeps its storage for what arrives meanwhile.
            const auto capacity = pendingChunks_.capacity();
            batch.swap(pendingChunks_);
            pendingChunks_.reserve(capacity);
        }
        for (const auto& chunk : batch) {
            {
                std::lock_guard lock(mutex_);
                if (streamingIsCancelled_ || streamingFailure_) continue;
            }
            try {
                streamingAppend_(chunk);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!streamingFailure_) streamingFailure_ = std::current_exception();
            }
        }
    }
}

}  // namespace vantoril::capture
