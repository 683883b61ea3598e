/*
 * Passes frames between two threads through one mutex, one condition variable and two end flags,
 * one for each side. Both sides wait on the same condition, so every change notifies all waiters.
 * The stream owns the consumer's end and ties the producer's lifetime to it.
 */
#include "ossavin/tts/pocket/pocket_tts_frame_stream.h"

#include <stdexcept>
#include <utility>

#include "base/concurrency/cancellation.h"

namespace ossavin {

PocketTtsFrameQueue::PocketTtsFrameQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("PocketTTS frame queue needs room for one frame");
}

bool PocketTtsFrameQueue::push(AudioFrame frame) {
    std::unique_lock lock(mutex_);
    // The wait returns the predicate's value, so false means a stop request came while the queue
    // was still full.
    const bool room =
        changed_.wait(lock, base::currentStopToken(), [&] { return consumerGone_ || frames_.size() < capacity_; });
    if (!room || consumerGone_ || finished_) return false;
    frames_.push_back(std::move(frame));
    lock.unlock();
    changed_.notify_all();
    return true;
}

void PocketTtsFrameQueue::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        // With the consumer gone, the error is stored but never thrown.
        errorPending_ = error && !consumerGone_;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

bool PocketTtsFrameQueue::consumerGone() const {
    std::lock_guard lock(mutex_);
    return consumerGone_;
}

std::optional<AudioFrame> PocketTtsFrameQueue::next() {
    std::unique_lock lock(mutex_);
    base::cancellableWait(changed_, lock, [&] { return !frames_.empty() || finished_ || consumerGone_; });
    // Buffered frames go out before the end or the error is looked at.
    if (!frames_.empty()) {
        AudioFrame frame = std::move(frames_.front());
        frames_.pop_front();
        lock.unlock();
        changed_.notify_all();
        return frame;
    }
    // Clearing the flag first makes later calls return nothing instead of throwing again.
    if (std::exchange(errorPending_, false)) std::rethrow_exception(error_);
    return std::nullopt;
}

void PocketTtsFrameQueue::cancel() {
    {
        std::lock_guard lock(mutex_);
        consumerGone_ = true;
        frames_.clear();
        errorPending_ = false;
    }
    changed_.notify_all();
}

PocketTtsFrameStream::PocketTtsFrameStream(std::shared_ptr<PocketTtsFrameQueue> queue, std::shared_ptr<void> producer)
    : queue_(std::move(queue)), producer_(std::move(producer)) {}

PocketTtsFrameStream& PocketTtsFrameStream::operator=(PocketTtsFrameStream&& other) noexcept {
    if (this != &other) {
        // Ends the old hand-over before its queue and producer are replaced.
        cancel();
        queue_ = std::move(other.queue_);
        producer_ = std::move(other.producer_);
    }
    return *this;
}

PocketTtsFrameStream::~PocketTtsFrameStream() { cancel(); }

void PocketTtsFrameStream::cancel() {
    // Comes before the producer's release, since it wakes a push() blocked on a full queue. A
    // moved-from stream has no queue.
    if (queue_) queue_->cancel();
    // The producer's owner stops and joins it when released.
    producer_.reset();
}

}  // namespace ossavin
