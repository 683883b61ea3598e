#pragma once
// Seeded k-means on unit-scaled embeddings (the re-clustering used when the
// speaker count breaks the caller's bounds) and the resolution of those
// bounds. Pure functions of their arguments; any thread.

#include <cstdint>
#include <optional>
#include <vector>

namespace ossavin {

struct KMeansResult {
    std::vector<std::int64_t> clusters;          // one label per embedding
    std::vector<std::vector<double>> centroids;  // one per cluster
};

struct KMeansClustering {
    KMeansClustering() = delete;

    // A 64-bit linear congruential generator: every draw advances the state
    // as state × 6364136223846793005 + 1442695040888963407 (mod 2^64) and
    // returns it. The same seed gives the same draws on every machine.
    class SeededRNG {
    public:
        explicit SeededRNG(std::uint64_t seed) : state_(seed) {}
        std::uint64_t next() noexcept;
        // Uniform in [0, n) by multiply-and-reject; n must be positive.
        std::uint64_t below(std::uint64_t n) noexcept;

    private:
        std::uint64_t state_;
    };

    // k = min(count, numClusters) centroids seeded from a shuffle of the
    // embeddings, then Lloyd iterations until the labels repeat or
    // maxIterations is reached. With numClusters ≥ count every embedding is
    // its own cluster and its own (unscaled) centroid. No seed means 0.
    static KMeansResult clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                             std::int64_t numClusters, std::int64_t maxIterations,
                                             std::optional<std::uint64_t> seed = std::nullopt);

    // nInit runs with seeds baseSeed, baseSeed + 1, …; the run with the
    // smallest inertia (sum of squared distances to the centroids) wins, the
    // earlier one on ties.
    static KMeansResult clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings,
                                                  std::int64_t numClusters, std::int64_t maxIterations,
                                                  std::int64_t nInit, std::uint64_t baseSeed);
};

// Bounds on the number of speakers, resolved against the number of
// embeddings there are to cluster.
struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // An exact count sets both bounds; otherwise the bounds default to 1 and
    // numEmbeddings. Each bound is limited to [1, numEmbeddings] (at least 1),
    // a minimum above the maximum is lowered to it (with a warning), and equal
    // bounds become the exact count.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace ossavin
