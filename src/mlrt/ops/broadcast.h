#pragma once
// NumPy broadcasting: result shapes and an element walker over several inputs.

#include <algorithm>
#include <array>
#include <cstdint>

#include "mlrt/ops/op_context.h"

namespace mlrt {

// The broadcast of two shapes; fails through ctx when they are incompatible.
Shape broadcastShapes(const OpContext& ctx, const Shape& a, const Shape& b);
// Element strides of `in` seen through `out` (0 on broadcast dimensions).
Shape broadcastStrides(const Shape& in, const Shape& out);

// Calls f(outIndex, offsets...) for every element of `out` in row-major
// order, where offsets[k] is the element index in input k. With a row range,
// only the rows (runs of the last dimension) [rowBegin, rowEnd) are visited.
template <std::size_t N, typename F>
void forEachBroadcast(const Shape& out, const std::array<Shape, N>& inShapes, F&& f, std::int64_t rowBegin = 0,
                      std::int64_t rowEnd = -1) {
    std::array<Shape, N> strides;
    for (std::size_t k = 0; k < N; ++k) strides[k] = broadcastStrides(inShapes[k], out);
    std::int64_t total = 1;
    for (auto d : out) total *= d;
    if (total == 0) return;
    const std::size_t rank = out.size();
    if (rank == 0) {
        std::array<std::int64_t, N> offs{};
        f(std::int64_t(0), offs);
        return;
    }
    const std::int64_t inner = out[rank - 1];
    std::array<std::int64_t, N> innerStep;
    for (std::size_t k = 0; k < N; ++k) innerStep[k] = strides[k][rank - 1];
    Shape idx(rank, 0);
    std::array<std::int64_t, N> base{};
    std::int64_t o = rowBegin * inner;
    if (rowEnd >= 0) total = std::min(total, rowEnd * inner);
    // Odometer position of the first row.
    for (std::int64_t rem = rowBegin, d = static_cast<std::int64_t>(rank) - 1; d-- > 0 && rem > 0;) {
        std::size_t u = static_cast<std::size_t>(d);
        idx[u] = rem % out[u];
        rem /= out[u];
        for (std::size_t k = 0; k < N; ++k) base[k] += idx[u] * strides[k][u];
    }
    while (o < total) {
        std::array<std::int64_t, N> offs = base;
        for (std::int64_t j = 0; j < inner; ++j) {
            f(o + j, offs);
            for (std::size_t k = 0; k < N; ++k) offs[k] += innerStep[k];
        }
        o += inner;
        // Advance the outer odometer (dimensions before the last).
        for (std::size_t d = rank - 1; d-- > 0;) {
            if (++idx[d] < out[d]) {
                for (std::size_t k = 0; k < N; ++k) base[k] += strides[k][d];
                break;
            }
            for (std::size_t k = 0; k < N; ++k) base[k] -= (out[d] - 1) * strides[k][d];
            idx[d] = 0;
        }
    }
}

}  // namespace mlrt
