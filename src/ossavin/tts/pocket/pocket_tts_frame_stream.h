#pragma once
// The hand-over of generated audio frames from a generator thread to one
// consumer. The queue is bounded: a generator that runs ahead of its
// consumer waits for room instead of piling up audio in memory.
//
// The consumer ends the hand-over by cancel() or by dropping the stream;
// the generator ends it by finish(), optionally with an error that the
// consumer receives after the frames before it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ossavin {

struct AudioFrame {
    std::vector<float> samples;  // 1920 samples at 24 kHz
    std::int64_t frameIndex = 0;
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::optional<std::int64_t> utteranceIndex;  // set by sessions
};

class PocketTtsFrameQueue {
public:
    explicit PocketTtsFrameQueue(std::size_t capacity);

    // Producer: waits while the queue is full. False when the consumer has
    // gone (the frame is dropped) or the current task was cancelled while
    // waiting.
    bool push(AudioFrame frame);
    // Producer: no more frames; `error` reaches the consumer after them.
    void finish(std::exception_ptr error = nullptr);
    // Whether the consumer has gone.
    bool consumerGone() const;

    // Consumer: the next frame; none at the end; throws the finishing error
    // once. Throws base::CancellationError when the current task is
    // cancelled while it waits.
    std::optional<AudioFrame> next();
    // Consumer: goes away; buffered frames are dropped, the producer wakes.
    void cancel();

    std::size_t capacity() const noexcept { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<AudioFrame> frames_;
    bool finished_ = false;
    bool consumerGone_ = false;
    // The finishing error is kept until the queue goes, also after it was
    // thrown or dropped: the producer may still hold the exception in its
    // catch handler after handing it over, and the thread that lets go of
    // it last destroys it. That count lives in the C++ runtime, where
    // ThreadSanitizer does not look; the queue's shared ownership, which
    // ends after the producer is joined, orders the end of the error after
    // every read of it in a way ThreadSanitizer sees.
    std::exception_ptr error_;
    bool errorPending_ = false;  // next() has yet to throw error_
};

// The consumer's handle on a frame queue and on whatever produces it.
// Dropping it (or cancel()) stops the producer and waits for it.
class PocketTtsFrameStream {
public:
    PocketTtsFrameStream(std::shared_ptr<PocketTtsFrameQueue> queue, std::shared_ptr<void> producer);
    PocketTtsFrameStream(PocketTtsFrameStream&&) noexcept = default;
    PocketTtsFrameStream& operator=(PocketTtsFrameStream&&) noexcept;
    ~PocketTtsFrameStream();

    std::optional<AudioFrame> next() { return queue_->next(); }
    void cancel();

private:
    std::shared_ptr<PocketTtsFrameQueue> queue_;
    std::shared_ptr<void> producer_;
};

}  // namespace ossavin
