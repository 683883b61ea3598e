/*
 * Groups vectors by k-means with reproducible random draws, and settles how many speakers a
 * clustering may have. clusterWithCentroidsNInit calls clusterWithCentroids with successive seeds
 * and keeps the run whose points lie closest to their centroids. A run scales its input to unit
 * length, shuffles it to choose starting centroids, then alternates assignToCentroids and
 * updateCentroids. One generator serves both the shuffle and the refilling of empty clusters, so
 * adding, removing or reordering a draw changes the later ones and possibly the labels.
 * SpeakerCountConstraints::resolve is independent of all this and only turns optional bounds into
 * a valid range.
 */
#include "ossavin/diarizer/offline/kmeans_clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// the logger doesn't depend on the order in which globals are set up.
const AppLogger& kmeansLog() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

const AppLogger& constraintsLog() {
    static const AppLogger instance("SpeakerCountConstraints");
    return instance;
}

// Serves both as the distance between vectors of unequal length and as the starting value of the
// minimum searches. As those compare with a strict less-than, a centroid of the wrong length is
// never chosen.
constexpr double largest = std::numeric_limits<double>::max();

// Squared Euclidean distance; the largest finite double for unequal lengths.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return largest;
    double sum = 0;
    for (std::size_t k = 0; k < a.size(); ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
    return sum;
}

// Vectors no longer than 1e-10 are copied unscaled, which avoids a division by zero or by a length
// that is mostly rounding error.
std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings) {
    std::vector<std::vector<double>> out = embeddings;
    for (auto& v : out) {
        double sum = 0;
        for (double x : v) sum += x * x;
        const double length = std::sqrt(sum);
        if (length > 1e-10)
            for (double& x : v) x /= length;
    }
    return out;
}

// The lowest centroid number wins a tie, and label 0 remains when no distance is below the
// starting value.
std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                            const std::vector<std::vector<double>>& centroids) {
    std::vector<std::int64_t> labels(embeddings.size(), 0);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        double best = largest;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double d = squaredDistance(embeddings[i], centroids[c]);
            if (d < best) {
                best = d;
                labels[i] = static_cast<std::int64_t>(c);
            }
        }
    }
    return labels;
}

// Computes the mean of each cluster, leaving out embeddings of another length. The means aren't
// scaled back to unit length: (1, 0) and (0, 1) give (0.5, 0.5).
std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                 const std::vector<std::int64_t>& labels, std::int64_t k,
                                                 std::size_t dimension, KMeansClustering::SeededRNG& rng) {
    std::vector<std::vector<double>> sums(static_cast<std::size_t>(k), std::vector<double>(dimension, 0.0));
    std::vector<std::int64_t> counts(static_cast<std::size_t>(k), 0);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const std::int64_t label = labels[i];
        if (label < 0 || label >= k || embeddings[i].size() != dimension) continue;
        for (std::size_t j = 0; j < dimension; ++j) sums[label][j] += embeddings[i][j];
        ++counts[label];
    }
    for (std::int64_t c = 0; c < k; ++c) {
        if (counts[c] > 0) {
            const double scale = 1.0 / static_cast<double>(counts[c]);
            for (double& x : sums[c]) x *= scale;
        } else if (!embeddings.empty()) {
            // An empty cluster restarts from a randomly drawn embedding, so the number of
            // centroids stays k. Only empty clusters draw, in ascending order, which keeps the
            // sequence repeatable for a seed.
            sums[c] = embeddings[rng.below(embeddings.size())];
        }
    }
    return sums;
}

// The vectors must be scaled the same way as in the run, since its centroids lie in that space;
// raw vectors would make the sum meaningless.
double inertia(const std::vector<std::vector<double>>& normalized, const KMeansResult& run) {
    double total = 0;
    for (std::size_t i = 0; i < normalized.size() && i < run.clusters.size(); ++i) {
        const std::int64_t label = run.clusters[i];
        if (label < 0 || label >= static_cast<std::int64_t>(run.centroids.size())) continue;
        total += squaredDistance(normalized[i], run.centroids[label]);
    }
    return total;
}

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::next() noexcept {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
}

