// Compressed weights, decoded once when a model loads: affine dequantisation,
// fp16 casts, lookup-table palettes (packed iOS16 form and grouped/vector
// iOS18 form), blockwise shift/scale, sparse masks, and the sparse forms
// of palettes and shift/scale whose results feed a sparse mask.

#include <cmath>

#include "mlrt/format/blob_decode.h"
#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// Computes scale * (q - zero_point) for each element. Scale and zero point are each either one
// value for the whole tensor or one per slice of `axis`, independently of each other.
void kAffineDequantize(OpContext& c) {
    const Tensor& q = c.in("quantized_data");
    auto scale = c.in("scale").toFloats();
    auto zp = c.in("zero_point").toFloats();
    std::int64_t rank = static_cast<std::int64_t>(q.rank());
    // A scalar has no axis to normalise, so it is treated as a single slice, which makes dim 1 and
    // the slice index 0.
    std::int64_t axis = rank == 0 ? 0 : normalizeAxis(c, c.intArg("axis", 0), rank);
    std::int64_t dim = rank == 0 ? 1 : q.shape[static_cast<std::size_t>(axis)];
    auto check = [&](const std::vector<float>& v, const char* name) {
        if (v.size() != 1 && static_cast<std::int64_t>(v.size()) != dim)
            c.fail(std::string("'") + name + "' must be a scalar or hold one value per slice of the axis");
    };
    check(scale, "scale");
    check(zp, "zero_point");
    // Elements passed before the coordinate on `axis` moves by one. For shape {2, 3, 4} and axis 1
    // inner is 4, so element 17 has slice (17 / 4) % 3 = 1.
    std::int64_t inner = 1;
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= q.shape[static_cast<std::size_t>(d)];
    Tensor out = c.makeOutput(0, q.shape);
    if (!out.floatStorage()) c.fail("result must be a float type");
    std::int64_t n = q.count();
    // With a zero dimension n is 0, so the divisions by inner and dim are not reached.
    for (std::int64_t k = 0; k < n; ++k) {
        std::size_t a = static_cast<std::size_t>((k / inner) % dim);
        float s = scale.size() == 1 ? scale[0] : scale[a];
        float z = zp.size() == 1 ? zp[0] : zp[a];
        out.f()[k] = s * (static_cast<float>(q.at(k)) - z);
    }
    c.setOutput(0, std::move(out));
}

// The target type comes from the declared result, not from an argument.
void kConstexprCast(OpContext& c) { c.setOutput(0, convertTensor(c.in("source_val"), c.outputDType(0))); }

// Index of the block a dense position falls in, for per-dimension block sizes.
std::int64_t blockIndex(std::int64_t linear, const Shape& shape, const Shape& blocks, const Shape& groups) {
    // Peels coordinates off from the last dimension and numbers the blocks in row-major order.
    // With shape {4, 6}, blocks {2, 3} and groups {2, 2}, position 16 is coordinate (2, 4), block
    // (1, 1), and so index 1 + 1 * 2 = 3. Dimensions and block sizes must not be zero, since both
    // are divisors.
    std::int64_t g = 0, mul = 1;
    for (std::size_t d = shape.size(); d-- > 0;) {
        std::int64_t i = linear % shape[d];
        linear /= shape[d];
        g += (i / blocks[d]) * mul;
        mul *= groups[d];
    }
    return g;
}

