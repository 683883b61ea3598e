#pragma once
// The in-memory store of a retained microphone capture: every converted chunk
// in arrival order, bounded at a maximum sample count. Chunks arrive on the
// capture thread; the samples are taken on the main thread after stop.
//
// Past the limit the buffer keeps what it holds, filled exactly to the
// limit, and retains nothing more: the capture is cut short, not thrown away.

#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

namespace vantoril::capture {

class RetainedCaptureBuffer {
public:
    enum class AppendResult {
        appended,      // the whole chunk was kept
        ignored,       // empty chunk, or nothing is retained any more
        limitReached,  // this chunk crossed the limit: the part that fit was kept
    };

    explicit RetainedCaptureBuffer(std::int64_t maximumSampleCount);

    AppendResult append(std::vector<float> chunk);
    // Records the capture's first failure; later chunks are dropped.
    void recordFailure(std::exception_ptr error);

    // Takes every retained sample in arrival order (leaving the buffer empty),
    // or throws the recorded failure.
    std::vector<float> takeSamples();

    std::int64_t maximumSampleCount() const noexcept { return maximumSampleCount_; }
    std::int64_t sampleCount();
    bool limitReached();

private:
    std::mutex lock_;
    const std::int64_t maximumSampleCount_;
    std::vector<std::vector<float>> chunks_;
    std::int64_t sampleCount_ = 0;
    std::exception_ptr failure_;
    bool limitReached_ = false;
};

}  // namespace vantoril::capture
