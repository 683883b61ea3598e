/*
 * Hands chunks from a producer to a consumer through a bounded queue. One mutex guards the state
 * and one condition variable serves both sides, so wake-ups use notify_all and each waiter
 * rechecks its own condition. Finishing lets the consumer drain the queue first, while abandoning
 * empties it at once.
 */
#include "ossavin/diarizer/offline/segmentation_chunk_channel.h"

#include <algorithm>
#include <utility>

namespace ossavin {

SegmentationChunkChannel::SegmentationChunkChannel(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool SegmentationChunkChannel::push(SegmentationChunk chunk) {
    std::unique_lock lock(mutex_);
    // Set even when there is room, but the lock is released only if wait() blocks, so
    // producerWaiting() reports true only during a real wait.
    producerWaiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return abandoned_ || finished_ || queue_.size() < capacity_; });
    producerWaiting_ = false;
    if (abandoned_ || finished_) return false;
    queue_.push_back(std::move(chunk));
    highWater_ = std::max(highWater_, queue_.size());
    changed_.notify_all();
    return true;
}

std::optional<SegmentationChunk> SegmentationChunkChannel::pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
    if (!queue_.empty()) {
        SegmentationChunk chunk = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return chunk;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

void SegmentationChunkChannel::finish(std::exception_ptr error) {
    const std::lock_guard lock(mutex_);
    // The first finish decides the outcome; an error passed to a later call is dropped.
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    changed_.notify_all();
}

void SegmentationChunkChannel::abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    queue_.clear();
    changed_.notify_all();
}

std::size_t SegmentationChunkChannel::highWaterMark() const {
    const std::lock_guard lock(mutex_);
    return highWater_;
}

std::size_t SegmentationChunkChannel::size() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

bool SegmentationChunkChannel::producerWaiting() const {
    const std::lock_guard lock(mutex_);
    return producerWaiting_;
}

}  // namespace ossavin
