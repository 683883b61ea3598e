// gather, gather_along_axis and gather_nd. Negative indices wrap once (the
// iOS15/16 rule; later opsets leave them undefined, so wrapping is a safe
// reading); an index still outside the dimension is an error, never a read
// outside the tensor.

#include <cstring>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

using Word = std::uint32_t;

// Views x as [batch, mid, dim, inner] around the axis and copies one run of inner words per index.
// With x [2, 3, 4], indices [2, 5], axis 1 and batch_dims 1, batch is 2, mid 1, dim 3, inner 4 and
// nIdx 5, and the output is [2, 5, 4].
void kGather(OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& idx = c.in("indices");
    // The copies below move raw 32-bit words whatever the dtype, which string elements do not fit.
    if (x.isString()) c.fail("cannot gather strings");
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    if (rank == 0) c.fail("needs rank >= 1");
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", 0), rank);
    std::int64_t batchDims = c.intArg("batch_dims", 0);
    // A negative batch_dims counts from the rank of indices, not of x: -1 with rank 2 indices
    // becomes 1.
    if (batchDims < 0) batchDims += static_cast<std::int64_t>(idx.rank());
    // Keeping batchDims within both axis and the indices' rank makes the shape reads and iterator
    // ranges below valid. Equality with the indices' rank is allowed: nIdx is then 1 and the axis
    // disappears from the output.
    if (batchDims < 0 || batchDims > axis || batchDims > static_cast<std::int64_t>(idx.rank()))
        c.fail("invalid batch_dims");
    for (std::int64_t d = 0; d < batchDims; ++d)
        if (x.shape[static_cast<std::size_t>(d)] != idx.shape[static_cast<std::size_t>(d)])
            c.fail("batch dimensions differ");
    // The gathered axis is replaced by the indices' non-batch dimensions; the batch dimensions
    // appear once, taken from x.
    Shape shape(x.shape.begin(), x.shape.begin() + axis);
    shape.insert(shape.end(), idx.shape.begin() + batchDims, idx.shape.end());
    shape.insert(shape.end(), x.shape.begin() + axis + 1, x.shape.end());
    Tensor out = Tensor::make(x.dtype, shape);
    std::int64_t batch = 1, mid = 1, inner = 1, dim = x.shape[static_cast<std::size_t>(axis)];
    for (std::int64_t d = 0; d < batchDims; ++d) batch *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = batchDims; d < axis; ++d) mid *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    std::int64_t nIdx = 1;
    for (std::size_t d = static_cast<std::size_t>(batchDims); d < idx.rank(); ++d) nIdx *= idx.shape[d];
    Word* o = out.words();
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t m = 0; m < mid; ++m)
            for (std::int64_t k = 0; k < nIdx; ++k) {
                // The index position leaves out m, so every mid slice of a batch reuses the same
                // indices.
                std::int64_t i = checkedIndex(c, idx.intAt(b * nIdx + k), dim);
                // In the example above, b = 1 with index 2 starts at word ((1 * 1 + 0) * 3 + 2) *
                // 4 = 20.
                std::memcpy(o, x.words() + ((b * mid + m) * dim + i) * inner, static_cast<std::size_t>(inner) * 4);
                // The loops run in the output's row-major order, so o only ever moves forward by
                // one run.
                o += inner;
            }
    c.setOutput(0, std::move(out));
}

