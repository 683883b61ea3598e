// Data movement: reshape, transpose, expand_dims, squeeze, flatten2d,
// concat, split, stack, tile, pad, slices, reverse, and the generators
// shape, fill, fill_like, range_1d and band_part. Every tensor stores
// 4-byte elements, so moves copy uint32 words whatever the dtype.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mlrt/ops/kernels.h"
#include "mlrt/ops/layout.h"
#include "mlrt/ops/slice_bounds.h"
#include "mlrt/ops/thread_pool.h"

namespace mlrt {

namespace {

using Word = std::uint32_t;

// Rejects strings and tensors with a stateIndex of 0 or more, which applySlice reads through the
// state array, before a kernel touches raw words. c.fail must not return: kernels here dereference
// an optional right after reporting it missing.
void requireData(const OpContext& c, const Tensor& t) {
    if (t.isString() || t.stateIndex >= 0) c.fail("expects a numeric tensor");
}

// Copies a strided window of `in` (per-dim start and step, out.shape counts).
void stridedCopy(ThreadPool* pool, const Tensor& in, const Shape& start, const Shape& step, Tensor& out) {
    const Shape st = contiguousStrides(in.shape);
    // Offsets count elements, not bytes, and a negative step gives a negative stride. For a [2, 3]
    // input with start [0, 2] and step [1, -1], base is 2 and the strides are [3, -1], so the
    // words read are 2, 1, 0, 5, 4, 3.
    std::int64_t base = 0;
    Shape strides(in.rank());
    for (std::size_t d = 0; d < in.rank(); ++d) {
        base += start[d] * st[d];
        strides[d] = step[d] * st[d];
    }
    copyStridedView(pool, in.words(), base, out.shape, strides, out.words());
}

// Resolves zeros first and the single -1 last, because the inferred size depends on the other
// entries. With x of [2, 3, 4] and shape [0, -1], opset 17 copies the 3 and gives [3, 8]; an
// earlier opset copies the 2 and gives [2, 12].
void kReshape(OpContext& c) {
    const Tensor& x = c.in("x");
    auto spec = c.intsArg("shape");
    if (!spec) c.fail("missing argument 'shape'");
    Shape shape = *spec;
    std::size_t r = x.rank();
    int inferred = -1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) {
            if (c.opset() >= 17) {
                // Zeros copy the input dimension aligned from the right.
                std::int64_t j = static_cast<std::int64_t>(r) - static_cast<std::int64_t>(shape.size()) +
                                 static_cast<std::int64_t>(i);
                // j is negative when the new shape is longer than x's and this entry lies left of
                // x's first dimension; it then becomes 1.
                shape[i] = j >= 0 ? x.shape[static_cast<std::size_t>(j)] : 1;
            } else {
                if (i >= r) c.fail("a 0 in shape has no input dimension to copy");
                shape[i] = x.shape[i];
            }
        } else if (shape[i] == -1) {
            if (inferred >= 0) c.fail("more than one -1 in shape");
            inferred = static_cast<int>(i);
        } else if (shape[i] < 0) {
            c.fail("negative entry in shape");
        }
    }
    if (inferred >= 0) {
        std::int64_t known = 1;
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (static_cast<int>(i) != inferred && __builtin_mul_overflow(known, shape[i], &known))
                c.fail("shape too large");
        // The zero test comes first because it guards the modulo; a zero among the known sizes
        // also leaves -1 without a unique answer.
        if (known == 0 || x.count() % known != 0) c.fail("cannot infer -1 in shape for " + shapeText(x.shape));
        shape[static_cast<std::size_t>(inferred)] = x.count() / known;
    }
    // Also covers a shape without -1, whose count has not been compared yet.
    if (elementCount(shape) != x.count()) c.fail("cannot reshape " + shapeText(x.shape) + " to " + shapeText(shape));
    Tensor out = x;
    out.shape = shape;
    c.setOutput(0, std::move(out));
}