// The presence of `shape` selects the form. With it, the indices are a packed byte stream and the
// output shape cannot be told from them; without it, there is one index per element and the output
// shape follows from the indices' shape and the vector size.
void kLutToDense(OpContext& c) {
    const Tensor& indices = c.in("indices");
    const Tensor& lut = c.in("lut");
    Tensor out;
    if (auto shape = c.intsArg("shape")) {
        // Packed form: one table, indices a byte vector of LSB-first nbits codes.
        std::int64_t entries = lut.count();
        // Finds the smallest width whose range covers the table: 64 entries give 6. The cap at 9
        // ends the search for oversized tables, which the check below then rejects, as it does a
        // table of one entry (width 0).
        int nbits = 0;
        while ((std::int64_t(1) << nbits) < entries && nbits < 9) ++nbits;
        if ((std::int64_t(1) << nbits) != entries ||
            (nbits != 1 && nbits != 2 && nbits != 4 && nbits != 6 && nbits != 8))
            c.fail("lookup table must have 2, 4, 16, 64 or 256 entries");
        std::int64_t n = elementCount(*shape);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(indices.count()));
        for (std::size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<std::uint8_t>(indices.intAt(static_cast<std::int64_t>(k)));
        // The needed bits are rounded up to whole bytes: 5 codes of 6 bits are 30 bits, or 4
        // bytes. This must hold before the loop, because unpackBits gets a bare pointer without a
        // length.
        if (bytes.size() < (static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(nbits) + 7) / 8)
            c.fail("packed indices are shorter than the output needs");
        out = c.makeOutput(0, *shape);
        for (std::int64_t k = 0; k < n; ++k) {
            // No range check is needed here: the table has exactly 2^nbits entries, so each nbits
            // code names one of them.
            std::uint32_t code = unpackBits(bytes.data(), k, nbits);
            if (out.floatStorage())
                out.f()[k] = static_cast<float>(lut.at(code));
            else
                out.i()[k] = static_cast<std::int32_t>(lut.intAt(code));
        }
        c.setOutput(0, std::move(out));
        return;
    }
    // Grouped form: lut [G0, ..., G(K-1), palettes, vector size].
    std::size_t K = indices.rank();
    if (lut.rank() != K + 2) c.fail("lookup table rank must be the indices' rank plus 2");
    // P is the number of palette entries per group and V the number of values each entry expands
    // to; V is 1 for plain scalar palettes.
    std::int64_t P = lut.shape[K], V = lut.shape[K + 1];
    Shape groups(lut.shape.begin(), lut.shape.begin() + static_cast<std::ptrdiff_t>(K)), blocks(K);
    for (std::size_t d = 0; d < K; ++d) {
        // The zero test comes first, as it guards the modulo and the division below.
        if (groups[d] <= 0 || indices.shape[d] % groups[d] != 0)
            c.fail("palette groups must divide the indices' shape");
        blocks[d] = indices.shape[d] / groups[d];
    }
    Shape shape = indices.shape;
    std::int64_t vectorAxis = 0;
    if (V > 1) {
        vectorAxis = normalizeAxis(c, c.intArg("vector_axis", 0), static_cast<std::int64_t>(K));
        // Each index yields V output elements along this one axis, so indices {2, 3} with V = 2
        // and axis 0 give an output of {4, 3}.
        shape[static_cast<std::size_t>(vectorAxis)] *= V;
    }
    out = c.makeOutput(0, shape);
    std::int64_t n = indices.count();
    Shape outStrides = contiguousStrides(shape);
    Shape inStrides = contiguousStrides(indices.shape);
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t code = indices.intAt(k);
        // Unlike packed codes, these indices can hold values outside the palette, which would read
        // another group's entries or run past the table.
        if (code < 0 || code >= P) c.fail("palette index out of range");
        std::int64_t table = blockIndex(k, indices.shape, blocks, groups);
        // Tables lie one after another, each P entries of V values. With P = 4 and V = 2, code 3
        // of table 1 starts at (1 * 4 + 3) * 2 = 14 and covers 14 and 15.
        std::int64_t base = (table * P + code) * V;
        // Position of this index in the output: its coordinates, the vector axis scaled by V.
        std::int64_t rem = k, outOff = 0;
        // Continuing the {2, 3} example, index 4 has coordinates (1, 1); the first is doubled, so
        // it starts at 2 * 3 + 1 = 7 in the {4, 3} output.
        for (std::size_t d = 0; d < K; ++d) {
            std::int64_t i = rem / inStrides[d];
            rem %= inStrides[d];
            outOff += (static_cast<std::int64_t>(d) == vectorAxis && V > 1 ? i * V : i) * outStrides[d];
        }
        // The values of one vector sit a whole stride of the vector axis apart, so they are
        // adjacent only if nothing larger than 1 follows that axis. In the example they go to 7
        // and 7 + 3 = 10.
        for (std::int64_t v = 0; v < V; ++v) {
            std::int64_t o = outOff + v * (V > 1 ? outStrides[static_cast<std::size_t>(vectorAxis)] : 0);
            if (out.floatStorage())
                out.f()[o] = static_cast<float>(lut.at(base + v));
            else
                out.i()[o] = static_cast<std::int32_t>(lut.intAt(base + v));
        }
    }
    c.setOutput(0, std::move(out));
}

