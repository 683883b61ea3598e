/*
 * Steps a 64-bit state by a fixed increment and derives uniform and normal doubles from the mixed
 * output; a normal value takes two steps.
 */
#include "ossavin/tts/shared/split_mix64.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace ossavin {

std::uint64_t SplitMix64::mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t SplitMix64::next() noexcept {
    state_ += kIncrement;
    return mix(state_);
}

double SplitMix64::nextUnit() noexcept { return static_cast<double>(next() >> 11) * 0x1p-53; }

double SplitMix64::nextGaussian() noexcept {
    constexpr double least = std::numeric_limits<double>::min();
    // Two separate statements fix which draw becomes u1 and which u2.
    const double u1 = std::max(nextUnit(), least);
    const double u2 = std::max(nextUnit(), least);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace ossavin