// reshape_like: the new shape is the concatenation of slices of reference
// tensors' shapes (ref_tensors[i].shape[begins[i]:ends[i]], or from
// begins[i] to the end where end_masks[i]).
void kReshapeLike(OpContext& c) {
    const Tensor& x = c.in("x");
    requireData(c, x);
    auto refs = c.list("ref_tensors");
    auto begins = c.intsArg("begins");
    auto ends = c.intsArg("ends");
    auto masks = c.intsArg("end_masks");
    if (!begins || !ends || !masks) c.fail("needs begins, ends and end_masks");
    if (begins->size() != refs.size() || ends->size() != refs.size() || masks->size() != refs.size())
        c.fail("begins, ends and end_masks need one entry per reference tensor");
    // For example, [2, 3, 4] sliced 0 to 2 and [5, 4] sliced from -1 with its end mask set give
    // [2, 3] followed by [4], so x must hold 24 elements.
    Shape shape;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const Shape& ref = refs[i]->shape;
        std::int64_t r = static_cast<std::int64_t>(ref.size());
        std::int64_t b = (*begins)[i] < 0 ? (*begins)[i] + r : (*begins)[i];
        std::int64_t e = (*masks)[i] ? r : ((*ends)[i] < 0 ? (*ends)[i] + r : (*ends)[i]);
        // Bounds are not clamped here, unlike in sliceByIndexDims; one outside the reference's
        // rank would make the iterators below invalid. A negative e fails through b > e.
        if (b < 0 || e > r || b > e) c.fail("slice of reference tensor " + std::to_string(i) + " is out of range");
        shape.insert(shape.end(), ref.begin() + b, ref.begin() + e);
    }
    if (elementCount(shape) != x.count())
        c.fail("shape " + shapeText(shape) + " does not hold the " + std::to_string(x.count()) + " elements of x");
    Tensor out = x;
    out.shape = std::move(shape);
    c.setOutput(0, std::move(out));
}

void kTranspose(OpContext& c) {
    const Tensor& x = c.in("x");
    requireData(c, x);
    auto perm = c.intsArg("perm");
    if (!perm) c.fail("missing argument 'perm'");
    // Negative entries are rewritten in place, so permute gets axes counted from the front.
    for (auto& p : *perm) p = normalizeAxis(c, p, static_cast<std::int64_t>(x.rank()));
    c.setOutput(0, permute(x, *perm, c.pool()));
}

// Axes index the result, not the input, so they are normalized against the output rank: x of [3,
// 4] with axes [0, -1] gets ones at 0 and 3 and becomes [1, 3, 4, 1].
void kExpandDims(OpContext& c) {
    const Tensor& x = c.in("x");
    auto axes = c.intsArg("axes");
    if (!axes) c.fail("missing argument 'axes'");
    std::int64_t outRank = static_cast<std::int64_t>(x.rank() + axes->size());
    std::vector<std::int64_t> norm;
    for (auto a : *axes) norm.push_back(normalizeAxis(c, a, outRank));
    // Sorting serves both the duplicate test and the binary search. A repeated axis would insert
    // one 1 too few and push src past the end of x.shape.
    std::sort(norm.begin(), norm.end());
    if (std::adjacent_find(norm.begin(), norm.end()) != norm.end()) c.fail("repeated axis");
    Shape shape;
    std::size_t src = 0;
    for (std::int64_t d = 0; d < outRank; ++d) {
        if (std::binary_search(norm.begin(), norm.end(), d))
            shape.push_back(1);
        else
            shape.push_back(x.shape[src++]);
    }
    Tensor out = x;
    out.shape = shape;
    c.setOutput(0, std::move(out));
}

