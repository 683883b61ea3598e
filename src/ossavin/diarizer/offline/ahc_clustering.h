#pragma once
// The first clustering stage of the whole-recording diarizer: rows scaled to
// unit length, a centroid-linkage dendrogram, and a top-down cut at a
// distance threshold. Labels run from 0 and follow first appearance.

#include <cstdint>
#include <vector>

#include "ossavin/shared/app_logger.h"

namespace ossavin {

class AHCClustering {
public:
    explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC")) : logger_(std::move(logger)) {}

    // One label per row. No rows gives none, rows of length 0 give all 0, one
    // row gives [0]. A NaN threshold is taken as 0, one outside [0, 2] is
    // clamped (with a warning). Every row must have the first row's length.
    // Throws OfflineDiarizationError (processingFailed) when the linkage
    // fails, for example on a NaN or infinite coordinate: a failed linkage is
    // never reported as a clustering.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                      double threshold) const;

    // Each row's cluster is the first node on the path from the root down to
    // it whose height is at most the threshold (the row alone when none is),
    // renumbered by first appearance. `dendrogram` has n − 1 rows of four.
    static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                               std::int64_t count, double distanceThreshold);

private:
    double clampDistanceThreshold(double threshold) const;

    AppLogger logger_;
};

}  // namespace ossavin