// The block size along each dimension of a dense shape scaled blockwise by
// `scale` (and shifted by `offset`), whose shape must divide it. `what` names
// the dense operand in errors.
Shape shiftScaleBlocks(OpContext& c, const Shape& dense, const Tensor& scale, const Tensor* offset,
                       const std::string& what) {
    // Equal rank is needed before the loop below indexes both shapes by the same d.
    if (scale.rank() != dense.size()) c.fail("scale must have the rank of " + what);
    if (offset && offset->shape != scale.shape) c.fail("offset must have the shape of scale");
    Shape blocks(dense.size());
    for (std::size_t d = 0; d < dense.size(); ++d) {
        if (scale.shape[d] <= 0 || dense[d] % scale.shape[d] != 0)
            c.fail("scale shape must divide the shape of " + what);
        // A dense {8, 6} with scale {2, 1} has blocks of {4, 6}. A dense dimension of 0 passes the
        // check and gives a block size of 0, so callers must not divide by it on empty data.
        blocks[d] = dense[d] / scale.shape[d];
    }
    return blocks;
}

// Computes scale * (data - offset), one scale and offset per block, with a missing offset counting
// as 0.
void kBlockwiseShiftScale(OpContext& c) {
    const Tensor& data = c.in("data");
    const Tensor& scale = c.in("scale");
    const Tensor* offset = c.find("offset");
    const Shape blocks = shiftScaleBlocks(c, data.shape, scale, offset, "data");
    Tensor out = c.makeOutput(0, data.shape);
    if (!out.floatStorage()) c.fail("result must be a float type");
    const std::int64_t n = data.count();
    // Empty data has to leave here: a zero dimension can make `last` or `run` zero, and both are
    // divisors below.
    if (n == 0) {
        c.setOutput(0, std::move(out));
        return;
    }
    // Along the last dimension the scale changes once per block: each run of
    // one block is a plain loop (models hold hundreds of millions of codes).
    const std::vector<float> scales = scale.toFloats(), offsets = offset ? offset->toFloats() : std::vector<float>{};
    // A scalar has no last dimension, and back() on its empty shape would be undefined, so it
    // counts as one row holding one block of one element.
    const std::int64_t last = data.rank() == 0 ? 1 : data.shape.back();
    const std::int64_t run = data.rank() == 0 ? 1 : blocks.back();
    const std::int64_t runs = last / run;
    float* o = out.f();
    for (std::int64_t row = 0; row < n / last; ++row) {
        // One lookup per row is enough, as blocks next to each other along the last dimension have
        // consecutive indices. With data {2, 6} and scale {2, 2}, row 1 starts at block 2; its
        // second run (r = 1) uses block 3 and starts at element 6 + 3 = 9.
        const std::int64_t first = blockIndex(row * last, data.shape, blocks, scale.shape);
        for (std::int64_t r = 0; r < runs; ++r) {
            const auto at = static_cast<std::size_t>(first + r);
            const float s = scales[at], off = offsets.empty() ? 0.0f : offsets[at];
            const std::int64_t k0 = row * last + r * run;
            // The storage kind is tested once per run rather than per element, which keeps the
            // inner loops free of branches.
            if (data.floatStorage()) {
                const float* q = data.f() + k0;
                for (std::int64_t k = 0; k < run; ++k) o[k0 + k] = s * (q[k] - off);
            } else {
                const std::int32_t* q = data.i() + k0;
                for (std::int64_t k = 0; k < run; ++k) o[k0 + k] = s * (static_cast<float>(q[k]) - off);
            }
        }
    }
    c.setOutput(0, std::move(out));
}

