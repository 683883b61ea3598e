#pragma once
// The 256-to-128 PLDA projection of speaker embeddings ("rho" features in
// which VBx works), run by the PldaRho model in batches of at most 32 rows,
// with the PLDA variance vector psi that VBx uses as its phi.
//
// Model contract: input "embeddings" of shape [n, 256] (n ≤ 32), output
// "rho" of n × 128 values. The model is shared and immutable; one transform
// may serve several threads at once.

#include <memory>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/ml/ane_memory_optimizer.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

class PLDATransform {
public:
    static constexpr std::size_t embeddingDimension = 256;
    static constexpr std::size_t rhoDimension = 128;
    static constexpr std::size_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<mlrt::Model> pldaRhoModel, std::vector<double> psi)
        : model_(std::move(pldaRhoModel)), psi_(std::move(psi)) {}

    // One 128-value row per 256-value row, in order, after one warm-up
    // prediction on a zero row (a failed warm-up is logged and skipped;
    // an empty input runs nothing). Throws
    // OfflineDiarizationError for a row of another length (nothing runs) or
    // a model output that is not n × 128 values, the model runtime's error,
    // and base::CancellationError between batches.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
    std::vector<double> transform(const std::vector<float>& embedding) const;

    // Cosine of two 128-value vectors; 0 for other lengths or a zero norm.
    static double score(const std::vector<double>& a, const std::vector<double>& b);

    const std::vector<double>& psi() const noexcept { return psi_; }
    const std::vector<double>& phiParameters() const noexcept { return psi_; }
    const std::shared_ptr<mlrt::Model>& model() const noexcept { return model_; }

private:
    std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                    std::size_t begin, std::size_t count) const;
    void performWarmup() const;

    std::shared_ptr<mlrt::Model> model_;
    std::vector<double> psi_;
    // Copies share the warm-up buffer.
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    AppLogger logger_{"OfflinePLDA"};
};

}  // namespace ossavin
