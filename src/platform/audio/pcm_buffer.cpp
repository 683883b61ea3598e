/*
 * Allocates the sample storage and gives out raw plane pointers, typed float pointers and
 * converted single samples. The constructor fixes the number and size of the planes, and the
 * accessors derive their positions from that layout and the format. Changing the frame length
 * moves no data and resizes nothing.
 */
#include "platform/audio/pcm_buffer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace platform {

PcmBuffer::PcmBuffer(AudioFormat format, std::uint32_t frameCapacity) : format_(format), frameCapacity_(frameCapacity) {
    if (!format_.isValid()) throw std::invalid_argument("invalid audio format: " + format_.description());
    // Widened before multiplying, so the product is not computed in 32 bits. Each plane starts
    // zero-filled.
    const std::size_t planeBytes = static_cast<std::size_t>(frameCapacity_) * format_.bytesPerFrame();
    planes_.assign(planeCount(), std::vector<std::byte>(planeBytes));
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
    if (frames > frameCapacity_) throw std::out_of_range("frame length above capacity");
    frameLength_ = frames;
}

std::uint32_t PcmBuffer::planeCount() const noexcept { return format_.interleaved ? 1 : format_.channelCount; }

std::byte* PcmBuffer::plane(std::uint32_t index) noexcept {
    return index < planes_.size() ? planes_[index].data() : nullptr;
}

const std::byte* PcmBuffer::plane(std::uint32_t index) const noexcept {
    return index < planes_.size() ? planes_[index].data() : nullptr;
}

float* PcmBuffer::floatChannelData(std::uint32_t channel) noexcept {
    return const_cast<float*>(std::as_const(*this).floatChannelData(channel));
}

const float* PcmBuffer::floatChannelData(std::uint32_t channel) const noexcept {
    if (format_.commonFormat != SampleFormat::float32 || channel >= format_.channelCount) return nullptr;
    // Channels alternate inside the single plane, so channel 1 starts one float in and its next
    // frame is stride() floats further.
    if (format_.interleaved) return reinterpret_cast<const float*>(planes_[0].data()) + channel;
    return reinterpret_cast<const float*>(planes_[channel].data());
}

// Bounded by the capacity, not the frame length: a frame past the valid ones still returns what is
// stored there.
float PcmBuffer::sampleAsFloat(std::uint32_t channel, std::uint32_t frame) const noexcept {
    if (channel >= format_.channelCount || frame >= frameCapacity_) return 0.0f;
    const std::size_t bytes = bytesPerSample(format_.commonFormat);
    // Interleaved 16-bit stereo, channel 1 of frame 3: (3 * 2 + 1) * 2 = byte 14.
    const std::byte* base =
        format_.interleaved
            ? planes_[0].data() + (static_cast<std::size_t>(frame) * format_.channelCount + channel) * bytes
            : planes_[channel].data() + static_cast<std::size_t>(frame) * bytes;
    switch (format_.commonFormat) {
        case SampleFormat::float32: {
            float v;
            std::memcpy(&v, base, 4);
            return v;
        }
        case SampleFormat::float64: {
            double v;
            std::memcpy(&v, base, 8);
            return static_cast<float>(v);
        }
        case SampleFormat::int16: {
            std::int16_t v;
            std::memcpy(&v, base, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case SampleFormat::int32: {
            std::int32_t v;
            std::memcpy(&v, base, 4);
            // Double holds every 32-bit integer exactly, so rounding happens only in the final
            // cast.
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
    }
    return 0.0f;
}

}  // namespace platform
