/*
 * Keeps incoming chunks as separate vectors under one mutex and joins them only when they are
 * taken. A recorded failure and a crossed limit are both final: nothing here resets them, so
 * append() goes on ignoring chunks even after takeSamples() has emptied the list.
 */
#include "capture/service/retained_capture_buffer.h"

namespace vantoril::capture {

RetainedCaptureBuffer::RetainedCaptureBuffer(std::int64_t maximumSampleCount)
    : maximumSampleCount_(maximumSampleCount) {}

RetainedCaptureBuffer::AppendResult RetainedCaptureBuffer::append(std::vector<float> chunk) {
    if (chunk.empty()) return AppendResult::ignored;
    std::lock_guard guard(lock_);
    if (failure_ || limitReached_) return AppendResult::ignored;
    const auto size = static_cast<std::int64_t>(chunk.size());
    // Filling the buffer exactly does not count as crossing. With a limit of 10 and 8 held, a
    // chunk of 2 is appended whole; a chunk of 5 is cut to 2 and returns limitReached.
    if (sampleCount_ + size > maximumSampleCount_) {
        const auto room = maximumSampleCount_ - sampleCount_;
        if (room > 0) {
            chunk.resize(static_cast<std::size_t>(room));
            chunks_.push_back(std::move(chunk));
            sampleCount_ += room;
        }
        limitReached_ = true;
        return AppendResult::limitReached;
    }
    chunks_.push_back(std::move(chunk));
    sampleCount_ += size;
    return AppendResult::appended;
}

void RetainedCaptureBuffer::recordFailure(std::exception_ptr error) {
    std::lock_guard guard(lock_);
    if (!failure_) failure_ = std::move(error);
}

std::vector<float> RetainedCaptureBuffer::takeSamples() {
    std::vector<std::vector<float>> chunks;
    std::int64_t count = 0;
    std::exception_ptr failure;
    {
        // Only the swap is done under the lock, so joining the chunks does not hold up append().
        // After a failure the swapped-out chunks are discarded.
        std::lock_guard guard(lock_);
        chunks.swap(chunks_);
        count = sampleCount_;
        sampleCount_ = 0;
        failure = failure_;  // stays recorded
    }
    if (failure) std::rethrow_exception(failure);
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (auto& chunk : chunks) samples.insert(samples.end(), chunk.begin(), chunk.end());
    return samples;
}

std::int64_t RetainedCaptureBuffer::sampleCount() {
    std::lock_guard guard(lock_);
    return sampleCount_;
}

bool RetainedCaptureBuffer::limitReached() {
    std::lock_guard guard(lock_);
    return limitReached_;
}

}  // namespace vantoril::capture
