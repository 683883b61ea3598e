// VBx refinement, speaker-count bounds with k-means re-clustering, and the
// resolution of the caller's speaker-count wishes.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ossavin/diarizer/offline/kmeans_clustering.h"
#include "ossavin/diarizer/offline/vbx_clustering.h"

namespace ossavin {
namespace {

using Rows = std::vector<std::vector<double>>;

// T rows around `centres` (norm ~12 features), alternating between them.
Rows featuresAround(const Rows& centres, int rowsPerCentre) {
    // Centres alternate within each pass, so row k lies around centre k % centres.size(); the
    // tests below build their labels from that order.
    Rows rows;
    for (int i = 0; i < rowsPerCentre; ++i)
        for (std::size_t c = 0; c < centres.size(); ++c) {
            auto row = centres[c];
            // The offset cycles through -0.3, 0 and +0.3 with i, and its dimension moves with i +
            // c. For centre {12, 0, ...}, i = 0 gives 11.7 in dimension 0, i = 1 leaves the centre
            // as it is, and i = 2 puts 0.3 in dimension 2.
            row[(i + c) % row.size()] += 0.3 * ((i % 3) - 1);
            rows.push_back(row);
        }
    return rows;
}

// Two orthogonal centres, about 17 apart, so offsets of 0.3 cannot blur which one a row belongs
// to.
Rows twoCentres() {
    std::vector<double> a(8, 0.0), b(8, 0.0);
    a[0] = 12;
    b[1] = 12;
    return {a, b};
}

TEST(VBxClusteringTest, KeepsSeparatedClustersAndConverges) {
    const Rows rows = featuresAround(twoCentres(), 6);
    std::vector<std::int64_t> labels;
    // Parity is the true grouping here, because the rows alternate between two centres.
    for (std::size_t i = 0; i < rows.size(); ++i) labels.push_back(static_cast<std::int64_t>(i % 2));
    const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(8, 1.0));
    const VBxOutput out = vbx.refine(rows, labels);
    EXPECT_EQ(out.numClusters, 2);
    ASSERT_EQ(out.hardClusters.size(), 1u);
    EXPECT_EQ(out.hardClusters[0], labels);
    ASSERT_EQ(out.pi.size(), 2u);
    // Six of the twelve rows belong to each centre, hence equal weights.
    EXPECT_NEAR(out.pi[0], 0.5, 1e-6);
    EXPECT_GE(out.elbos.size(), 2u);
    EXPECT_LT(out.elbos.size(), 20u);  // stopped by the tolerance
    EXPECT_FALSE(out.wasAdjusted);
    for (const auto& g : out.gamma) EXPECT_NEAR(g[0] + g[1], 1.0, 1e-9);
}

TEST(VBxClusteringTest, EdgeCasesOfTheWarmStart) {
    const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(8, 1.0));
    EXPECT_TRUE(vbx.refine({}, {}).gamma.empty());
    // Two rows without any dimension give no clusters, even though both carry a label.
    EXPECT_EQ(vbx.refine({{}, {}}, {0, 0}).numClusters, 0);

    const Rows rows = featuresAround(twoCentres(), 2);
    // The rows surround two centres but share one label: refinement does not split a cluster, so
    // the count stays at one.
    const VBxOutput one = vbx.refine(rows, {0, 0, 0, 0});
    EXPECT_EQ(one.numClusters, 1);
    EXPECT_EQ(one.pi, std::vector<double>{1.0});
    EXPECT_EQ(one.hardClusters[0], (std::vector<std::int64_t>(4, 0)));

    // Labels 0 and 2: two distinct values, and 2 lands in column 1.
    const Rows more = featuresAround(twoCentres(), 6);
    std::vector<std::int64_t> zeroTwo, zeroOne;
    for (std::size_t i = 0; i < more.size(); ++i) {
        zeroTwo.push_back(i % 2 ? 2 : 0);
        zeroOne.push_back(i % 2 ? 1 : 0);
    }
    const VBxOutput clamped = vbx.refine(more, zeroTwo);
    EXPECT_EQ(clamped.numClusters, 2);
    // The result holds column indices, not the caller's label values, so 2 comes back as 1.
    EXPECT_EQ(clamped.hardClusters[0], zeroOne);

    // A psi of another length falls back to ones: the same as giving ones.
    const VBxClustering shortPsi(OfflineDiarizerConfig{}, std::vector<double>(7, 50.0));
    // The unused value 50 differs from 1, so the responsibilities would be expected to differ if
    // the short psi were applied.
    EXPECT_EQ(shortPsi.refine(rows, {0, 1, 0, 1}).gamma, vbx.refine(rows, {0, 1, 0, 1}).gamma);
}

TEST(VBxClusteringTest, ATolerancePastTheFirstChangeStopsAfterTwoIterations) {
    OfflineDiarizerConfig config;
    // No change in the ELBO reaches this tolerance, yet a change needs two values to compare, so
    // two iterations are the minimum.
    config.vbx.convergenceTolerance = 1e12;
    const VBxClustering vbx(config, std::vector<double>(8, 1.0));
    EXPECT_EQ(vbx.refine(featuresAround(twoCentres(), 3), {0, 1, 0, 1, 0, 1}).elbos.size(), 2u);
}

