#pragma once
// Variational Bayes refinement of the agglomerative clusters on PLDA
// features (a plain mixture, no hidden Markov model), and the speaker-count
// bounds applied to its result with a seeded k-means re-clustering.
// Immutable values; pure computations, any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "ossavin/diarizer/offline/kmeans_clustering.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

class VBxClustering {
public:
    // `psi` is the PLDA variance per feature dimension (the transform's phi).
    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger = AppLogger("OfflineVBx"));

    // T rows of D features and one warm-start label per row. Never throws:
    // a failure of the iteration is logged and the warm start returned.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    // Re-clusters with k-means (100 iterations, 10 starts, seed 0) when the
    // cluster count lies outside the bounds; the output unchanged otherwise.
    static VBxOutput applyConstraints(VBxOutput output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);

    struct Iteration {
        std::vector<double> gamma;  // T × S, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };
    // The iteration itself on flat row-major matrices (T × D features, T × S
    // warm start). Throws OfflineDiarizationError when a size does not fit
    // the linear-algebra routines' 32-bit integers.
    static Iteration runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                            const std::vector<double>& phi, std::vector<double> initialGamma, std::int64_t speakerCount,
                            std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

private:
    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
    AppLogger logger_;
};

}  // namespace ossavin
