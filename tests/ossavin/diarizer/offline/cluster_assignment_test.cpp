// Centroids, scores, plain and per-window assignment, the slot table and
// the public chunk embeddings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ossavin/diarizer/offline/cluster_assignment.h"

namespace ossavin {
namespace {

using CA = ClusterAssignment;

// An index is kept when its embedding holds no NaN or infinity. An empty embedding has no bad
// value, so index 3 stays in, and the indices refer to positions in the input.
TEST(ClusterAssignmentTest, TrainingSelectionSkipsNonFiniteEmbeddings) {
    std::vector<TimedEmbedding> timed(4);
    for (auto& t : timed) t.embedding256 = {1, 2};
    timed[1].embedding256[1] = std::numeric_limits<float>::quiet_NaN();
    timed[3].embedding256 = {};
    EXPECT_EQ(CA::selectTrainingEmbeddings(timed), (std::vector<std::size_t>{0, 2, 3}));
    for (auto& t : timed) t.embedding256 = {std::numeric_limits<float>::infinity()};
    EXPECT_TRUE(CA::selectTrainingEmbeddings(timed).empty());
}

TEST(ClusterAssignmentTest, CentroidsFollowLabelsOrActiveWeights) {
    const Matrix rows = {{1, 0}, {0, 2}, {3, 0}};
    // Labels need not be dense: centroids come out in ascending label order, so label 2 gives row
    // 0 and label 5 gives row 1, the mean of {1, 0} and {3, 0}.
    EXPECT_EQ(CA::computeCentroidsFromClusters(rows, {5, 2, 5}), (Matrix{{0, 2}, {2, 0}}));
    // Two labels for three rows do not match up, and the answer is an empty matrix rather than an
    // error.
    EXPECT_TRUE(CA::computeCentroidsFromClusters(rows, {0, 1}).empty());

    VBxOutput vbx;
    vbx.pi = {0.6, 0.00000005, 0.4};
    vbx.gamma = {{1, 0, 0}, {0, 0, 1}, {0.5, 0, 0}};
    const Matrix weighted = CA::computeCentroids(rows, vbx, {0, 1, 0});
    ASSERT_EQ(weighted.size(), 2u);  // the inactive middle cluster has none
    // Rows are weighted by their gamma for cluster 0, here 1, 0 and 0.5: (1 * 1 + 0.5 * 3) / (1 +
    // 0.5).
    EXPECT_NEAR(weighted[0][0], 2.5 / 1.5, 1e-12);
    EXPECT_EQ(weighted[0][1], 0);
    EXPECT_EQ(weighted[1], (std::vector<double>{0, 2}));
    vbx.gamma = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(CA::computeCentroids(rows, vbx, {0, 1, 0})[1], (std::vector<double>{0, 0}));  // no weight: zeros

    vbx.wasAdjusted = true;
    vbx.centroids = {{9, 9}};
    // Adjusted centroids are returned as stored, with gamma, pi and the labels left unused.
    EXPECT_EQ(CA::computeCentroids(rows, vbx, {0, 1, 0}), vbx.centroids);
    // Without pi and gamma the labels decide: label 0 averages rows 0 and 2.
    EXPECT_EQ(CA::computeCentroids(rows, VBxOutput{}, {0, 1, 0}), (Matrix{{2, 0}, {0, 2}}));
    const Matrix mean = CA::computeFallbackCentroids(rows);
    ASSERT_EQ(mean.size(), 1u);
    EXPECT_NEAR(mean[0][0], 4.0 / 3, 1e-12);
    EXPECT_NEAR(mean[0][1], 2.0 / 3, 1e-12);
    EXPECT_TRUE(CA::computeFallbackCentroids({}).empty());
}

TEST(ClusterAssignmentTest, PlainAndConstrainedAssignment) {
    const Matrix centroids = {{1, 0}, {0, 1}};
    const Matrix features = {{2, 0.1}, {1, 0.5}, {0.9, 0.2}, {0, 3}};
    EXPECT_EQ(CA::assignEmbeddings(features, centroids), (std::vector<std::int64_t>{0, 0, 0, 1}));
    // Without centroids the features still get label 0, not the -2 of an unassigned slot.
    EXPECT_EQ(CA::assignEmbeddings(features, {}), (std::vector<std::int64_t>(4, 0)));

    // Three local speakers of window 7, all nearer centroid 0: two get
    // distinct centroids, the third none; window 8 is on its own.
    const Matrix scores = CA::centroidScores(features, centroids);
    // {0, 3} scores 1 against {0, 1}, so the length of a feature does not raise its score.
    EXPECT_NEAR(scores[3][1], 1.0, 1e-12);
    const auto constrained = ConstrainedClusterAssignment::assign(scores, {7, 7, 7, 8});
    // Rows 0 and 1 take centroids 0 and 1 because that pair has the highest sum of scores; row 2
    // has no centroid left and gets -2.
    EXPECT_EQ(constrained, (std::vector<std::int64_t>{0, 1, -2, 1}));

    SegmentationOutput segmentation;
    segmentation.numChunks = 9;
    segmentation.numSpeakers = 3;
    std::vector<TimedEmbedding> timed(5);
    // Each pair is the window and the local speaker within it, which together pick the slot in the
    // table.
    const std::int64_t cells[5][2] = {{7, 0}, {7, 1}, {7, 2}, {8, 0}, {8, 1}};
    for (int i = 0; i < 5; ++i) {
        timed[i].chunkIndex = cells[i][0];
        timed[i].speakerIndex = cells[i][1];
    }
    const auto table = CA::buildChunkAssignments(segmentation, timed, {0, 1, -2, 1, 2}, 2);
    EXPECT_EQ(table[7], (std::vector<std::int64_t>{0, 1, -2}));
    EXPECT_EQ(table[8], (std::vector<std::int64_t>{1, -2, -2}));  // cluster 2 is beyond the count
    EXPECT_EQ(table[0], (std::vector<std::int64_t>(3, -2)));
}

TEST(ClusterAssignmentTest, PublicChunkEmbeddingsNameSpeakersFromOne) {
    std::vector<TimedEmbedding> timed(2);
    timed[0].chunkIndex = 3;
    timed[0].startTime = 1.5;
    timed[0].embedding256 = {1};
    timed[0].rho128 = {2};
    const AppLogger log("OfflineDiarizer");
    // Cluster indices count from zero and names from one, so 3 becomes S4, while -2 gives an empty
    // name but keeps its entry.
    const auto out = CA::buildPublicChunkEmbeddings(timed, {3, -2}, log);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].speakerId, "S4");
    EXPECT_EQ(out[0].chunkIndex, 3);
    EXPECT_EQ(out[0].startTimeSeconds, 1.5);
    EXPECT_EQ(out[0].rho128, std::vector<double>{2});
    EXPECT_EQ(out[1].speakerId, "");
    // One assignment for two embeddings is a mismatch and yields an empty list.
    EXPECT_TRUE(CA::buildPublicChunkEmbeddings(timed, {0}, log).empty());
}

}  // namespace
}  // namespace ossavin
