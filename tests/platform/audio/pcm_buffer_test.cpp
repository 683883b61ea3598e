/*
 * Checks how PcmBuffer lays out its samples and when copyPcmData agrees to fill one from a
 * SampleBuffer. Samples are stored through raw pointers and read back with sampleAsFloat, which
 * hides both the layout and the sample type. Refused copies report a status code, while invalid
 * buffers throw.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/audio/pcm_buffer.h"
#include "platform/audio/sample_buffer.h"

namespace platform {
namespace {

TEST(PcmBuffer, LayoutsAndSampleAccess) {
    PcmBuffer planar(AudioFormat{48000, 2, SampleFormat::float32, false}, 4);
    EXPECT_EQ(planar.planeCount(), 2u);
    EXPECT_EQ(planar.stride(), 1u);
    planar.floatChannelData(1)[3] = 0.75f;
    EXPECT_EQ(planar.sampleAsFloat(1, 3), 0.75f);
    EXPECT_EQ(planar.floatChannelData(2), nullptr);

    PcmBuffer interleaved(AudioFormat{48000, 2, SampleFormat::float32, true}, 4);
    EXPECT_EQ(interleaved.planeCount(), 1u);
    EXPECT_EQ(interleaved.stride(), 2u);
    // Interleaved channels share a plane, so the pointer for channel 1 starts one sample in and
    // frames are stride() apart: frame 3 is at index 2 * 3.
    interleaved.floatChannelData(1)[2 * 3] = -0.5f;
    EXPECT_EQ(interleaved.sampleAsFloat(1, 3), -0.5f);

    PcmBuffer integer(AudioFormat{16000, 1, SampleFormat::int16, false}, 2);
    EXPECT_EQ(integer.floatChannelData(0), nullptr);
    const std::int16_t values[2] = {-32768, 16384};
    std::memcpy(integer.plane(0), values, sizeof values);
    // Integer samples are divided by 32768, so the lowest value gives exactly -1 and 16384 gives
    // 0.5.
    EXPECT_EQ(integer.sampleAsFloat(0, 0), -1.0f);
    EXPECT_EQ(integer.sampleAsFloat(0, 1), 0.5f);

    EXPECT_EQ(planar.frameLength(), 0u);
    planar.setFrameLength(4);
    EXPECT_THROW(planar.setFrameLength(5), std::out_of_range);
    EXPECT_THROW(PcmBuffer(AudioFormat{0, 1, SampleFormat::float32, false}, 4), std::invalid_argument);
    EXPECT_THROW(PcmBuffer(AudioFormat{16000, 0, SampleFormat::float32, false}, 4), std::invalid_argument);
}

TEST(SampleBuffer, CopiesOnlyWhatItHolds) {
    const AudioFormat format{16000, 2, SampleFormat::int16, false};
    SampleBuffer source;
    source.formatDescription = format;
    source.numSamples = 3;
    // Planar order: 1, 2, 3 belong to channel 0 and 4, 5, 6 to channel 1.
    const std::int16_t planes[6] = {1, 2, 3, 4, 5, 6};
    source.data.resize(sizeof planes);
    std::memcpy(source.data.data(), planes, sizeof planes);

    PcmBuffer destination(format, 3);
    EXPECT_EQ(copyPcmData(source, 3, destination), 0);
    EXPECT_EQ(destination.sampleAsFloat(1, 0), 4.0f / 32768.0f);

    PcmBuffer other(AudioFormat{16000, 2, SampleFormat::float32, false}, 3);
    EXPECT_EQ(copyPcmData(source, 3, other), kSampleBufferInvalidParameter);
    EXPECT_EQ(copyPcmData(source, 4, destination), kSampleBufferInvalidParameter);
    // Three frames of two 16-bit channels need 12 bytes, so 8 are too few although numSamples
    // still says 3.
    source.data.resize(8);
    EXPECT_EQ(copyPcmData(source, 3, destination), kSampleBufferInvalidParameter);
}

}  // namespace
}  // namespace platform
