#pragma once
// From clusters to speakers: the training set, centroids after VBx (or from
// labels), cosine scores, plain and per-window one-to-one assignment, the
// per-window slot table for reconstruction and the public chunk embeddings.
// An assignment of -2 means no speaker. Pure functions; any thread.

#include <cstdint>
#include <vector>

#include "ossavin/diarizer/diarizer_types.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

using Matrix = std::vector<std::vector<double>>;

struct ClusterAssignment {
    ClusterAssignment() = delete;

    static constexpr std::int64_t unassigned = -2;

    // Indices, ascending, of the embeddings whose values are all finite.
    // Empty when none is: such a recording has nothing to cluster.
    static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);

    // Per label, in ascending label order, the mean of its embeddings; none
    // when the counts differ.
    static Matrix computeCentroidsFromClusters(const Matrix& embeddings, const std::vector<std::int64_t>& clusters);

    // The k-means centroids of an adjusted output; else the gamma-weighted
    // means of the clusters whose weight is above 1e-7; else the label means.
    static Matrix computeCentroids(const Matrix& trainingEmbeddings, const VBxOutput& vbxOutput,
                                   const std::vector<std::int64_t>& initialClusters);

    // The mean of all embeddings (none for no embeddings).
    static Matrix computeFallbackCentroids(const Matrix& embeddings);

    // Cosine of every embedding with every centroid (0 for unequal or zero lengths).
    static Matrix centroidScores(const Matrix& embeddingFeatures, const Matrix& centroids);

    // Each embedding to its best-scoring centroid (lowest index on ties; 0
    // when there are no centroids or no score).
    static std::vector<std::int64_t> assignEmbeddings(const Matrix& embeddingFeatures, const Matrix& centroids);

    // numChunks rows of numSpeakers cells: the assignment of each window's
    // slot, -2 where none (or out of range).
    static std::vector<std::vector<std::int64_t>> buildChunkAssignments(
        const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
        const std::vector<std::int64_t>& assignments, std::int64_t clusterCount);

    // One public record per timed embedding, speaker "S<a + 1>" (an
    // unassigned entry gets an empty id); empty with a warning when the
    // counts differ.
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<std::int64_t>& assignments,
                                                                  const AppLogger& logger);
};

// Assignment that gives the local speakers of one window distinct centroids.
struct ConstrainedClusterAssignment {
    ConstrainedClusterAssignment() = delete;

    // Within each window (rows grouped by chunk index), distinct centroids
    // with the largest total score; members left over (more than centroids)
    // stay -2. `scores` holds one row per embedding, one score per centroid.
    static std::vector<std::int64_t> assign(const Matrix& scores, const std::vector<std::int64_t>& chunkIndices);
};

}  // namespace ossavin
