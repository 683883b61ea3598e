#pragma once
// Two single-precision vector routines of the diarizers: unit-length
// normalisation of speaker embeddings and a stable log-sum-exp of class
// scores. Pure functions; may run on any thread.

#include <vector>

namespace ossavin {

struct VDSPOperations {
    VDSPOperations() = delete;

    // v / max(‖v‖, 1e-12), with the reciprocal taken once. A zero vector
    // stays zero; a vector shorter than 1e-12 is scaled by 1e12, not brought
    // to unit length; a NaN norm gives NaN elements.
    static std::vector<float> l2Normalize(const std::vector<float>& v);

    // max + ln Σ exp(xᵢ − max); −∞ for an empty list. An infinite maximum
    // gets no special case.
    static float logSumExp(const std::vector<float>& x);

    // Σ vᵢ² in single precision (NaN when an element is).
    static float sumOfSquares(const std::vector<float>& v);
};

}  // namespace ossavin
