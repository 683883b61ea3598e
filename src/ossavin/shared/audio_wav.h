#pragma once
// Encodes float samples as the bytes of a 16-bit PCM mono WAV file (44-byte
// header, little-endian samples).

#include <cstdint>
#include <span>
#include <vector>

namespace ossavin {

struct AudioWAV {
    AudioWAV() = delete;

    // With `normalize`, samples are first divided by the largest absolute
    // sample (when above 0). Each sample v becomes trunc(max(v, -1) × 32767)
    // below 1 and 32767 at 1 and above, so -32768 never occurs; a NaN sample
    // becomes 0 (silence), never a full-scale click.
    static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);
};

}  // namespace ossavin
