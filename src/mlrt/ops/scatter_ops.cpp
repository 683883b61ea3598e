// scatter, scatter_along_axis, scatter_nd (default mode "add") and one_hot.
// Indices outside the data are errors, never writes outside the tensor.

#include <cmath>
#include <cstring>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// Combines one element according to mode, in float or int storage.
struct Combiner {
    // Has to be one of the seven names combiner() accepts, since apply() treats anything it
    // doesn't recognise as "min".
    std::string mode;
    // old is the element already in the output and u the update, an order that matters for sub and
    // div. The arithmetic is in double, which holds every float and int32 exactly, so narrowing is
    // left to storeElement.
    double apply(double old, double u) const {
        if (mode == "update") return u;
        if (mode == "add") return old + u;
        if (mode == "sub") return old - u;
        if (mode == "mul") return old * u;
        if (mode == "div") return old / u;
        if (mode == "max") return std::max(old, u);
        return std::min(old, u);
    }
};

// Checks the name once, before any element is touched; apply() has no error path of its own.
Combiner combiner(OpContext& c) {
    std::string m = c.stringArg("mode", "add");
    if (m != "update" && m != "add" && m != "sub" && m != "mul" && m != "div" && m != "max" && m != "min")
        c.fail("unknown mode '" + m + "'");
    return {m};
}

// Integers go through saturatingInt32 because a plain cast of a double outside the int32 range is
// undefined in C++.
void storeElement(Tensor& t, std::int64_t k, double v) {
    if (t.floatStorage())
        t.f()[k] = static_cast<float>(v);
    else
        t.i()[k] = saturatingInt32(v);
}

// Gives the scatter kernels an output they can update in place while the input stays as it was.
// The byte count relies on float and int32 elements both taking 4 bytes.
Tensor copyOf(const Tensor& data) {
    Tensor out = Tensor::make(data.dtype, data.shape);
    std::memcpy(out.storage.get(), data.storage.get(), static_cast<std::size_t>(data.count()) * 4);
    return out;
}

// Slice j of updates along the axis is combined into slice indices[j] of the data. For data of
// shape [2, 3], axis 1 and indices 2, 0, the update at row 1, j = 0 is element 2 and lands on
// element 5.
void kScatter(OpContext& c) {
    const Tensor& data = c.in("data");
    const Tensor& idx = c.in("indices");
    const Tensor& upd = c.in("updates");
    std::int64_t rank = static_cast<std::int64_t>(data.rank());
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", 0), rank);
    Combiner comb = combiner(c);
    if (idx.rank() != 1) c.fail("indices must be 1-D");
    Shape expect = data.shape;
    expect[static_cast<std::size_t>(axis)] = idx.count();
    if (upd.shape != expect) c.fail("updates have the wrong shape");
    std::int64_t outer = 1, inner = 1, dim = data.shape[static_cast<std::size_t>(axis)], n = idx.count();
    for (std::int64_t d = 0; d < axis; ++d) outer *= data.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= data.shape[static_cast<std::size_t>(d)];
    Tensor out = copyOf(data);
    for (std::int64_t j = 0; j < n; ++j) {
        std::int64_t i = checkedIndex(c, idx.intAt(j), dim);
        for (std::int64_t o = 0; o < outer; ++o)
            for (std::int64_t b = 0; b < inner; ++b) {
                std::int64_t k = (o * dim + i) * inner + b;
                // Reads the old value from out, not data, so repeated indices build on each other.
                // With data 10, 20, 30, indices 2, 2 and updates 1, 4, "add" ends with 35 in the
                // last place and "update" with 4.
                storeElement(out, k, comb.apply(out.at(k), upd.at((o * n + j) * inner + b)));
            }
    }
    c.setOutput(0, std::move(out));
}

