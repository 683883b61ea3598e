#pragma once
// The elements slice_by_index and slice_update address: per dimension a
// start, a step and a count, from the op's begin, end, stride and masks.

#include <vector>

#include "mlrt/ops/op_context.h"

namespace mlrt {

// Python-style slice bounds for one dimension.
struct SliceDim {
    std::int64_t start = 0, step = 1, count = 0;
    bool squeeze = false;
};

// The bounds of every dimension of `shape` from the op's arguments "begin",
// "end", "stride", "begin_mask", "end_mask" and "squeeze_mask" (clamped as
// Python slices are); fails on a missing or malformed argument.
std::vector<SliceDim> sliceByIndexDims(OpContext& c, const Shape& shape);

// The shape of the slice: the counts of the dimensions not squeezed.
Shape sliceShape(const std::vector<SliceDim>& dims);

// Calls row(offset, step, count, at) for each row of the slice (its last
// dimension) of an array with element `strides`, in row-major order: the
// storage offset of the row's first element, the step between its
// elements, their count and the row's first position in the slice.
template <typename F>
void forEachSliceRow(const std::vector<SliceDim>& dims, const Shape& strides, F&& row) {
    const std::size_t r = dims.size();
    if (r == 0) {
        row(std::int64_t{0}, std::int64_t{1}, std::int64_t{1}, std::int64_t{0});
        return;
    }
    std::int64_t total = 1;
    for (const auto& d : dims) total *= d.count;
    const SliceDim& inner = dims[r - 1];
    Shape index(r - 1, 0);
    for (std::int64_t at = 0; at < total; at += inner.count) {
        std::int64_t offset = inner.start * strides[r - 1];
        for (std::size_t d = 0; d + 1 < r; ++d) offset += (dims[d].start + index[d] * dims[d].step) * strides[d];
        row(offset, inner.step * strides[r - 1], inner.count, at);
        for (std::size_t d = r - 1; d-- > 0;) {
            if (++index[d] < dims[d].count) break;
            index[d] = 0;
        }
    }
}

}  // namespace mlrt
