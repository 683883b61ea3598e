#pragma once
// A block of captured PCM audio as a capture device hands it over: raw bytes
// with the stream description they were captured in (which may be missing)
// and a declared number of frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

namespace platform {

struct SampleBuffer {
    std::optional<AudioFormat> formatDescription;
    std::int64_t numSamples = 0;
    // Interleaved formats: all frames back to back. Deinterleaved formats:
    // one plane per channel, each numSamples frames long, one after another.
    std::vector<std::byte> data;
};

// Status of copyPcmData when the block does not hold the frames asked for or
// the destination does not match (the platform's "invalid parameter").
inline constexpr std::int32_t kSampleBufferInvalidParameter = -50;

// Copies `frames` frames from the start of the sample buffer into
// `destination` (same format, capacity at least `frames`). Returns 0 on
// success, kSampleBufferInvalidParameter otherwise; nothing is copied then.
std::int32_t copyPcmData(const SampleBuffer& source, std::uint32_t frames, PcmBuffer& destination) noexcept;

}  // namespace platform