// Drops the listed dimensions of size 1, or all of size 1 when no axes are given. [1, 3, 1]
// becomes [3, 1] for axes [0] and [3] without axes; the element count stays the same.
void kSqueeze(OpContext& c) {
    const Tensor& x = c.in("x");
    Shape shape;
    if (auto axes = c.intsArg("axes")) {
        std::vector<std::int64_t> norm;
        for (auto a : *axes) norm.push_back(normalizeAxis(c, a, static_cast<std::int64_t>(x.rank())));
        for (std::size_t d = 0; d < x.rank(); ++d) {
            bool listed = std::find(norm.begin(), norm.end(), static_cast<std::int64_t>(d)) != norm.end();
            if (!(listed && x.shape[d] == 1)) shape.push_back(x.shape[d]);  // non-1 listed dims stay
        }
    } else {
        for (auto d : x.shape)
            if (d != 1) shape.push_back(d);
    }
    Tensor out = x;
    out.shape = shape;
    c.setOutput(0, std::move(out));
}

// Multiplies the dimensions before axis into the first size and the rest into the second. x of [2,
// 3, 4] gives [2, 12] for axis 1 and [6, 4] for axis -1; axis may equal the rank, which gives [24,
// 1].
void kFlatten2d(OpContext& c) {
    const Tensor& x = c.in("x");
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    std::int64_t axis = c.intArg("axis", 1);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis > rank) c.fail("axis out of range");
    std::int64_t a = 1;
    for (std::int64_t d = 0; d < axis; ++d) a *= x.shape[static_cast<std::size_t>(d)];
    Tensor out = x;
    out.shape = {a, a == 0 ? 0 : x.count() / a};
    // With a zero in front, the total count says nothing of the trailing size, so that is
    // multiplied out separately: [0, 3] at axis 1 stays [0, 3].
    if (a == 0) out.shape[1] = elementCount(Shape(x.shape.begin() + axis, x.shape.end()));
    c.setOutput(0, std::move(out));
}

// Joins the values along an existing axis, in list order or, with interleave, taking one index
// from each in turn. The first value fixes the rank and the sizes off the axis.
void kConcat(OpContext& c) {
    auto values = c.list("values");
    if (values.empty()) c.fail("needs at least one value");
    const Tensor& first = *values[0];
    std::int64_t rank = static_cast<std::int64_t>(first.rank());
    if (rank == 0) c.fail("cannot concatenate scalars");
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", 0), rank);
    bool interleave = c.boolArg("interleave", false);
    Shape shape = first.shape;
    std::int64_t total = 0;
    bool anyFloat = false;
    for (auto* v : values) {
        requireData(c, *v);
        if (v->rank() != first.rank()) c.fail("values differ in rank");
        for (std::int64_t d = 0; d < rank; ++d)
            if (d != axis && v->shape[static_cast<std::size_t>(d)] != first.shape[static_cast<std::size_t>(d)])
                c.fail("values differ in shape: " + shapeText(first.shape) + " and " + shapeText(v->shape));
        if (interleave && v->shape != first.shape) c.fail("interleaved values must have equal shapes");
        total += v->shape[static_cast<std::size_t>(axis)];
        anyFloat = anyFloat || v->floatStorage();
    }
    shape[static_cast<std::size_t>(axis)] = total;
    DType dtype = c.outputDType(0);
    Tensor out = Tensor::make(dtype, shape);
    // For values of [2, 3] and [2, 5] on axis 1, outer is 2, inner is 1 and total is 8, so row 1
    // of the second value lands at word 8 + 3 = 11.
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= shape[static_cast<std::size_t>(d)];
    std::int64_t N = static_cast<std::int64_t>(values.size());
    std::vector<Tensor> parts;
    // Words are copied as they stand unless one side is float and the other is not; then
    // convertTensor is needed. parts keeps the tensors alive until the parallel copy is done.
    for (const Tensor* v : values) parts.push_back(isFloat(v->dtype) == isFloat(dtype) ? *v : convertTensor(*v, dtype));
    // Each outer row of the result is whole once every value's share of it is copied.
    const auto copyRows = [&](std::int64_t o0, std::int64_t o1) {
        // Each range counts offset from zero because it walks all the values for its own rows.
        // Ranges write disjoint rows of out, so they need no lock.
        std::int64_t offset = 0;
        for (std::int64_t vi = 0; vi < N; ++vi) {
            const Tensor& v = parts[static_cast<std::size_t>(vi)];
            std::int64_t len = v.shape[static_cast<std::size_t>(axis)];
            for (std::int64_t o = o0; o < o1; ++o) {
                if (!interleave) {
                    std::memcpy(out.words() + (o * total + offset) * inner, v.words() + o * len * inner,
                                static_cast<std::size_t>(len * inner) * 4);
                } else {
                    // Index j of value vi goes to j * N + vi: with two values of length 3, index 2
                    // of the second goes to 5, the last place. Equal lengths make total N * len,
                    // so offset is not needed.
                    for (std::int64_t j = 0; j < len; ++j)
                        std::memcpy(out.words() + (o * total + j * N + vi) * inner, v.words() + (o * len + j) * inner,
                                    static_cast<std::size_t>(inner) * 4);
                }
            }
            offset += len;
        }
    };
    // The cost is per outer row. For axis 0 outer is 1, so the copy is a single range.
    parallelRanges(c.pool(), outer, static_cast<double>(total * inner) * cost::copy, copyRows, kMemoryBoundMinimumWork);
    c.setOutput(0, std::move(out));
}

