// Minimum-cost square assignments, maximum-score rectangular assignments,
// the tie rule and the refused inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "ossavin/diarizer/hungarian_assignment.h"

namespace ossavin {
namespace {

using Assignment = std::vector<std::int64_t>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(HungarianAssignmentTest, SolvesSquareCosts) {
    const struct {
        const char* name;
        std::vector<std::int64_t> costs;
        std::int64_t n;
        Assignment expected;
    } cases[] = {
        {"empty", {}, 0, {}},
        {"one cell", {42}, 1, {0}},
        {"three by three", {4, 1, 3, 2, 0, 5, 3, 2, 2}, 3, {1, 0, 2}},
        {"all equal: the lowest column wins each tie", std::vector<std::int64_t>(16, 7), 4, {0, 1, 2, 3}},
        {"negative costs", {-5, 0, 0, -5}, 2, {0, 1}},
        {"anti-diagonal", {9, 1, 9, 1, 9, 9, 9, 9, 1}, 3, {1, 0, 2}},
        // A longer cost sequence than n × n: the extra entries are ignored.
        {"longer sequence", {1, 0, 0, 1, 99}, 2, {1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(HungarianAssignment::solve(c.costs, c.n), c.expected) << c.name;
}

TEST(HungarianAssignmentTest, FindsTheMinimumOnEveryPermutationOfASmallMatrix) {
    // Brute force over all 4! assignments of a matrix with distinct sums.
    const std::vector<std::int64_t> costs{7, 3, 9, 4, 2, 8, 6, 1, 5, 5, 3, 7, 8, 6, 2, 9};
    std::vector<std::int64_t> permutation{0, 1, 2, 3};
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    do {
        std::int64_t total = 0;
        for (std::size_t r = 0; r < 4; ++r) total += costs[r * 4 + static_cast<std::size_t>(permutation[r])];
        best = std::min(best, total);
    } while (std::next_permutation(permutation.begin(), permutation.end()));
    const auto solved = HungarianAssignment::solve(costs, 4);
    std::int64_t total = 0;
    for (std::size_t r = 0; r < 4; ++r) total += costs[r * 4 + static_cast<std::size_t>(solved[r])];
    EXPECT_EQ(total, best);
}

TEST(HungarianAssignmentTest, AssignsMaximumScores) {
    const struct {
        const char* name;
        std::vector<std::vector<double>> scores;
        Assignment expected;
    } cases[] = {
        {"empty", {}, {}},
        {"rows without columns", {{}, {}}, {-1, -1}},
        {"two by two", {{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
        {"more rows than columns", {{0.9, 0.1}, {0.8, 0.7}, {0.5, 0.95}}, {0, -1, 1}},
        {"more columns than rows", {{0.1, 0.2, 0.9}, {0.8, 0.3, 0.2}}, {2, 0}},
        // The first row's cells count as 0.4 − 1: it takes the column the
        // second row values less.
        {"not-a-number row", {{nan, nan}, {0.5, 0.4}}, {1, 0}},
        {"infinities are worse than every finite score", {{inf, 0.2}, {-inf, 0.1}}, {1, 0}},
        {"nothing finite", {{nan, nan}, {nan, nan}}, {0, 1}},
        // Closer than a millionth: equal costs, settled by the scan order.
        {"tie below the scale", {{0.5, 0.5 + 1e-9}, {0.5, 0.5}}, {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(HungarianAssignment::maxScoreAssignment(c.scores), c.expected) << c.name;
}

TEST(HungarianAssignmentTest, RectangularShapesLeaveOnlyTheSurplusRowsUnassigned) {
    const auto tall = HungarianAssignment::maxScoreAssignment({{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}});
    EXPECT_EQ(std::count(tall.begin(), tall.end(), -1), 1);
    const auto wide = HungarianAssignment::maxScoreAssignment({{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}});
    EXPECT_EQ(std::count(wide.begin(), wide.end(), -1), 0);
    EXPECT_NE(wide[0], wide[1]);
}

TEST(HungarianAssignmentTest, RefusesCallerErrors) {
    EXPECT_THROW(HungarianAssignment::solve({1, 2, 3}, 2), std::invalid_argument);
    EXPECT_THROW(HungarianAssignment::solve({}, -1), std::invalid_argument);
    EXPECT_THROW(HungarianAssignment::solve({}, std::int64_t{1} << 40), std::invalid_argument);
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{0.1, 0.2}, {0.3}}), std::invalid_argument);
    // Finite scores whose scaled difference leaves the 64-bit range.
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{1e300, -1e300}}), std::invalid_argument);
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{1e13, -1e13}, {0, 0}}), std::invalid_argument);
    // Costs near the 64-bit limits overflow the potentials: an error, not
    // undefined behaviour.
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW(HungarianAssignment::solve({big, -big, -big, big}, 2), std::overflow_error);
}

}  // namespace
}  // namespace ossavin