// The upper 64 bits of draw × n are the result, already within [0, n). Since 2^64 is seldom a
// multiple of n, some results would come up once too often, so draws whose lower half is under
// 2^64 mod n are repeated. Unsigned wrap-around lets (0 - n) % n compute that remainder in 64
// bits; for n = 3 it is 1, so only a lower half of 0 is rejected. The remainder is below n, hence
// the cheap test first, which mostly saves the division.
std::uint64_t KMeansClustering::SeededRNG::below(std::uint64_t n) noexcept {
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

KMeansResult KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                    std::int64_t numClusters, std::int64_t maxIterations,
                                                    std::optional<std::uint64_t> seed) {
    const auto count = static_cast<std::int64_t>(embeddings.size());
    if (count == 0) return {};
    const std::size_t dimension = embeddings.front().size();
    const std::int64_t k = std::min(count, numClusters);
    // With no dimensions or no clusters asked for, all embeddings get label 0 and the centroid
    // list is empty, so a caller can't index centroids by label here.
    if (dimension == 0 || k <= 0) return {std::vector<std::int64_t>(embeddings.size(), 0), {}};
    if (numClusters >= count) {
        KMeansResult result{std::vector<std::int64_t>(embeddings.size()), embeddings};
        for (std::int64_t i = 0; i < count; ++i) result.clusters[i] = i;
        return result;
    }
    SeededRNG rng(seed.value_or(0));
    const auto normalized = normalizeEmbeddings(embeddings);
    // Shuffles positions instead of vectors. Step i swaps in one of the positions from i to the
    // end, and the last has no choice left. Only the first k are used, but stopping there would
    // save draws and so change how updateCentroids refills empty clusters.
    std::vector<std::size_t> order(embeddings.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        const std::uint64_t j = rng.below(order.size() - i);
        if (j != 0) std::swap(order[i], order[i + j]);
    }
    std::vector<std::vector<double>> centroids;
    // k is below the count here, so the starting centroids come from k different embeddings.
    for (std::int64_t c = 0; c < k; ++c) centroids.push_back(normalized[order[c]]);

    std::vector<std::int64_t> previous(embeddings.size(), 0);
    if (maxIterations <= 0) return {previous, centroids};
    for (std::int64_t r = 1;; ++r) {
        auto labels = assignToCentroids(normalized, centroids);
        if (labels == previous) return {std::move(labels), std::move(centroids)};
        centroids = updateCentroids(normalized, labels, k, dimension, rng);
        if (r >= 82) kmeansLog().warning("K-Means slow convergence at iteration " + std::to_string(r));
        // At the limit the centroids are one update newer than the labels, so an embedding may lie
        // nearer to another centroid than its own.
        if (r == maxIterations) return {std::move(labels), std::move(centroids)};
        previous = std::move(labels);
    }
}

KMeansResult KMeansClustering::clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings,
                                                         std::int64_t numClusters, std::int64_t maxIterations,
                                                         std::int64_t nInit, std::uint64_t baseSeed) {
    // With at least as many clusters as embeddings the seed has no influence, so repeating the run
    // would gain nothing.
    if (numClusters >= static_cast<std::int64_t>(embeddings.size()) || nInit < 2)
        return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    // Each run scales its own copy; this one is only for measuring inertia.
    const auto normalized = normalizeEmbeddings(embeddings);
    std::optional<KMeansResult> best;
    double bestInertia = largest;
    for (std::int64_t i = 0; i < nInit; ++i) {
        KMeansResult run =
            clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed + static_cast<std::uint64_t>(i));
        const double score = inertia(normalized, run);
        if (score < bestInertia) {
            bestInertia = score;
            best = std::move(run);
        }
    }
    // No run is kept when no inertia compared below the starting value, as with NaN in the input;
    // the base seed then decides the result.
    if (!best) return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    return std::move(*best);
}

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    // An exact count hides both bounds, even when they are given too.
    std::int64_t lower = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
    std::int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers.value_or(numEmbeddings);
    // The limit of 1 is applied last, so zero embeddings still give a range of 1 to 1. With 5
    // embeddings, a minimum of 8 and a maximum of 3, the bounds become 5 and 3, the minimum drops
    // to 3, and equal bounds make the count 3.
    lower = std::max<std::int64_t>(std::min(lower, numEmbeddings), 1);
    upper = std::max<std::int64_t>(std::min(upper, numEmbeddings), 1);
    if (lower > upper) {
        constraintsLog().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                                 "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    // An exact count passes through the same limits as both bounds, so they are equal and the
    // limited value is returned: 10 speakers for 4 embeddings become 4.
    const std::optional<std::int64_t> count = lower == upper ? std::optional<std::int64_t>(lower) : numSpeakers;
    constraintsLog().debug("Resolved constraints: numSpeakers=" + (count ? std::to_string(*count) : "nil") +
                           ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return {count, lower, upper};
}

}  // namespace ossavin
