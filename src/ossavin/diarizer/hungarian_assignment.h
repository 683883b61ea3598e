#pragma once
// One-to-one pairing of a matrix's rows with its columns.
//
// `solve` finds a minimum-cost assignment of a square integer cost matrix
// with the potentials form of the Hungarian algorithm; `maxScoreAssignment`
// finds a maximum-score assignment of a rectangular matrix of real scores by
// scaling them into integer costs and padding the matrix to a square. Which
// of several equally good assignments comes out is fixed by the scan order:
// among equal reduced costs the lowest column wins.
//
// Both are pure functions and may run on any thread. Caller errors (a short
// or ragged matrix, a negative size, scores whose scaled costs do not fit a
// 64-bit integer, arithmetic that would overflow in the solver) throw
// std::invalid_argument or std::overflow_error and return nothing partial.

#include <cstdint>
#include <vector>

namespace ossavin {

struct HungarianAssignment {
    HungarianAssignment() = delete;

    // The solver's infinity: the largest 64-bit integer divided by four.
    static constexpr std::int64_t infinity = 0x1FFFFFFFFFFFFFFF;
    // Scores become costs in millionths.
    static constexpr double scoreScale = 1'000'000.0;

    // `costSquare` holds n × n costs row by row (row r, column c at r·n + c).
    // Returns one column per row (every row gets one); empty for n = 0.
    static std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::int64_t n);

    // One entry per row: its column, or -1 where the row was left without a
    // real column (more rows than columns). Non-finite scores count as worse
    // than every finite one.
    static std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);
};

}  // namespace ossavin
