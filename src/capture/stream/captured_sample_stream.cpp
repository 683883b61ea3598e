/*
 * Passes a non-empty chunk to the stream and, when the yield reports a dropped chunk, finishes the
 * stream with bufferOverflow.
 */
#include "capture/stream/captured_sample_stream.h"

#include "capture/errors/capture_error.h"

namespace vantoril::capture {

void offerCapturedChunk(const CapturedSampleStream& stream, std::vector<float> chunk) {
    if (chunk.empty()) return;
    if (stream.yield(std::move(chunk)).isDropped())
        stream.finish(std::make_exception_ptr(CaptureError(CaptureError::Kind::bufferOverflow)));
}

}  // namespace vantoril::capture