// Each update has its own index, which replaces its coordinate on the axis; the other coordinates
// carry over from its place in updates.
void kScatterAlongAxis(OpContext& c) {
    const Tensor& data = c.in("data");
    const Tensor& idx = c.in("indices");
    const Tensor& upd = c.in("updates");
    std::int64_t rank = static_cast<std::int64_t>(data.rank());
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", 0), rank);
    Combiner comb = combiner(c);
    if (idx.shape != upd.shape || idx.rank() != data.rank())
        c.fail("indices and updates must share a shape of the data's rank");
    // Coordinates off the axis are used on the data unchecked, so these extents must fit. Along
    // the axis indices may be longer than the data, because there checkedIndex tests each value.
    for (std::int64_t d = 0; d < rank; ++d)
        if (d != axis && idx.shape[static_cast<std::size_t>(d)] > data.shape[static_cast<std::size_t>(d)])
            c.fail("indices larger than the data");
    Tensor out = copyOf(data);
    Shape ds = contiguousStrides(data.shape);
    Shape is = contiguousStrides(idx.shape);
    for (std::int64_t k = 0; k < idx.count(); ++k) {
        // Turns the flat position k back into coordinates by dividing by the strides of idx. For
        // idx of shape [2, 3], k = 4 is (1, 1); with axis 0, index value 0 and data of shape [2,
        // 3], off becomes 0 * 3 + 1 * 1 = 1.
        std::int64_t rem = k, off = 0;
        for (std::int64_t d = 0; d < rank; ++d) {
            std::int64_t p = rem / is[static_cast<std::size_t>(d)];
            rem %= is[static_cast<std::size_t>(d)];
            if (d == axis) p = checkedIndex(c, idx.intAt(k), data.shape[static_cast<std::size_t>(d)]);
            off += p * ds[static_cast<std::size_t>(d)];
        }
        storeElement(out, off, comb.apply(out.at(off), upd.at(k)));
    }
    c.setOutput(0, std::move(out));
}

// The last dimension of indices holds tuples of K leading coordinates, each naming a block of
// inner elements. For data of shape [4, 5], the tuple (2, 3) names the single element 13, while
// with K = 1 the index 2 names the five elements from 10.
void kScatterNd(OpContext& c) {
    const Tensor& data = c.in("data");
    const Tensor& idx = c.in("indices");
    const Tensor& upd = c.in("updates");
    Combiner comb = combiner(c);
    if (idx.rank() < 1) c.fail("indices need rank >= 1");
    std::int64_t K = idx.shape.back();
    if (K > static_cast<std::int64_t>(data.rank())) c.fail("index depth exceeds the data rank");
    // With K = 0 indices has no elements, so max only keeps the division defined and n is 0.
    std::int64_t n = idx.count() / std::max<std::int64_t>(K, 1);
    std::int64_t inner = 1;
    for (std::size_t d = static_cast<std::size_t>(K); d < data.rank(); ++d) inner *= data.shape[d];
    // Only the element count is compared, so updates of another shape but the same size are
    // accepted and read in flat order.
    if (upd.count() != n * inner) c.fail("updates have the wrong size");
    Shape ds = contiguousStrides(data.shape);
    Tensor out = copyOf(data);
    for (std::int64_t j = 0; j < n; ++j) {
        std::int64_t off = 0;
        for (std::int64_t q = 0; q < K; ++q)
            off += checkedIndex(c, idx.intAt(j * K + q), data.shape[static_cast<std::size_t>(q)]) *
                   ds[static_cast<std::size_t>(q)];
        for (std::int64_t b = 0; b < inner; ++b)
            storeElement(out, off + b, comb.apply(out.at(off + b), upd.at(j * inner + b)));
    }
    c.setOutput(0, std::move(out));
}

// Inserts a new axis of length size and writes on where the position along it equals the index.
// Indices 2, 0 with size 3 give 0, 0, 1 and 1, 0, 0. An index outside 0 to size - 1 matches no
// position, so its vector is all off rather than an error.
void kOneHot(OpContext& c) {
    const Tensor& idx = c.in("indices");
    std::int64_t size = c.intArg("one_hot_vector_size", -1);
    if (size < 0 || size > (std::int64_t(1) << 24)) c.fail("invalid one_hot_vector_size");
    // The axis is counted in the output, which has one dimension more than indices; the default -1
    // puts the new one last.
    std::int64_t rank = static_cast<std::int64_t>(idx.rank()) + 1;
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", -1), rank);
    double on = c.floatArg("on_value", 1), off = c.floatArg("off_value", 0);
    Shape shape = idx.shape;
    shape.insert(shape.begin() + axis, size);
    Tensor out = c.makeOutput(0, shape);
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= idx.shape[static_cast<std::size_t>(d)];
    // Starts at axis itself, not after it, since the dimensions of indices from there on move
    // behind the inserted one.
    for (std::size_t d = static_cast<std::size_t>(axis); d < idx.rank(); ++d) inner *= idx.shape[d];
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t s = 0; s < size; ++s)
            for (std::int64_t b = 0; b < inner; ++b)
                storeElement(out, (o * size + s) * inner + b, idx.intAt(o * inner + b) == s ? on : off);
    c.setOutput(0, std::move(out));
}

}  // namespace

// One entry per op covers all modes, because the mode is read from the arguments at each call.
void addScatterKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {{"scatter", kScatter},
                       {"scatter_along_axis", kScatterAlongAxis},
                       {"scatter_nd", kScatterNd},
                       {"one_hot", kOneHot}});
}

}  // namespace mlrt
