#pragma once
// The channel between the offline diarizer's segmentation and embedding
// workers. It holds at most `capacity` chunks: the producer waits while it
// is full, so a many-hour recording keeps a fixed number of windows in
// memory however far segmentation runs ahead of embedding. Either end may
// end it: the producer finishes it (normally or with an error), the consumer
// abandons it, after which pushes report that nobody reads any more.
// (base::AsyncChannel drops or keeps every element when nobody waits; here
// the producer waits instead, so no window is lost and none piles up.)

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "ossavin/diarizer/offline/offline_diarizer_config.h"

namespace ossavin {

class SegmentationChunkChannel {
public:
    // Chunks the channel holds by default: enough to keep the embedding
    // worker's FBANK batch of 32 windows fed.
    static constexpr std::size_t defaultCapacity = 64;

    // A capacity of 0 counts as 1.
    explicit SegmentationChunkChannel(std::size_t capacity = defaultCapacity);

    // Waits for room, then enqueues the chunk. False, with the chunk
    // dropped, once the consumer abandoned the channel or it was finished.
    bool push(SegmentationChunk chunk);
    // The next chunk, waiting for one; nothing once the producer finished
    // and every chunk was taken. Rethrows the producer's error after the
    // chunks queued before it.
    std::optional<SegmentationChunk> pop();

    // Producer: no further chunks; `error` (when set) reaches the consumer.
    void finish(std::exception_ptr error = nullptr);
    // Consumer: it reads no more; a waiting or later push returns false.
    void abandon();

    std::size_t capacity() const noexcept { return capacity_; }
    // The most chunks the channel held at once.
    std::size_t highWaterMark() const;
    // Chunks queued now.
    std::size_t size() const;
    // True while the producer waits for room.
    bool producerWaiting() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SegmentationChunk> queue_;
    std::exception_ptr error_;
    bool finished_ = false;
    bool abandoned_ = false;
    bool producerWaiting_ = false;
    std::size_t highWater_ = 0;
};

}  // namespace ossavin