// Cuts x along one axis into one result per size, taken from split_sizes or from equal division. A
// size may be zero, but together they must add up to the dimension.
void kSplit(OpContext& c) {
    const Tensor& x = c.in("x");
    requireData(c, x);
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", 0), rank);
    std::int64_t dim = x.shape[static_cast<std::size_t>(axis)];
    std::vector<std::int64_t> sizes;
    if (auto s = c.intsArg("split_sizes")) {
        sizes = *s;
        std::int64_t sum = 0;
        for (auto v : sizes) {
            if (v < 0) c.fail("negative split size");
            sum += v;
        }
        if (sum != dim) c.fail("split sizes do not add up to the dimension");
    } else {
        // Without num_splits the number of results decides: a dimension of 6 with three results
        // gives sizes of 2. Testing n <= 0 first keeps the modulo from dividing by zero.
        std::int64_t n = c.intArg("num_splits", static_cast<std::int64_t>(c.outputCount()));
        if (n <= 0 || dim % n != 0) c.fail("num_splits must divide the dimension");
        sizes.assign(static_cast<std::size_t>(n), dim / n);
    }
    if (sizes.size() != c.outputCount()) c.fail("number of results does not match the split");
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    // The results are all allocated before the copy starts, so outs does not grow while workers
    // write through it.
    std::vector<Tensor> outs;
    for (std::int64_t size : sizes) {
        Shape shape = x.shape;
        shape[static_cast<std::size_t>(axis)] = size;
        outs.push_back(Tensor::make(x.dtype, shape));
    }
    // Each outer row of the input is handed out to every result in one range.
    const auto copyRows = [&](std::int64_t o0, std::int64_t o1) {
        // offset is the current result's first index along the axis in x: sizes 1, 2 and 3 read
        // from 0, 1 and 3.
        std::int64_t offset = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            for (std::int64_t o = o0; o < o1; ++o)
                std::memcpy(outs[i].words() + o * sizes[i] * inner, x.words() + (o * dim + offset) * inner,
                            static_cast<std::size_t>(sizes[i] * inner) * 4);
            offset += sizes[i];
        }
    };
    parallelRanges(c.pool(), outer, static_cast<double>(dim * inner) * cost::copy, copyRows, kMemoryBoundMinimumWork);
    for (std::size_t i = 0; i < outs.size(); ++i) c.setOutput(i, std::move(outs[i]));
}

