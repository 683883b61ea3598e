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

}  // namespace mlrt
