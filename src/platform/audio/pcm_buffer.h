#pragma once
// A block of uncompressed PCM audio in one AudioFormat: a fixed frame capacity
// and a frame length (the valid frames at the front). Deinterleaved formats
// keep one plane per channel; interleaved formats keep one plane holding all
// channels frame after frame.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio/audio_format.h"

namespace platform {

class PcmBuffer {
public:
    // Throws std::invalid_argument for a format that is not valid.
    PcmBuffer(AudioFormat format, std::uint32_t frameCapacity);

    const AudioFormat& format() const noexcept { return format_; }
    std::uint32_t frameCapacity() const noexcept { return frameCapacity_; }
    std::uint32_t frameLength() const noexcept { return frameLength_; }
    // Throws std::out_of_range above the capacity.
    void setFrameLength(std::uint32_t frames);

    // Number of planes: the channel count when deinterleaved, 1 when interleaved.
    std::uint32_t planeCount() const noexcept;
    std::byte* plane(std::uint32_t index) noexcept;
    const std::byte* plane(std::uint32_t index) const noexcept;

    // Float samples of a channel for float32 formats, null for any other
    // sample type or channel. Consecutive frames are stride() floats apart.
    float* floatChannelData(std::uint32_t channel) noexcept;
    const float* floatChannelData(std::uint32_t channel) const noexcept;
    std::uint32_t stride() const noexcept { return format_.interleaved ? format_.channelCount : 1; }

    // Sample `frame` of `channel` as a float in [-1, 1) for integer types
    // (divided by 2^15 or 2^31), unchanged for float types.
    float sampleAsFloat(std::uint32_t channel, std::uint32_t frame) const noexcept;

private:
    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::vector<std::byte>> planes_;
};

}  // namespace platform