void kStack(OpContext& c) {
    auto values = c.list("values");
    if (values.empty()) c.fail("needs at least one value");
    const Tensor& first = *values[0];
    // The axis is new and counts in the result's rank, so -1 puts it last and scalars can be
    // stacked too.
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", 0), static_cast<std::int64_t>(first.rank()) + 1);
    for (auto* v : values) {
        requireData(c, *v);
        if (v->shape != first.shape) c.fail("stacked values must have equal shapes");
    }
    Shape shape = first.shape;
    shape.insert(shape.begin() + axis, static_cast<std::int64_t>(values.size()));
    Tensor out = Tensor::make(c.outputDType(0), shape);
    // outer and inner come from the values' shape, without the new axis. Two values of [3] with
    // axis -1 give [3, 2], outer 3 and inner 1, so element o of the second goes to o * 2 + 1.
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= first.shape[static_cast<std::size_t>(d)];
    for (std::size_t d = static_cast<std::size_t>(axis); d < first.rank(); ++d) inner *= first.shape[d];
    std::int64_t N = static_cast<std::int64_t>(values.size());
    for (std::int64_t vi = 0; vi < N; ++vi) {
        Tensor v = isFloat(values[static_cast<std::size_t>(vi)]->dtype) == isFloat(out.dtype)
                       ? *values[static_cast<std::size_t>(vi)]
                       : convertTensor(*values[static_cast<std::size_t>(vi)], out.dtype);
        for (std::int64_t o = 0; o < outer; ++o)
            std::memcpy(out.words() + (o * N + vi) * inner, v.words() + o * inner, static_cast<std::size_t>(inner) * 4);
    }
    c.setOutput(0, std::move(out));
}

// Walks the output in row-major order and wraps each output index into the input's size: x of [2]
// with reps 3 reads 0, 1, 0, 1, 0, 1.
void kTile(OpContext& c) {
    const Tensor& x = c.in("x");
    requireData(c, x);
    auto reps = c.intsArg("reps");
    if (!reps || reps->size() != x.rank()) c.fail("reps must have one entry per dimension");
    Shape shape = x.shape;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if ((*reps)[d] < 0) c.fail("negative reps");
        if (__builtin_mul_overflow(shape[d], (*reps)[d], &shape[d])) c.fail("result too large");
    }
    Tensor out = Tensor::make(x.dtype, shape);
    std::int64_t n = out.count();
    Shape inStrides = contiguousStrides(x.shape);
    const Word* src = x.words();
    Word* dst = out.words();
    Shape idx(shape.size(), 0);
    // A zero in the input's shape or in reps makes n zero, so the modulo is not reached with a
    // zero size. A scalar has n = 1 and no dimensions, which copies word 0.
    for (std::int64_t o = 0; o < n; ++o) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < shape.size(); ++d) off += (idx[d] % x.shape[d]) * inStrides[d];
        dst[o] = src[off];
        // Advances idx like an odometer: the last dimension moves first, and one that reaches its
        // size returns to 0 and carries to the left.
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
    c.setOutput(0, std::move(out));
}

