#pragma once
// The length, schedule, alignment and Euler-step rules of LuxTTS synthesis,
// and its seeded Gaussian noise. Pure functions; no state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ossavin/tts/shared/split_mix64.h"

namespace ossavin {

namespace LuxTtsSolver {

// ceil(P / Np * Nt / speed), in 64-bit floating point in that order. Kept as
// a real number: callers compare it against their limits before turning it
// into an integer, since a tiny speed makes it larger than any integer.
double generatedFrames(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                       double speed);
// P + generatedFrames(...).
double featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                      double speed);
// numSteps + 1 times s*u / ((s - 1)*u + 1), u = j / numSteps, s = tShift.
std::vector<double> timeSteps(int numSteps, double tShift);
// Frame f -> token floor(f / a), a = floor(featuresLength / tokensCount),
// while f < a * tokensCount; later frames -> tokensCount (the pad slot).
// Throws LuxTtsError::degenerateDuration when a < 1.
std::vector<int> tokensIndex(int tokensCount, int featuresLength);

// One Euler step anchored at the predicted end point x1 = x + (1 - tCur) v:
// x1 itself on the last step, else (1 - tNext)(x - tCur v) + tNext x1.
template <class T>
void anchorEulerUpdateInPlace(std::span<T> x, std::span<const T> v, T tCur, T tNext, bool isLast) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        const T x1 = x[i] + (T(1) - tCur) * v[i];
        x[i] = isLast ? x1 : (T(1) - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
    }
}
std::vector<double> anchorEulerUpdate(std::vector<double> x, const std::vector<double>& v, double tCur, double tNext,
                                      bool isLast);

}  // namespace LuxTtsSolver

// SplitMix64 draws turned into Gaussian values by the Box-Muller cosine
// branch. The seed 0 is replaced by 0xDEADBEEFCAFEBABE, so both give the
// same noise.
class LuxTtsNoise {
public:
    explicit LuxTtsNoise(std::uint64_t seed);
    // Uniform in [0, 1) from the top 53 bits of one draw.
    double uniform();
    // sqrt(-2 ln u1) cos(2 pi u2), rounded to 32 bits.
    float gaussian();

private:
    SplitMix64 generator_;
};

}  // namespace ossavin
