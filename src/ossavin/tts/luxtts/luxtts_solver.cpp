/*
 * Computes the numbers a synthesis runs on. A frame count derived from the prompt's speaking rate
 * sets the total length, which tokensIndex then spreads over the tokens, while timeSteps supplies
 * the times between which each Euler step moves.
 */
#include "ossavin/tts/luxtts/luxtts_solver.h"

#include <cmath>
#include <numbers>

#include "ossavin/tts/luxtts/luxtts_types.h"

namespace ossavin {

double LuxTtsSolver::generatedFrames(std::int64_t promptFrames, std::int64_t promptTokenCount,
                                     std::int64_t textTokenCount, double speed) {
    // 300 prompt frames over 60 tokens are 5 frames per token, so 40 text tokens need 200 frames
    // at speed 1 and 100 at speed 2.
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
        // With 4 steps and a shift of 0.5 the times are 0, 1/7, 1/3, 0.6 and 1: early steps are
        // shorter than late ones.
        steps.push_back(tShift * u / ((tShift - 1.0) * u + 1.0));
    }
    return steps;
}

std::vector<int> LuxTtsSolver::tokensIndex(int tokensCount, int featuresLength) {
    const int a = featuresLength / tokensCount;
    if (a < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<int> index(static_cast<std::size_t>(featuresLength));
    // With 10 frames and 4 tokens a is 2, so frames 0 to 7 take tokens 0 to 3 and frames 8 and 9
    // take index 4, one past the last token.
    for (int f = 0; f < featuresLength; ++f) index[f] = f < a * tokensCount ? f / a : tokensCount;
    return index;
}

std::vector<double> LuxTtsSolver::anchorEulerUpdate(std::vector<double> x, const std::vector<double>& v, double tCur,
                                                    double tNext, bool isLast) {
    anchorEulerUpdateInPlace<double>(x, v, tCur, tNext, isLast);
    return x;
}

LuxTtsNoise::LuxTtsNoise(std::uint64_t seed) : generator_(seed == 0 ? 0xDEADBEEFCAFEBABEull : seed) {}

double LuxTtsNoise::uniform() { return generator_.nextUnit(); }

float LuxTtsNoise::gaussian() { return static_cast<float>(generator_.nextGaussian()); }

}  // namespace ossavin
