#pragma once
// The one format every capture path returns: chunks of mono 32-bit float
// samples at 16 kHz, in capture order, never empty. The stream keeps at most
// the 256 newest chunks the consumer has not taken; when a new chunk pushes
// an older one out, the producer ends the stream with bufferOverflow (the
// chunks still buffered are delivered first).

#include <cstddef>
#include <vector>

#include "base/concurrency/async_channel.h"

namespace vantoril::capture {

using CapturedSampleStream = base::AsyncChannel<std::vector<float>>;

inline constexpr std::size_t kCapturedStreamBufferLimit = 256;

inline CapturedSampleStream makeCapturedSampleStream() {
    return CapturedSampleStream(base::BufferingPolicy::bufferingNewest(kCapturedStreamBufferLimit));
}

// Offers a chunk to the stream; on overflow ends it with bufferOverflow.
void offerCapturedChunk(const CapturedSampleStream& stream, std::vector<float> chunk);

}  // namespace vantoril::capture