// Works on floats: an input without float storage is converted to F32, and the result keeps that
// type.
void kPad(OpContext& c) {
    const Tensor& x0 = c.in("x");
    requireData(c, x0);
    Tensor x = x0.floatStorage() ? x0 : convertTensor(x0, DType::F32);
    auto pad = c.intsArg("pad");
    if (!pad || pad->size() % 2 != 0 || pad->size() / 2 > x.rank())
        c.fail("pad must hold before/after pairs for at most every dimension");
    std::string mode = c.stringArg("mode", "constant");
    float value = static_cast<float>(c.floatArg("constant_val", 0.0));
    // The pairs cover the trailing dimensions in order, so on rank 3 a pad of four values applies
    // to dimensions 1 and 2. Dimensions before first keep their size.
    std::size_t r = x.rank(), first = r - pad->size() / 2;
    Shape before(r, 0), shape = x.shape;
    for (std::size_t d = first; d < r; ++d) {
        std::int64_t b = (*pad)[2 * (d - first)], a = (*pad)[2 * (d - first) + 1];
        if (b < 0 || a < 0) c.fail("negative padding");
        // Reflection does not repeat the edge element, so D values offer D - 1 to mirror. A larger
        // pad would need a second bounce, which the index formula below does not do.
        if (mode == "reflect" && (b > x.shape[d] - 1 || a > x.shape[d] - 1))
            c.fail("reflect padding must be smaller than the dimension");
        if (mode == "replicate" && x.shape[d] == 0 && (a > 0 || b > 0)) c.fail("cannot replicate an empty dimension");
        before[d] = b;
        shape[d] += a + b;
    }
    if (mode != "constant" && mode != "reflect" && mode != "replicate") c.fail("unknown mode '" + mode + "'");
    Tensor out = Tensor::make(x.dtype, shape);
    Shape inStrides = contiguousStrides(x.shape);
    std::int64_t n = out.count();
    Shape idx(r, 0);
    for (std::int64_t o = 0; o < n; ++o) {
        std::int64_t off = 0;
        bool inside = true;
        for (std::size_t d = 0; d < r; ++d) {
            std::int64_t i = idx[d] - before[d], D = x.shape[d];
            if (i < 0 || i >= D) {
                // One coordinate outside settles the element in constant mode, so off is left
                // unfinished and is not read.
                if (mode == "constant") {
                    inside = false;
                    break;
                }
                // With D = 4, reflect maps index -2 to 2 and index 5 to 2 * 3 - 5 = 1, where
                // replicate picks 0 and 3.
                if (mode == "reflect")
                    i = i < 0 ? -i : 2 * (D - 1) - i;
                else
                    i = i < 0 ? 0 : D - 1;
            }
            off += i * inStrides[d];
        }
        out.f()[o] = inside ? x.f()[off] : value;
        for (std::size_t d = r; d-- > 0;) {
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
    c.setOutput(0, std::move(out));
}

// Gathers the window described by dims into a new tensor, for the slice kernels and for reverse.
// The dims must already lie within x, since no bounds are checked here.
void applySlice(OpContext& c, const Tensor& x, const std::vector<SliceDim>& dims) {
    Shape start, step, full, shape;
    for (auto& d : dims) {
        start.push_back(d.start);
        step.push_back(d.step);
        full.push_back(d.count);
        if (!d.squeeze) shape.push_back(d.count);
    }
    // Squeezed dimensions are still present at this point, because the strided copy pairs each
    // count in out.shape with a stride of x.
    Tensor out = Tensor::make(x.dtype, full);
    if (x.stateIndex >= 0) {
        const MultiArray& state = c.stateArray(x);
        // State is read row by row into out's float storage, where at is the row's first index in
        // the packed result.
        forEachSliceRow(dims, state.strides(),
                        [&](std::int64_t offset, std::int64_t s, std::int64_t n, std::int64_t at) {
                            state.readFloatsAt(offset, s, n, out.f() + at);
                        });
    } else {
        stridedCopy(c.pool(), x, start, step, out);
    }
    // Squeezed dimensions have count 1, so dropping them leaves the element count unchanged.
    out.shape = shape;
    c.setOutput(0, std::move(out));
}

void kSliceByIndex(OpContext& c) {
    const Tensor& x = c.inOrState("x");
    applySlice(c, x, sliceByIndexDims(c, x.shape));
}

void kSliceBySize(OpContext& c) {
    const Tensor& x = c.inOrState("x");
    auto begin = c.intsArg("begin");
    auto size = c.intsArg("size");
    std::size_t r = x.rank();
    if (!begin || !size || begin->size() != r || size->size() != r)
        c.fail("begin and size need one entry per dimension");
    std::vector<SliceDim> dims(r);
    for (std::size_t d = 0; d < r; ++d) {
        std::int64_t D = x.shape[d], b = (*begin)[d], s = (*size)[d];
        if (b < 0) b += D;
        if (s == -1) s = D - b;
        // Sizes are not clamped: for a dimension of 5, begin -2 and size -1 become 3 and 2, while
        // size 3 fails. begin may equal D with size 0. Comparing s with D - b avoids the overflow
        // that b + s could cause.
        if (b < 0 || s < 0 || b > D || s > D - b)
            c.fail("slice [" + std::to_string((*begin)[d]) + ", size " + std::to_string((*size)[d]) +
                   "] out of range for dimension " + std::to_string(D));
        dims[d].start = b;
        dims[d].count = s;
    }
    applySlice(c, x, dims);
}

// Returns a copy of x with the selected elements replaced. On x of [5], begin 1, end 5 and stride
// 2 overwrite indices 1 and 3.
void kSliceUpdate(OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& u0 = c.in("update");
    requireData(c, x);
    auto dims = sliceByIndexDims(c, x.shape);
    const Shape expect = sliceShape(dims);
    if (u0.shape != expect)
        c.fail("update shape " + shapeText(u0.shape) + " does not match the slice " + shapeText(expect));
    Tensor u = isFloat(u0.dtype) == isFloat(x.dtype) ? u0 : convertTensor(u0, x.dtype);
    Tensor out = Tensor::make(x.dtype, x.shape);
    std::memcpy(out.words(), x.words(), static_cast<std::size_t>(x.count()) * 4);
    std::size_t r = x.rank();
    Shape st = contiguousStrides(x.shape);
    std::int64_t n = u.count();
    // idx covers the squeezed dimensions too; their count of 1 holds it at 0, so the walk still
    // matches the update's packed words.
    Shape idx(r, 0);
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < r; ++d) off += (dims[d].start + idx[d] * dims[d].step) * st[d];
        out.words()[off] = u.words()[k];
        for (std::size_t d = r; d-- > 0;) {
            if (++idx[d] < dims[d].count) break;
            idx[d] = 0;
        }
    }
    c.setOutput(0, std::move(out));
}

