#pragma once
// Centroid-linkage agglomerative clustering of raw vectors, with a flat
// interface (buffers, sizes, a status) so that no exception leaves it.
//
// The dendrogram has n − 1 rows of four doubles in merge order: the smaller
// and the larger merged node number, the Euclidean distance between the two
// centroids when they merged, and the number of input rows in the new node.
// Input rows are nodes 0 … n − 1; merge step i creates node n + i. Centroid
// linkage is not monotone: a later row may carry a smaller distance.
//
// The search keeps for every node its nearest lower-numbered active node in
// a binary min-heap and re-searches lazily, only when a node whose neighbour
// has been merged away reaches the top. Ties go to the lowest-numbered
// neighbour, so the same input always gives the same dendrogram.
//
// Pure: uses only its arguments and its own allocations, which it frees
// before returning. Any thread.

#include <cstdint>

namespace ossavin {

enum class CentroidLinkageStatus : std::uint32_t {
    success = 0,          // also for n of 0 or 1 (nothing written)
    invalidArgument = 1,  // a null buffer, or d = 0 while n is not 0
    tooLarge = 2,         // n or d is 2^31 or more
    outputTooSmall = 3,   // capacity below 4(n − 1)
    allocationFailed = 4,
    notANumber = 5,  // a distance was NaN, or another standard exception
    unknown = 255,
};

// `input` holds n rows of d doubles, row-major; `output` has room for
// `capacity` doubles. No partial output may be relied on after a failure.
CentroidLinkageStatus computeCentroidLinkage(const double* input, std::uint64_t n, std::uint64_t d, double* output,
                                             std::uint64_t capacity) noexcept;

}  // namespace ossavin
