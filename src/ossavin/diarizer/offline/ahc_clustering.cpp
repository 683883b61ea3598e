/*
 * Groups embedding rows by direction: cluster() scales the rows to unit length, has
 * computeCentroidLinkage() build the merge tree, then cuts that tree at the clamped threshold in
 * assignmentsFromDendrogram(). The tree is a flat array of four doubles per merge, where row i
 * describes node n + i and node numbers below n are the input rows. Nothing but the logger is kept
 * between calls.
 */
#include "ossavin/diarizer/offline/ahc_clustering.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/format/number_description.h"
#include "mlrt/ops/blas_library.h"
#include "ossavin/diarizer/offline/centroid_linkage.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"

namespace ossavin {

namespace {

// Rows scaled to unit length into one row-major buffer; a zero row stays
// zero and a row holding NaN keeps it.
std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, std::size_t dimension) {
    std::vector<double> flat(rows.size() * dimension);
    const auto d = static_cast<blasint>(dimension);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // cblas_ddot() reads `dimension` values through the pointer, so a shorter row would be
        // read past its end.
        if (rows[i].size() != dimension)
            throw OfflineDiarizationError::processingFailed("Agglomerative clustering needs rows of one length");
        const double dot = cblas_ddot(d, rows[i].data(), 1, rows[i].data(), 1);
        // {3, 4} has dot 25 and scale 0.2 and becomes {0.6, 0.8}. A NaN dot fails the test and an
        // infinite coordinate gives scale 0; either value times 0 is NaN, which the linkage then
        // refuses.
        const double scale = dot > 0 ? 1.0 / std::sqrt(dot) : 0.0;
        double* out = flat.data() + i * dimension;
        // A plain product keeps NaN (a BLAS scaling by 0 may write zeros).
        std::transform(rows[i].begin(), rows[i].end(), out, [scale](double x) { return x * scale; });
    }
    return flat;
}

// Renumbers labels by first appearance.
std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::map<std::int64_t, std::int64_t> numbers;
    std::vector<std::int64_t> out;
    out.reserve(labels.size());
    // The size is read before the insertion, so a new label gets the next free number and a known
    // one keeps its own.
    for (std::int64_t label : labels)
        out.push_back(numbers.try_emplace(label, static_cast<std::int64_t>(numbers.size())).first->second);
    return out;
}

}  // namespace

double AHCClustering::clampDistanceThreshold(double threshold) const {
    // Comes first because NaN fails both range comparisons below and would be returned unchanged.
    if (std::isnan(threshold)) {
        logger_.warning("Clustering threshold is NaN; disabling AHC merging");
        return 0;
    }
    if (threshold < 0 || threshold > 2) {
        logger_.warning("Clustering threshold " + base::format::description(threshold) + " outside [0, 2]; clamping");
        return std::max(std::min(threshold, 2.0), 0.0);
    }
    return threshold;
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                                   std::int64_t count, double distanceThreshold) {
    std::vector<std::int64_t> labels(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) labels[i] = i;
    if (count < 2) return labels;
    const auto child = [&](std::int64_t node, int which) {
        return static_cast<std::int64_t>(dendrogram[static_cast<std::size_t>(4 * (node - count) + which)]);
    };
    // Walk down from the root; a node at or below the threshold labels every
    // row beneath it with its own number.
    std::vector<std::pair<std::int64_t, std::int64_t>> stack{{2 * count - 2, -1}};
    // With 3 rows, node 3 = {0, 1} at height 0.2 and root 4 = {2, 3} at 0.9, a cut at 0.5 passes
    // the root, leaves row 2 its own number and gives rows 0 and 1 owner 3: {3, 3, 2}, renumbered
    // {0, 0, 1}.
    while (!stack.empty()) {
        const auto [node, owner] = stack.back();
        stack.pop_back();
        if (node < count) {
            labels[node] = owner >= 0 ? owner : node;
            continue;
        }
        std::int64_t nextOwner = owner;
        // Once set, an owner is passed down unchanged, even through a lower node whose height is
        // above the threshold, which centroid linkage can produce.
        if (owner < 0 && dendrogram[static_cast<std::size_t>(4 * (node - count) + 2)] <= distanceThreshold)
            nextOwner = node;
        stack.emplace_back(child(node, 1), nextOwner);
        stack.emplace_back(child(node, 0), nextOwner);
    }
    return remapClusterIds(labels);
}

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const std::size_t d = embeddingFeatures.front().size();
    if (d == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};
    const std::vector<double> rows = normalizeFeatures(embeddingFeatures, d);
    std::vector<double> dendrogram(4 * (n - 1), 0.0);
    const auto status = computeCentroidLinkage(rows.data(), n, d, dendrogram.data(), dendrogram.size());
    if (status != CentroidLinkageStatus::success) {
        const std::string code = std::to_string(static_cast<std::uint32_t>(status));
        logger_.error("Centroid linkage failed with status " + code);
        throw OfflineDiarizationError::processingFailed(
            "Agglomerative clustering failed with status " + code +
            (status == CentroidLinkageStatus::notANumber ? " (an embedding holds a value that is not finite)" : ""));
    }
    return assignmentsFromDendrogram(dendrogram, static_cast<std::int64_t>(n), clampDistanceThreshold(threshold));
}

}  // namespace ossavin
