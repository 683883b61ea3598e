#pragma once
// Continuous integrate-and-fire: sums encoder rows, weighted by their
// firing weights, into one acoustic embedding per token. A token fires each
// time the accumulated weight reaches 1; one extra step after the last row
// adds the tail weight so that a token more than half integrated at the end
// still fires.

#include <vector>

namespace ossavin {

struct ParaformerCif {
    struct Result {
        std::vector<std::vector<float>> embeds;
        std::vector<int> fireFrames;  // the step of each firing (T for the tail step)
    };

    // Needs one weight per row and every row at least as long as the first
    // (only that many values of each are read); otherwise
    // ASRError::processingFailed. Non-finite weights are refused too: they
    // would fire without end or never.
    static Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                 const std::vector<float>& alphas);
};

}  // namespace ossavin
