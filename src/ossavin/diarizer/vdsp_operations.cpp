/*
 * Plain loops that scale a vector to unit length and sum exponentials in the log domain.
 */
#include "ossavin/diarizer/vdsp_operations.h"

#include <cmath>
#include <limits>

namespace ossavin {

float VDSPOperations::sumOfSquares(const std::vector<float>& v) {
    float sum = 0;
    for (const float x : v) sum += x * x;
    return sum;
}

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& v) {
    if (v.empty()) return v;
    const float norm = std::sqrt(sumOfSquares(v));
    constexpr float floor = 1e-12f;
    // The floor prevents division by zero. For {3, 4} the norm is 5 and the scale 0.2, giving
    // {0.6, 0.8}.
    const float scale = 1.0f / (norm <= floor ? floor : norm);  // a NaN norm stays NaN
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * scale;
    return out;
}

float VDSPOperations::logSumExp(const std::vector<float>& x) {
    if (x.empty()) return -std::numeric_limits<float>::infinity();
    float m = x.front();
    for (const float value : x)
        if (value > m) m = value;
    float sum = 0;
    // Each finite exponent is at most 0: {1000, 1000} gives 1000 + ln 2, though exp(1000) itself
    // overflows.
    for (const float value : x) sum += std::exp(value - m);
    return m + std::log(sum);
}

}  // namespace ossavin
