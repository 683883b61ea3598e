/*
 * Checks the captured stream alone, without service or threads: chunks are offered first and read
 * afterwards, so next() shows what the buffer kept and how it ended.
 */
#include "capture/stream/captured_sample_stream.h"

#include <gtest/gtest.h>

#include "capture/errors/capture_error.h"

namespace {

using namespace vantoril::capture;

TEST(CapturedSampleStream, The257thUntakenChunkEndsTheStreamWithOverflowAfterTheNewest256) {
    auto stream = makeCapturedSampleStream();
    // Each chunk carries its own index, so the values read back tell which were kept: 0 is dropped
    // and 1 to 256 remain.
    for (int i = 0; i < 257; ++i) offerCapturedChunk(stream, std::vector<float>{float(i)});
    offerCapturedChunk(stream, {999.0f});  // after the end: lost
    std::vector<float> firsts;
    try {
        while (auto chunk = stream.next()) firsts.push_back(chunk->front());
        ADD_FAILURE() << "no overflow";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::bufferOverflow);
    }
    ASSERT_EQ(firsts.size(), 256u);
    EXPECT_EQ(firsts.front(), 1.0f);  // the oldest was pushed out
    EXPECT_EQ(firsts.back(), 256.0f);
}

TEST(CapturedSampleStream, EmptyChunksAreNeverOffered) {
    auto stream = makeCapturedSampleStream();
    offerCapturedChunk(stream, {});
    stream.finish();
    // A queued empty chunk would come back here as a value before the end.
    EXPECT_FALSE(stream.next().has_value());
}

}  // namespace
