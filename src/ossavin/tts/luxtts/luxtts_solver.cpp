#include "ossavin/tts/luxtts/luxtts_solver.h"

#include <cmath>
#include <numbers>

#include "ossavin/tts/luxtts/luxtts_types.h"

namespace ossavin {

double LuxTtsSolver::generatedFrames(std::int64_t promptFrames, std::int64_t promptTokenCount,
                                     std::int64_t textTokenCount, double speed) {
    return std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                     static_cast<double>(textTokenCount) / speed);
}

double LuxTtsSolver::featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount,
                                    std::int64_t textTokenCount, double speed) {
    return static_cast<double>(promptFrames) + generatedFrames(promptFrames, promptTokenCount, textTokenCount, speed);
}

std::vector<double> LuxTtsSolver::timeSteps(int numSteps, double tShift) {
    std::vector<double> steps;
    steps.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int j = 0; j <= numSteps; ++j) {
        const double u = static_cast<double>(j) / numSteps;
        steps.push_back(tShift * u / ((tShift - 1.0) * u + 1.0));
    }
    return steps;
}

std::vector<int> LuxTtsSolver::tokensIndex(int tokensCount, int featuresLength) {
    const int a = featuresLength / tokensCount;
    if (a < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<int> index(static_cast<std::size_t>(featuresLength));
    for (int f = 0; f < featuresLength; ++f) index[f] = f < a * tokensCount ? f / a : tokensCount;
    return index;
}

std::vector<double> LuxTtsSolver::anchorEulerUpdate(std::vector<double> x, const std::vector<double>& v, double tCur,
                                                    double tNext, bool isLast) {
    anchorEulerUpdateInPlace<double>(x, v, tCur, tNext, isLast);
    return x;
}

LuxTtsNoise::LuxTtsNoise(std::uint64_t seed) : state_(seed == 0 ? 0xDEADBEEFCAFEBABEull : seed) {}

double LuxTtsNoise::uniform() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

float LuxTtsNoise::gaussian() {
    const double u1 = uniform();
    const double u2 = uniform();
    // The least positive normal double stands in for 0, so ln stays finite.
    const double radius = u1 == 0.0 ? std::sqrt(1416.7928370645282) : std::sqrt(-2.0 * std::log(u1));
    const double angle = u2 == 0.0 ? 1.3980551375161837e-307 : 2.0 * std::numbers::pi * u2;
    return static_cast<float>(radius * std::cos(angle));
}

}  // namespace ossavin
