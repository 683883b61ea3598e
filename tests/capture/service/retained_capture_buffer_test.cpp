/*
 * Tests the buffer that holds a retained dictation in memory. Chunks are appended until the sample
 * limit cuts one or a failure is recorded, after which further appends are ignored; takeSamples
 * then gives up the joined samples or throws the recorded failure. The result of each append tells
 * which of these happened.
 */
#include "capture/service/retained_capture_buffer.h"

#include <gtest/gtest.h>

#include "capture/errors/capture_error.h"
#include "capture/service/audio_capture_service.h"

namespace {

using vantoril::capture::AudioCaptureService;
using vantoril::capture::CaptureError;
using vantoril::capture::RetainedCaptureBuffer;
using Result = RetainedCaptureBuffer::AppendResult;

// Counts up by one from start, so ramps appended in the right order equal one longer ramp: ramp(3,
// 0) and ramp(2, 3) join to 0 to 4.
std::vector<float> ramp(std::size_t n, float start) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + float(i);
    return v;
}

TEST(RetainedCaptureBuffer, KeepsChunksInOrderAndTakesThemOnce) {
    RetainedCaptureBuffer buffer(100);
    EXPECT_EQ(buffer.append({}), Result::ignored);
    EXPECT_EQ(buffer.append(ramp(3, 0)), Result::appended);
    EXPECT_EQ(buffer.append(ramp(2, 3)), Result::appended);
    EXPECT_EQ(buffer.takeSamples(), (std::vector<float>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(buffer.takeSamples().empty());
}

TEST(RetainedCaptureBuffer, AFullLengthCaptureIsKeptWholeAndOneMoreChunkIsCutNotDiscarded) {
    const std::int64_t limit = AudioCaptureService::maximumRetainedSampleCount;
    RetainedCaptureBuffer buffer(limit);
    const std::size_t chunk = 1'440'000;
    // Ten chunks of 1,440,000 samples make 14,400,000, exactly the limit.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(buffer.append(std::vector<float>(chunk, float(i))), Result::appended);
    EXPECT_EQ(buffer.sampleCount(), limit);
    // A full buffer has not passed its limit; the flag is set only once a sample had to be cut.
    EXPECT_FALSE(buffer.limitReached());

    EXPECT_EQ(buffer.append(std::vector<float>(10, 7.0f)), Result::limitReached);
    EXPECT_EQ(buffer.append(std::vector<float>(10, 8.0f)), Result::ignored);
    const auto samples = buffer.takeSamples();
    ASSERT_EQ(std::int64_t(samples.size()), limit);
    EXPECT_EQ(samples.front(), 0.0f);
    // The last sample comes from the tenth chunk, so nothing of the 7s or 8s got in.
    EXPECT_EQ(samples.back(), 9.0f);
}

TEST(RetainedCaptureBuffer, TheChunkCrossingTheLimitFillsItExactly) {
    RetainedCaptureBuffer buffer(10);
    EXPECT_EQ(buffer.append(ramp(8, 0)), Result::appended);
    // Only two places are left, so of the values 8 to 12 the 8 and 9 are kept.
    EXPECT_EQ(buffer.append(ramp(5, 8)), Result::limitReached);
    EXPECT_TRUE(buffer.limitReached());
    EXPECT_EQ(buffer.takeSamples(), ramp(10, 0));
}

TEST(RetainedCaptureBuffer, TheFirstFailureWinsAndStopsRetaining) {
    RetainedCaptureBuffer buffer(100);
    buffer.append(ramp(3, 0));
    buffer.recordFailure(std::make_exception_ptr(CaptureError(CaptureError::Kind::conversionFailed)));
    buffer.recordFailure(std::make_exception_ptr(CaptureError(CaptureError::Kind::bufferOverflow)));
    EXPECT_EQ(buffer.append(ramp(3, 0)), Result::ignored);
    for (int i = 0; i < 2; ++i) {  // the failure stays recorded
        try {
            buffer.takeSamples();
            ADD_FAILURE();
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.kind(), CaptureError::Kind::conversionFailed);
        }
    }
}

}  // namespace
