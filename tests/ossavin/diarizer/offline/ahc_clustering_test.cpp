// Centroid linkage and the agglomerative clustering built on it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ossavin/diarizer/offline/ahc_clustering.h"
#include "ossavin/diarizer/offline/centroid_linkage.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"

namespace ossavin {
namespace {

using Status = CentroidLinkageStatus;

// The order of the checks matters as much as the checks: a call that breaks two rules must report
// the one tested first.
TEST(CentroidLinkageTest, StatusChecksComeBeforeAnyWork) {
    const std::vector<double> rows = {0, 0, 1, 0, 0, 1};
    std::vector<double> out(8, 0.0);
    struct Case {
        const char* name;
        const double* input;
        std::uint64_t n;
        std::uint64_t d;
        double* output;
        std::uint64_t capacity;
        Status expected;
    };
    // Each merge writes four doubles, so 3 rows need 2 × 4 = 8 and a capacity of 7 is refused,
    // while one row needs none. Zero rows succeed even with dimension 0, so the row count is
    // tested before the dimension. The case with 2^31 rows must be refused before the input is
    // read, as the buffer holds six values, and before the capacity check, which would fail as
    // well.
    const std::vector<Case> cases = {
        {"null input", nullptr, 3, 2, out.data(), 8, Status::invalidArgument},
        {"null output", rows.data(), 3, 2, nullptr, 8, Status::invalidArgument},
        {"no rows, any dimension", rows.data(), 0, 0, out.data(), 0, Status::success},
        {"zero dimension", rows.data(), 3, 0, out.data(), 8, Status::invalidArgument},
        {"too many rows", rows.data(), std::uint64_t{1} << 31, 2, out.data(), 8, Status::tooLarge},
        {"short output", rows.data(), 3, 2, out.data(), 7, Status::outputTooSmall},
        {"one row", rows.data(), 1, 2, out.data(), 0, Status::success},
    };
    for (const auto& c : cases)
        EXPECT_EQ(computeCentroidLinkage(c.input, c.n, c.d, c.output, c.capacity), c.expected) << c.name;
    const std::vector<double> withNan = {0, 0, std::nan(""), 0, 0, 1};
    EXPECT_EQ(computeCentroidLinkage(withNan.data(), 3, 2, out.data(), 8), Status::notANumber);
}

TEST(CentroidLinkageTest, MergesByCentroidDistanceWithNewNodesAndSizes) {
    // Two close points, then a far third one: the pair merges first (node 3)
    // at distance 1, then the third joins the pair's centroid (0.5, 0).
    const std::vector<double> rows = {0, 0, 1, 0, 0.5, 4};
    // The -1 fill makes an entry that was never written visible.
    std::vector<double> out(8, -1.0);
    ASSERT_EQ(computeCentroidLinkage(rows.data(), 3, 2, out.data(), out.size()), Status::success);
    // A dendrogram row holds the two merged nodes, their distance and the size of the new cluster.
    // New nodes are numbered from the row count, so the first merge of 3 rows creates node 3.
    EXPECT_EQ((std::vector<double>(out.begin(), out.begin() + 4)), (std::vector<double>{0, 1, 1, 2}));
    // The point (0.5, 4) lies exactly 4 from the centroid (0.5, 0). Distance to the nearest member
    // would be slightly more.
    EXPECT_EQ((std::vector<double>(out.begin() + 4, out.end())), (std::vector<double>{2, 3, 4, 3}));
}

TEST(CentroidLinkageTest, TiesGoToTheLowestNeighbourAndRepeat) {
    // A square: every side is 1; the same input gives the same dendrogram.
    const std::vector<double> rows = {0, 0, 1, 0, 1, 1, 0, 1};
    std::vector<double> a(12), b(12);
    ASSERT_EQ(computeCentroidLinkage(rows.data(), 4, 2, a.data(), a.size()), Status::success);
    ASSERT_EQ(computeCentroidLinkage(rows.data(), 4, 2, b.data(), b.size()), Status::success);
    EXPECT_EQ(a, b);
    // Row 0 is equally far from rows 1 and 3, and the lower index has to win. Later merges are
    // covered just by the comparison of the two runs.
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 1);
    EXPECT_EQ(a[2], 1);
}

TEST(AHCClusteringTest, CutsAtTheThresholdAndNumbersByFirstAppearance) {
    const AHCClustering ahc;
    // On the unit sphere a and a2 are about 0.2 apart, while a, b and c are √2 ≈ 1.414 from each
    // other. That is why 0.6 joins the first pair alone and 1.5 joins a with b.
    const std::vector<double> a = {1, 0, 0}, a2 = {0.98, 0.2, 0}, b = {0, 1, 0}, c = {0, 0, 1};
    struct Case {
        const char* name;
        std::vector<std::vector<double>> rows;
        double threshold;
        std::vector<std::int64_t> expected;
    };
    // Rows are scaled to unit length before linkage: (3, 0, 0) and a2 are about 2 apart as given
    // but join at 0.6. A zero row cannot be scaled and stays at the origin, at distance 1 from a,
    // so its case also shows that the threshold is inclusive. Unit vectors are at most 2 apart,
    // which makes 2 the largest useful threshold.
    const std::vector<Case> cases = {
        {"no rows", {}, 0.6, {}},
        {"empty rows", {{}, {}}, 0.6, {0, 0}},
        {"one row", {a}, 0.6, {0}},
        {"two apart", {a, b}, 0.6, {0, 1}},
        {"two apart, threshold above their distance", {a, b}, 1.5, {0, 0}},
        {"first appearance", {b, a, a2, c, b}, 0.6, {0, 1, 1, 2, 0}},
        {"threshold 2 joins every unit vector", {a, b, c, a2}, 2.0, {0, 0, 0, 0}},
        {"NaN threshold still joins duplicates", {a, b, a}, std::nan(""), {0, 1, 0}},
        {"threshold above 2 is clamped", {a, b, c}, 7.0, {0, 0, 0}},
        {"a zero row is the origin", {{0, 0, 0}, a}, 1.0, {0, 0}},
        {"scale does not matter", {{3, 0, 0}, {0.98, 0.2, 0}}, 0.6, {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(ahc.cluster(c.rows, c.threshold), c.expected) << c.name;
}

TEST(AHCClusteringTest, AnInvertedNodeAtOrBelowTheThresholdTakesItsWholeSubtree) {
    // Rows 0 and 1 merge at 0.7 (node 3), then row 2 joins that node at 0.5
    // (node 4): with threshold 0.6 every row is one cluster.
    const std::vector<double> dendrogram = {0, 1, 0.7, 2, 2, 3, 0.5, 3};
    // Centroid distances can shrink from one merge to the next, so a walk from the leaves that
    // stopped at the first merge above 0.6 would wrongly split rows 0 and 1.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(dendrogram, 3, 0.6), (std::vector<std::int64_t>{0, 0, 0}));
    // Both merges lie above 0.4, so each row keeps its own label.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(dendrogram, 3, 0.4), (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(AHCClusteringTest, AFailedLinkageIsAnErrorNotOneClusterPerRow) {
    const AHCClustering ahc;
    // An infinite value is refused like NaN, and both report the same status in the message.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const std::vector<std::vector<double>> rows = {{1, 0}, {bad, 0}, {0, 1}};
        try {
            const auto labels = ahc.cluster(rows, 0.6);
            ADD_FAILURE() << "clustered into " << labels.size() << " labels";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
            EXPECT_NE(std::string(e.what()).find("status 5"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace ossavin