// Expressed as a slice: a reversed dimension of size 4 starts at 3, steps by -1 and keeps count 4.
// The others keep start 0 and step 1.
void kReverse(OpContext& c) {
    const Tensor& x = c.in("x");
    requireData(c, x);
    std::size_t r = x.rank();
    std::vector<SliceDim> dims(r);
    for (std::size_t d = 0; d < r; ++d) dims[d].count = x.shape[d];
    std::vector<std::int64_t> axes;
    if (auto a = c.intsArg("axes"))
        axes = *a;
    else
        for (std::size_t d = 0; d < r; ++d) axes.push_back(static_cast<std::int64_t>(d));
    for (auto a : axes) {
        std::size_t d = static_cast<std::size_t>(normalizeAxis(c, a, static_cast<std::int64_t>(r)));
        // An empty dimension starts at 0, not -1, which would make the base offset negative. The
        // step is set rather than negated, so a repeated axis still reverses once.
        dims[d].start = x.shape[d] > 0 ? x.shape[d] - 1 : 0;
        dims[d].step = -1;
    }
    applySlice(c, x, dims);
}

// Needs no data, so there is no requireData check; a scalar gives an empty tensor of shape [0].
void kShape(OpContext& c) {
    const Tensor& x = c.in("x");
    Tensor out = Tensor::make(DType::I32, {static_cast<std::int64_t>(x.rank())});
    for (std::size_t d = 0; d < x.rank(); ++d) out.i()[d] = static_cast<std::int32_t>(x.shape[d]);
    c.setOutput(0, std::move(out));
}

// The storage of the output from makeOutput decides how value is written: cast to float, or passed
// through saturatingInt32.
void fillWith(OpContext& c, const Shape& shape) {
    for (auto d : shape)
        if (d < 0) c.fail("negative dimension " + shapeText(shape));
    Tensor out = c.makeOutput(0, shape);
    double v = c.floatArg("value", 0.0);
    std::int64_t n = out.count();
    if (out.floatStorage())
        std::fill(out.f(), out.f() + n, static_cast<float>(v));
    else
        std::fill(out.i(), out.i() + n, saturatingInt32(v));
    c.setOutput(0, std::move(out));
}