// Picks one element per entry of indices, which has x's rank and gives the output its shape. Only
// the axis extent may differ from x: n in indices, dim in x.
void kGatherAlongAxis(OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& idx = c.in("indices");
    if (x.isString()) c.fail("cannot gather strings");
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    if (rank == 0 || idx.rank() != x.rank()) c.fail("indices must have the rank of x");
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", 0), rank);
    for (std::int64_t d = 0; d < rank; ++d)
        if (d != axis && idx.shape[static_cast<std::size_t>(d)] != x.shape[static_cast<std::size_t>(d)])
            c.fail("indices " + shapeText(idx.shape) + " do not match x " + shapeText(x.shape) + " outside the axis");
    Tensor out = Tensor::make(x.dtype, idx.shape);
    std::int64_t outer = 1, inner = 1, n = idx.shape[static_cast<std::size_t>(axis)],
                 dim = x.shape[static_cast<std::size_t>(axis)];
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t a = 0; a < outer; ++a)
        for (std::int64_t k = 0; k < n; ++k)
            for (std::int64_t b = 0; b < inner; ++b) {
                // indices and the output share a shape, so one position serves both.
                std::int64_t pos = (a * n + k) * inner + b;
                std::int64_t i = checkedIndex(c, idx.intAt(pos), dim);
                // The source steps by dim where pos steps by n. For x [2, 3], indices [2, 2] and
                // axis 1, a = 1 and k = 0 give pos 2, and index 2 there reads word 5.
                out.words()[pos] = x.words()[(a * dim + i) * inner + b];
            }
    c.setOutput(0, std::move(out));
}

// Each K-long tuple in the last dimension of indices addresses the K dimensions of x after the
// batch ones; the dimensions left over are copied as one run of inner words.
void kGatherNd(OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& idx = c.in("indices");
    if (x.isString()) c.fail("cannot gather strings");
    std::int64_t batchDims = c.intArg("batch_dims", 0);
    // Must come before shape.back(), which is undefined on an empty shape.
    if (idx.rank() < 1) c.fail("indices need rank >= 1");
    std::int64_t K = idx.shape.back();
    std::int64_t xr = static_cast<std::int64_t>(x.rank());
    // The last dimension of indices holds the tuples, so it cannot be a batch dimension, hence >=
    // here.
    if (batchDims < 0 || batchDims + K > xr || batchDims >= static_cast<std::int64_t>(idx.rank()))
        c.fail("invalid index depth");
    for (std::int64_t d = 0; d < batchDims; ++d)
        if (x.shape[static_cast<std::size_t>(d)] != idx.shape[static_cast<std::size_t>(d)])
            c.fail("batch dimensions differ");
    Shape shape(idx.shape.begin(), idx.shape.end() - 1);
    shape.insert(shape.end(), x.shape.begin() + batchDims + K, x.shape.end());
    Tensor out = Tensor::make(x.dtype, shape);
    std::int64_t batch = 1, inner = 1, perBatch = 1, xBatchStride = 1;
    for (std::int64_t d = 0; d < batchDims; ++d) batch *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = batchDims + K; d < xr; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    for (std::size_t d = static_cast<std::size_t>(batchDims); d + 1 < idx.rank(); ++d) perBatch *= idx.shape[d];
    for (std::int64_t d = batchDims; d < xr; ++d) xBatchStride *= x.shape[static_cast<std::size_t>(d)];
    Shape xs = contiguousStrides(x.shape);
    Word* o = out.words();
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t p = 0; p < perBatch; ++p) {
            // The batch number supplies the leading coordinates, so tuples reach only their own
            // batch.
            std::int64_t off = b * xBatchStride;
            for (std::int64_t k = 0; k < K; ++k) {
                std::size_t d = static_cast<std::size_t>(batchDims + k);
                // Each coordinate is checked against its own dimension, since a sum that lands
                // inside x could still hide a bad one. For x [2, 3, 4] the tuple (1, 2) gives 1 *
                // 12 + 2 * 4 = 20.
                off += checkedIndex(c, idx.intAt((b * perBatch + p) * K + k), x.shape[d]) * xs[d];
            }
            std::memcpy(o, x.words() + off, static_cast<std::size_t>(inner) * 4);
            o += inner;
        }
    c.setOutput(0, std::move(out));
}

}  // namespace

void addIndexKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {{"gather", kGather}, {"gather_along_axis", kGatherAlongAxis}, {"gather_nd", kGatherNd}});
}

}  // namespace mlrt
