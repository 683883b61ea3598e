/*
 * Walks the encoder rows once with a running weight and a running weighted sum. When the weight
 * reaches the threshold, the sum is emitted as one embedding and the unused share of that row
 * starts the next. All input is checked before the walk, and embeds and fireFrames grow together,
 * so their indices match.
 */
#include "ossavin/asr/paraformer/paraformer_cif.h"

#include <cmath>

#include "ossavin/asr/paraformer/paraformer_config.h"
#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

ParaformerCif::Result ParaformerCif::integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                                    const std::vector<float>& alphas) {
    const std::size_t rows = encRows.size();
    if (alphas.size() < rows)
        throw ASRError::processingFailed("Paraformer CIF needs one weight per row: " + std::to_string(alphas.size()) +
                                         " weights for " + std::to_string(rows) + " rows");
    const std::size_t width = rows == 0 ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows[0].size();
    for (std::size_t i = 0; i < rows; ++i) {
        if (encRows[i].size() < width)
            throw ASRError::processingFailed("Paraformer CIF row " + std::to_string(i) + " is shorter than the first");
        if (!std::isfinite(alphas[i]))
            throw ASRError::processingFailed("Paraformer CIF weight " + std::to_string(i) + " is not finite");
    }

    Result result;
    const std::vector<float> zeros(width, 0.0f);
    std::vector<float> integrated(width, 0.0f);
    float accumulated = 0.0f;
    // The step past the last row adds 0.45 with a zero row: a leftover weight of 0.6 reaches 1.05
    // and fires, while 0.5 reaches 0.95 and is dropped.
    for (std::size_t step = 0; step <= rows; ++step) {
        const float weight = step < rows ? alphas[step] : ParaformerConfig::cifTailThreshold;
        const std::vector<float>& row = step < rows ? encRows[step] : zeros;
        accumulated += weight;
        if (accumulated < ParaformerConfig::cifThreshold) {
            for (std::size_t d = 0; d < width; ++d) integrated[d] += weight * row[d];
            continue;
        }
        accumulated -= 1.0f;
        // With 0.7 accumulated and a weight of 0.5, the sum is 1.2: 0.3 of this row completes the
        // token and the remaining 0.2 opens the next.
        const float used = weight - accumulated;
        for (std::size_t d = 0; d < width; ++d) integrated[d] += used * row[d];
        result.embeds.push_back(integrated);
        result.fireFrames.push_back(static_cast<int>(step));
        const float rest = weight - used;
        for (std::size_t d = 0; d < width; ++d) integrated[d] = rest * row[d];
    }
    return result;
}

}  // namespace ossavin