// Walks the dense positions in row-major order and gives each set bit the next value. The mask is
// packed bits when `shape` is given, else one element per position; both are first brought into
// `bits`, so the scatter loop is shared.
void kSparseToDense(OpContext& c) {
    const Tensor& values = c.in("nonzero_data");
    const Tensor& mask = c.in("mask");
    Shape shape;
    std::vector<std::uint8_t> bits;
    std::int64_t n;
    auto shapeArg = c.intsArg("shape");
    if (shapeArg) {
        shape = *shapeArg;
        n = elementCount(shape);
        // Here the mask's count is in bytes of eight positions each: an output of 10 elements
        // needs (10 + 7) / 8 = 2.
        if (mask.count() < (n + 7) / 8) c.fail("mask is shorter than the output needs");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(mask.count()));
        for (std::size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<std::uint8_t>(mask.intAt(static_cast<std::int64_t>(k)));
        bits.resize(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k)
            bits[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(unpackBits(bytes.data(), k, 1));
    } else {
        shape = mask.shape;
        n = mask.count();
        bits.resize(static_cast<std::size_t>(n));
        // Any nonzero element counts as set, not just 1.
        for (std::int64_t k = 0; k < n; ++k) bits[static_cast<std::size_t>(k)] = mask.intAt(k) != 0;
    }
    // The loop below skips positions with a clear bit, so these keep the contents makeOutput gave
    // them.
    Tensor out = c.makeOutput(0, shape, true);
    std::int64_t next = 0, available = values.count();
    for (std::int64_t k = 0; k < n; ++k) {
        if (!bits[static_cast<std::size_t>(k)]) continue;
        // Tested before each read, so a mask with too many set bits fails instead of reading past
        // the values.
        if (next >= available) c.fail("mask has more set bits than there are values");
        if (out.floatStorage())
            out.f()[k] = static_cast<float>(values.at(next));
        else
            out.i()[k] = static_cast<std::int32_t>(values.intAt(next));
        ++next;
    }
    c.setOutput(0, std::move(out));
}

// Dense positions of the set bits of a mask, in row-major order.
std::vector<std::int64_t> setPositions(const Tensor& mask) {
    // Entry n of the result is the dense position of the n-th stored value, which is how both
    // sparse kernels below pair values with places.
    std::vector<std::int64_t> out;
    for (std::int64_t k = 0; k < mask.count(); ++k)
        if (mask.intAt(k) != 0) out.push_back(k);
    return out;
}

// Palettised sparse weights: the set bits of `indices_mask` each hold one
// palette index of `indices_nonzero_data`, looked up in the table of the
// group the dense position falls in. Results: the mask (each bit repeated
// V times along vector_axis for vector palettes) and the looked-up values
// in the row-major order of that mask.
void kLutToSparse(OpContext& c) {
    const Tensor& mask = c.in("indices_mask");
    const Tensor& indices = c.in("indices_nonzero_data");
    const Tensor& lut = c.in("lut");
    std::size_t K = mask.rank();
    if (lut.rank() != K + 2) c.fail("lookup table rank must be the mask's rank plus 2");
    std::int64_t P = lut.shape[K], V = lut.shape[K + 1];
    Shape groups(lut.shape.begin(), lut.shape.begin() + static_cast<std::ptrdiff_t>(K)), blocks(K);
    for (std::size_t d = 0; d < K; ++d) {
        if (groups[d] <= 0 || mask.shape[d] % groups[d] != 0) c.fail("palette groups must divide the mask's shape");
        blocks[d] = mask.shape[d] / groups[d];
    }
    auto positions = setPositions(mask);
    // Equal counts let the loop below use n for both the position and its index without further
    // checks.
    if (static_cast<std::int64_t>(positions.size()) != indices.count())
        c.fail("the mask's set bits and the nonzero indices differ in number");
    Shape shape = mask.shape;
    std::int64_t vectorAxis = 0;
    if (V > 1) {
        vectorAxis = normalizeAxis(c, c.intArg("vector_axis", 0), static_cast<std::int64_t>(K));
        shape[static_cast<std::size_t>(vectorAxis)] *= V;
    }
    // The dense buffer is sized by the full expanded shape, however few bits are set, so its size
    // is checked before it is allocated.
    c.checkScratch({elementCount(shape)});
    Tensor outMask = c.makeOutput(0, shape, true);
    // Expanded values laid out densely first, then read back in mask order.
    std::vector<float> dense(static_cast<std::size_t>(elementCount(shape)));
    // Values cannot simply be appended vector by vector. With mask {1, 2} fully set, V = 2 and
    // axis 0, vectors (a0, a1) and (b0, b1) must come out as a0, b0, a1, b1, because the second
    // row follows the first.
    Shape outStrides = contiguousStrides(shape), inStrides = contiguousStrides(mask.shape);
    for (std::size_t n = 0; n < positions.size(); ++n) {
        std::int64_t k = positions[n];
        std::int64_t code = indices.intAt(static_cast<std::int64_t>(n));
        if (code < 0 || code >= P) c.fail("palette index out of range");
        // The group comes from the dense position k, not from n, since groups divide the dense
        // shape.
        std::int64_t base = (blockIndex(k, mask.shape, blocks, groups) * P + code) * V;
        std::int64_t rem = k, outOff = 0;
        for (std::size_t d = 0; d < K; ++d) {
            std::int64_t i = rem / inStrides[d];
            rem %= inStrides[d];
            outOff += (static_cast<std::int64_t>(d) == vectorAxis && V > 1 ? i * V : i) * outStrides[d];
        }
        for (std::int64_t v = 0; v < V; ++v) {
            std::int64_t o = outOff + v * (V > 1 ? outStrides[static_cast<std::size_t>(vectorAxis)] : 0);
            outMask.i()[o] = 1;
            dense[static_cast<std::size_t>(o)] = static_cast<float>(lut.at(base + v));
        }
    }
    // Different mask positions expand to separate output cells, so exactly this many bits are set
    // in outMask and the gathering loop fills `values` without overrunning it.
    std::int64_t count = static_cast<std::int64_t>(positions.size()) * V;
    Tensor values = c.makeOutput(1, {count});
    if (!values.floatStorage()) c.fail("values must be a float type");
    std::int64_t next = 0;
    for (std::int64_t o = 0; o < outMask.count(); ++o)
        if (outMask.i()[o]) values.f()[next++] = dense[static_cast<std::size_t>(o)];
    c.setOutput(0, std::move(outMask));
    c.setOutput(1, std::move(values));
}

// Quantised sparse weights: each value of `nonzero_data` belongs to the
// next set bit of `data_mask` and is scaled (and shifted) by the block its
// dense position falls in. Results: the mask unchanged and the values.
void kSparseBlockwiseShiftScale(OpContext& c) {
    const Tensor& mask = c.in("data_mask");
    const Tensor& data = c.in("nonzero_data");
    const Tensor& scale = c.in("scale");
    const Tensor* offset = c.find("offset");
    const Shape blocks = shiftScaleBlocks(c, mask.shape, scale, offset, "the mask");
    auto positions = setPositions(mask);
    if (static_cast<std::int64_t>(positions.size()) != data.count())
        c.fail("the mask's set bits and the nonzero values differ in number");
    // One value comes out per value in, in the same order, so no dense buffer is needed.
    Tensor values = c.makeOutput(1, {data.count()});
    if (!values.floatStorage()) c.fail("values must be a float type");
    for (std::size_t n = 0; n < positions.size(); ++n) {
        // With a mask of 4 elements, a scale of 2 and bits set at 1 and 3, the second value (n =
        // 1) lies at position 3 and takes block 3 / 2 = 1; going by n would wrongly pick block 0.
        // An empty mask has no positions, so zero block sizes are not divided by.
        std::int64_t b = blockIndex(positions[n], mask.shape, blocks, scale.shape);
        float off = offset ? static_cast<float>(offset->at(b)) : 0.0f;
        values.f()[n] =
            static_cast<float>(scale.at(b)) * (static_cast<float>(data.at(static_cast<std::int64_t>(n))) - off);
    }
    // The positions stay the same, but the mask is converted to the type declared for the result.
    c.setOutput(0, convertTensor(mask, c.outputDType(0)));
    c.setOutput(1, std::move(values));
}

}  // namespace

// The kernels above have internal linkage, so one left out of this list cannot be reached from
// outside. Entries already in the table are kept.
void addConstexprKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {
                          {"constexpr_affine_dequantize", kAffineDequantize},
                          {"constexpr_cast", kConstexprCast},
                          {"constexpr_lut_to_dense", kLutToDense},
                          {"constexpr_blockwise_shift_scale", kBlockwiseShiftScale},
                          {"constexpr_sparse_to_dense", kSparseToDense},
                          {"constexpr_lut_to_sparse", kLutToSparse},
                          {"constexpr_sparse_blockwise_shift_scale", kSparseBlockwiseShiftScale},
                      });
}

}  // namespace mlrt