TEST(VBxClusteringTest, ConstraintsReclusterOnlyOutsideTheBounds) {
    const Rows embeddings = featuresAround(Rows{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}}, 2);
    // No exact count, at least 2 and at most 4 speakers.
    const SpeakerCountConstraints bounds{std::nullopt, 2, 4};
    VBxOutput assignedFive;
    assignedFive.numClusters = 5;
    for (int i = 0; i < 10; ++i) {
        std::vector<double> row(5, 0.0);
        // One-hot rows that follow the order of featuresAround: embedding i belongs to centre i %
        // 5.
        row[i % 5] = 1;
        assignedFive.gamma.push_back(row);
    }
    assignedFive.pi.assign(5, 0.2);
    const VBxOutput five = VBxClustering::applyConstraints(assignedFive, embeddings, bounds);
    EXPECT_TRUE(five.wasAdjusted);
    // Five clusters exceed the maximum of 4, so the embeddings are clustered again into exactly 4,
    // while originalClusterCount keeps the 5.
    EXPECT_EQ(five.numClusters, 4);
    EXPECT_EQ(five.originalClusterCount, 5);
    EXPECT_EQ(five.centroids.size(), 4u);
    EXPECT_EQ(five.hardClusters[0].size(), embeddings.size());

    // Only three columns win a row, but six carry weight in pi. The bounds are checked against the
    // six; counting the winners would give 3, which is within 2 to 4, and nothing would be
    // adjusted.
    VBxOutput threeAssignedSixActive;
    threeAssignedSixActive.gamma = {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}};
    threeAssignedSixActive.pi.assign(6, 1.0 / 6);
    const VBxOutput six = VBxClustering::applyConstraints(threeAssignedSixActive, embeddings, bounds);
    EXPECT_EQ(six.originalClusterCount, 6);
    EXPECT_EQ(six.numClusters, 4);

    // Same gamma, but only three weights in pi: now the count is within the bounds and the result
    // is left alone.
    VBxOutput three = threeAssignedSixActive;
    three.pi = {0.4, 0.3, 0.3};
    EXPECT_FALSE(VBxClustering::applyConstraints(three, embeddings, bounds).wasAdjusted);
    EXPECT_FALSE(VBxClustering::applyConstraints(assignedFive, embeddings, std::nullopt).wasAdjusted);
}

TEST(KMeansClusteringTest, ReproducibleForOneSeedAndSeparatesClearGroups) {
    Rows embeddings;
    for (int i = 0; i < 12; ++i) {
        // Every dimension starts at 0.01 × i, at most 0.11, and dimension i % 3 is then set to 1,
        // so embeddings i and i + 3 share a group.
        std::vector<double> v(6, 0.01 * i);
        v[i % 3] = 1.0;
        embeddings.push_back(v);
    }
    const auto first = KMeansClustering::clusterWithCentroids(embeddings, 3, 100, 42);
    const auto again = KMeansClustering::clusterWithCentroids(embeddings, 3, 100, 42);
    EXPECT_EQ(first.clusters, again.clusters);
    EXPECT_EQ(first.centroids, again.centroids);
    EXPECT_EQ(first.centroids.size(), 3u);

    // The best of ten starts separates the three groups.
    const auto best = KMeansClustering::clusterWithCentroidsNInit(embeddings, 3, 100, 10, 0);
    EXPECT_EQ(best.clusters, KMeansClustering::clusterWithCentroidsNInit(embeddings, 3, 100, 10, 0).clusters);
    // Cluster numbers depend on the start, so each embedding is compared with the first member of
    // its group and not with a fixed number.
    for (int i = 3; i < 12; ++i) EXPECT_EQ(best.clusters[i], best.clusters[i % 3]) << i;
    EXPECT_NE(best.clusters[0], best.clusters[1]);
    EXPECT_NE(best.clusters[1], best.clusters[2]);
    EXPECT_NE(best.clusters[0], best.clusters[2]);

    // As many clusters as embeddings: each its own, centroids unscaled.
    const Rows three = {{2, 0}, {0, 3}, {1, 1}};
    const auto own = KMeansClustering::clusterWithCentroids(three, 3, 100);
    EXPECT_EQ(own.clusters, (std::vector<std::int64_t>{0, 1, 2}));
    // Normalising would turn {2, 0} into {1, 0}; equality with the input shows that the lengths
    // survive.
    EXPECT_EQ(own.centroids, three);
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 10).clusters.empty());
}

TEST(KMeansClusteringTest, TheGeneratorFollowsItsRecurrence) {
    KMeansClustering::SeededRNG rng(0);
    // With seed 0 the multiplied term vanishes, so the first value is the increment alone.
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    // The expected value relies on unsigned 64-bit arithmetic wrapping modulo 2^64, as the
    // generator's own step must.
    EXPECT_EQ(rng.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
    KMeansClustering::SeededRNG bounded(7);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(bounded.below(3), 3u);
}

TEST(SpeakerCountConstraintsTest, ResolvesAgainstTheEmbeddingCount) {
    using C = SpeakerCountConstraints;
    // The arguments are the embedding count, then the exact, minimum and maximum speaker counts.
    // Five speakers cannot come from three embeddings, so 5 becomes 3 and fixes both bounds.
    EXPECT_EQ(C::resolve(3, 5, std::nullopt, std::nullopt), (C{3, 3, 3}));
    // A minimum above the maximum gives way to it: 4 drops to 2, and equal bounds amount to an
    // exact count.
    EXPECT_EQ(C::resolve(10, std::nullopt, 4, 2), (C{2, 2, 2}));
    // A missing maximum becomes the embedding count; the bounds differ, so the exact count stays
    // empty.
    EXPECT_EQ(C::resolve(10, std::nullopt, 2, std::nullopt), (C{std::nullopt, 2, 10}));
    // Both wishes are raised to one speaker, which again makes the bounds equal and the count
    // exact.
    EXPECT_EQ(C::resolve(10, std::nullopt, -3, 0), (C{1, 1, 1}));
}

}  // namespace
}  // namespace ossavin
