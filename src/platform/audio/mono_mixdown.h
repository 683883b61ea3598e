#pragma once
// Reduces interleaved multi-channel float audio to one channel.

#include <cstddef>
#include <cstdint>

namespace platform {

// output[i] = (sum of the channels of frame i, added in channel order in
// 32-bit float) × (1 / channels computed in 32-bit float). One channel is
// copied unchanged. `output` may not overlap `interleaved` unless channels
// is 1.
void mixToMono(const float* interleaved, std::size_t frames, std::uint32_t channels, float* output) noexcept;

}  // namespace platform
