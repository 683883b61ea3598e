#pragma once
// SplitMix64: the 64-bit mixer that seeds the synthesis engines' random
// draws. One state word; every output advances it by the golden-ratio
// increment and returns the mixed value, so a generator whose state is x
// yields mix(x + g), mix(x + 2g), ... All arithmetic wraps modulo 2^64.

#include <cstdint>

namespace ossavin {

class SplitMix64 {
public:
    static constexpr std::uint64_t kIncrement = 0x9E3779B97F4A7C15ull;

    explicit SplitMix64(std::uint64_t state) noexcept : state_(state) {}

    std::uint64_t next() noexcept;
    std::uint64_t state() const noexcept { return state_; }

    // Uniform in [0, 1): the top 53 bits of the next output.
    double nextUnit() noexcept;
    // A standard normal value from two draws u1, u2 (Box–Muller, cosine
    // branch): sqrt(-2 ln u1) cos(2 pi u2). A draw of 0 counts as the least
    // normal double, so the logarithm stays finite.
    double nextGaussian() noexcept;

    // The output function alone: xor-shift-multiply twice, then a last xor-shift.
    static std::uint64_t mix(std::uint64_t z) noexcept;

private:
    std::uint64_t state_;
};

}  // namespace ossavin
