/*
 * Pairs rows with columns by adding one row at a time to a cheapest matching and moving earlier
 * rows where that lowers the total. maxScoreAssignment() turns real scores into non-negative
 * integer costs, pads them to a square, hands that to solve() and strips the padding from the
 * answer. The solver adds and subtracts costs through checked helpers, which throw where signed
 * arithmetic would overflow.
 */
#include "ossavin/diarizer/hungarian_assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ossavin {

namespace {

std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::overflow_error("Hungarian assignment: cost arithmetic overflows");
    return sum;
}

std::int64_t subtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        throw std::overflow_error("Hungarian assignment: cost arithmetic overflows");
    return difference;
}

// (maxFinite − score) in millionths, rounded half away from zero; refused
// when the result lies outside the 64-bit range (2^63 is exact in a double).
std::int64_t scaledCost(double maxFinite, double score) {
    // With a maximum of 0.9, a score of 0.4 costs 500000 and the best score costs 0. The range
    // check must precede the cast, because casting a NaN or out-of-range double to an integer is
    // undefined.
    const double scaled = std::round((maxFinite - score) * HungarianAssignment::scoreScale);
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(scaled) || scaled >= limit || scaled < -limit)
        throw std::invalid_argument("Hungarian assignment: a scaled score does not fit a 64-bit integer");
    return static_cast<std::int64_t>(scaled);
}

}  // namespace

std::vector<std::int64_t> HungarianAssignment::solve(const std::vector<std::int64_t>& costSquare, std::int64_t n) {
    if (n < 0) throw std::invalid_argument("Hungarian assignment: negative matrix size");
    if (n == 0) return {};
    const auto size = static_cast<std::size_t>(n);
    // The division tests whether size × size would wrap before that product is formed. A longer
    // matrix is accepted and its tail ignored.
    if (size > std::numeric_limits<std::size_t>::max() / size || costSquare.size() < size * size)
        throw std::invalid_argument("Hungarian assignment: the cost matrix is shorter than n × n");

    const auto cost = [&](std::size_t row, std::size_t column) { return costSquare[row * size + column]; };
    // 1-based working arrays; column 0 is the sentinel of the alternating path.
    std::vector<std::int64_t> u(size + 1, 0), v(size + 1, 0);
    // p[j] is the row matched to column j, 0 while the column is free; way[j] is the column from
    // which the search reached j.
    std::vector<std::size_t> p(size + 1, 0), way(size + 1, 0);
    std::vector<std::int64_t> minv(size + 1);
    std::vector<bool> used(size + 1);

    for (std::size_t i = 1; i <= size; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), infinity);
        std::fill(used.begin(), used.end(), false);
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            std::int64_t delta = infinity;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= size; ++j) {
                if (used[j]) continue;
                // The cost left after taking off the row and column potentials. minv[j] keeps the
                // lowest such value over the rows reached so far.
                const std::int64_t cur = subtract(subtract(cost(i0 - 1, j - 1), u[i0]), v[j]);
                if (cur < minv[j]) minv[j] = cur, way[j] = j0;
                if (minv[j] < delta) delta = minv[j], j1 = j;
            }
            // Shifting the potentials by delta keeps matched pairs at reduced cost zero and brings
            // column j1 to zero too, so the search can go on through it.
            for (std::size_t j = 0; j <= size; ++j) {
                if (used[j]) {
                    u[p[j]] = add(u[p[j]], delta);
                    v[j] = subtract(v[j], delta);
                } else {
                    minv[j] = subtract(minv[j], delta);
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks back from the free column and shifts each row along the path. For the costs 1, 2 /
        // 1, 3, row 0 first holds column 0; row 1 then takes it and row 0 moves to column 1, for a
        // total of 3 instead of 4.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }

    std::vector<std::int64_t> result(size, -1);
    for (std::size_t j = 1; j <= size; ++j)
        if (p[j] != 0) result[p[j] - 1] = static_cast<std::int64_t>(j - 1);
    return result;
}

std::vector<std::int64_t> HungarianAssignment::maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    const std::size_t rows = scores.size();
    if (rows == 0) return {};
    const std::size_t cols = scores.front().size();
    for (const auto& row : scores)
        if (row.size() != cols) throw std::invalid_argument("Hungarian assignment: score rows differ in length");
    if (cols == 0) return std::vector<std::int64_t>(rows, -1);

    bool anyFinite = false;
    double maxFinite = 0, minFinite = 0;
    for (const auto& row : scores)
        for (const double s : row) {
            if (!std::isfinite(s)) continue;
            maxFinite = anyFinite ? std::max(maxFinite, s) : s;
            minFinite = anyFinite ? std::min(minFinite, s) : s;
            anyFinite = true;
        }
    // One below the lowest finite score: beside 0.9 and 0.2, a NaN counts as -0.8 and costs
    // 1700000. Such a cell can still be chosen, so a returned column does not prove a finite
    // score.
    const double fill = anyFinite ? minFinite - 1 : -1;

    const std::size_t n = std::max(rows, cols);
    std::vector<std::int64_t> cost(n * n, 0);  // filler cells cost nothing
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const double s = std::isfinite(scores[r][c]) ? scores[r][c] : fill;
            cost[r * n + c] = scaledCost(maxFinite, s);
        }

    const auto solved = solve(cost, static_cast<std::int64_t>(n));
    std::vector<std::int64_t> result(rows);
    // Three rows and two columns are solved with a third, padding column; the row that gets it is
    // reported as -1.
    for (std::size_t r = 0; r < rows; ++r)
        result[r] = solved[r] >= 0 && static_cast<std::size_t>(solved[r]) < cols ? solved[r] : -1;
    return result;
}

}  // namespace ossavin