void kFill(OpContext& c) {
    auto shape = c.intsArg("shape");
    if (!shape) c.fail("missing argument 'shape'");
    fillWith(c, *shape);
}

void kFillLike(OpContext& c) { fillWith(c, c.in("ref_tensor").shape); }

// Rounds the step count up so that end is excluded: 0 to 5 by 2 gives ceil(2.5) = 3 values, 0, 2
// and 4. A negative step counts down; a step leading away from end gives an empty tensor.
void kRange1d(OpContext& c) {
    double start = c.floatArg("start", 0), end = c.floatArg("end", 0), step = c.floatArg("step", 1);
    if (step == 0 || !std::isfinite(start) || !std::isfinite(end) || !std::isfinite(step)) c.fail("invalid range");
    double len = std::ceil((end - start) / step);
    // Tested while len is still a double, since casting a value beyond the int64 range, or
    // infinity, is undefined.
    if (len > double(std::int64_t(1) << 32)) c.fail("range too long");
    std::int64_t n = len > 0 ? static_cast<std::int64_t>(len) : 0;
    Tensor out = c.makeOutput(0, {n});
    for (std::int64_t i = 0; i < n; ++i) {
        // Computed from i rather than by repeated addition, so rounding errors do not build up.
        double v = start + static_cast<double>(i) * step;
        if (out.floatStorage())
            out.f()[i] = static_cast<float>(v);
        else
            out.i()[i] = saturatingInt32(v);
    }
    c.setOutput(0, std::move(out));
}

// Treats x as a batch of M by N matrices and zeroes what lies too far from the main diagonal. A
// negative limit keeps that whole side, so lower 0 with upper -1 keeps the upper triangle.
void kBandPart(OpContext& c) {
    const Tensor& x = c.in("x");
    requireData(c, x);
    if (x.rank() < 2) c.fail("needs rank >= 2");
    std::int64_t lower = c.intArg("lower", -1), upper = c.intArg("upper", -1);
    std::int64_t M = x.shape[x.rank() - 2], N = x.shape[x.rank() - 1];
    Tensor out = Tensor::make(x.dtype, x.shape);
    // Avoids dividing by zero when a matrix side is empty; there is then nothing to copy.
    std::int64_t batches = M * N == 0 ? 0 : x.count() / (M * N);
    for (std::int64_t b = 0; b < batches; ++b)
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t n = 0; n < N; ++n) {
                std::int64_t k = (b * M + m) * N + n;
                // m - n is the distance below the diagonal and n - m the distance above: at m = 2,
                // n = 0 it is 2, so lower 1 drops the element.
                bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
                out.words()[k] = keep ? x.words()[k] : 0;  // 0 bits are 0.0f and int 0
            }
    c.setOutput(0, std::move(out));
}

}  // namespace

// The kernels have internal linkage, so the rest of the program reaches them through these
// entries. They are appended to whatever t already holds.
void addShapeKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {
                          {"reshape", kReshape},
                          {"transpose", kTranspose},
                          {"expand_dims", kExpandDims},
                          {"squeeze", kSqueeze},
                          {"flatten2d", kFlatten2d},
                          {"concat", kConcat},
                          {"split", kSplit},
                          {"stack", kStack},
                          {"tile", kTile},
                          {"pad", kPad},
                          {"slice_by_index", kSliceByIndex},
                          {"slice_by_size", kSliceBySize},
                          {"slice_update", kSliceUpdate},
                          {"reshape_like", kReshapeLike},
                          {"reverse", kReverse},
                          {"shape", kShape},
                          {"fill", kFill},
                          {"fill_like", kFillLike},
                          {"range_1d", kRange1d},
                          {"band_part", kBandPart},
                      });
}

}  // namespace mlrt
