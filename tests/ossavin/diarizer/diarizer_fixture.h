#pragma once
// Dates and embeddings the diarizer tests build their speakers from.

#include <chrono>
#include <cmath>
#include <vector>

#include "base/value/date.h"
#include "ossavin/diarizer/vdsp_operations.h"

namespace ossavin::testing {

// A fixed date `seconds` after a moment in 2001.
inline base::Date at(int seconds) { return base::Date{} + std::chrono::seconds(1'000'000'000 + seconds); }

// A 256-value unit vector at angle θ from axis 0 toward axis `toward`.
inline std::vector<float> voice256(double theta, std::size_t toward = 1) {
    std::vector<float> v(256, 0);
    v[0] = static_cast<float>(std::cos(theta));
    v[toward] = static_cast<float>(std::sin(theta));
    return VDSPOperations::l2Normalize(v);
}

}  // namespace ossavin::testing
