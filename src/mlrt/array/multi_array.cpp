/*
 * Implements a typed n-dimensional array over shared storage, addressed by strides counted in
 * elements. Construction, wrapping and viewing first check that shape and strides stay inside the
 * storage. Element access then turns a linear index or a coordinate list into an offset with
 * offsetOf, and converts to or from double there. Bulk float transfers cut their range into evenly
 * spaced rows, and copyFrom picks between a raw copy, those transfers and an element walk. A view
 * shares its source's storage, so writes through one show in the other.
 */
#include "mlrt/array/multi_array.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "mlrt/array/half.h"
#include "mlrt/array/model_error.h"

namespace mlrt {

namespace {

[[noreturn]] void fail(const std::string& message) { throw ModelError(ModelError::Kind::generic, message); }

std::int64_t checkedMul(std::int64_t a, std::int64_t b) {
    // Holds for non-negative factors only, which the callers ensure. Dividing the limit tests the
    // product without forming it; the zero test keeps the division valid.
    if (a != 0 && b > std::numeric_limits<std::int64_t>::max() / a) fail("multi-array size overflows");
    return a * b;
}

std::shared_ptr<void> allocateAligned(std::size_t bytes) {
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // become 128. Zero becomes 64, because a zero-size request may return null and would look like
    // a failed allocation.
    std::size_t rounded = (bytes + 63) / 64 * 64;
    if (rounded == 0) rounded = 64;
    void* p = std::aligned_alloc(64, rounded);
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, rounded);
    // Memory from aligned_alloc must be released with free, not delete, hence the custom deleter.
    return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}

}  // namespace

const char* toString(MultiArrayDataType type) noexcept {
    switch (type) {
        case MultiArrayDataType::Float16: return "Float16";
        case MultiArrayDataType::Float32: return "Float32";
        case MultiArrayDataType::Float64: return "Float64";
        case MultiArrayDataType::Int32: return "Int32";
    }
    return "Float32";
}

std::size_t elementSize(MultiArrayDataType type) noexcept {
    switch (type) {
        case MultiArrayDataType::Float16: return 2;
        case MultiArrayDataType::Float64: return 8;
        default: return 4;
    }
}

// Works from the last dimension, which varies fastest: shape {2, 3, 4} gives strides {12, 4, 1}.
Shape contiguousStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    std::int64_t s = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = s;
        // A zero or negative dimension counts as 1 here, which keeps the strides positive;
        // negative ones are rejected later by storageSpan.
        s = checkedMul(s, shape[i] > 0 ? shape[i] : 1);
    }
    return strides;
}

std::int64_t elementCount(const Shape& shape) {
    // Starting at 1 makes an empty shape a scalar with one element. A zero dimension makes the
    // count 0, yet later dimensions are still checked for negatives.
    std::int64_t n = 1;
    for (auto d : shape) {
        if (d < 0) fail("negative dimension in multi-array shape");
        n = checkedMul(n, d);
    }
    return n;
}

// Gives the number of elements the storage must hold, gaps included: the highest reachable offset
// plus one. Shape {2, 3} with strides {4, 1} reaches 4 + 2 = 6 and so needs 7, although it has 6
// elements.
std::int64_t storageSpan(const Shape& shape, const Shape& strides) {
    if (shape.size() != strides.size()) fail("multi-array shape and strides differ in rank");
    std::int64_t last = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0 || strides[i] < 0) fail("negative multi-array dimension or stride");
        if (shape[i] == 0) return 0;
        std::int64_t reach = checkedMul(shape[i] - 1, strides[i]);
        if (last > std::numeric_limits<std::int64_t>::max() - reach) fail("multi-array size overflows");
        last += reach;
    }
    return last + 1;
}

// The shape is copied rather than moved, because contiguousStrides reads it in the same argument
// list, where the evaluation order is not fixed.
MultiArray::MultiArray(Shape shape, MultiArrayDataType type) : MultiArray(shape, type, contiguousStrides(shape)) {}

MultiArray::MultiArray(Shape shape, MultiArrayDataType type, Shape strides) {
    std::int64_t span = storageSpan(shape, strides);
    count_ = elementCount(shape);
    std::int64_t bytes = checkedMul(span, static_cast<std::int64_t>(elementSize(type)));
    storage_ = allocateAligned(static_cast<std::size_t>(bytes));
    data_ = storage_.get();
    // Records the size asked for, not the rounded allocation, so views cannot extend into the
    // alignment padding.
    bytes_ = static_cast<std::size_t>(bytes);
    shape_ = std::move(shape);
    strides_ = std::move(strides);
    type_ = type;
}

MultiArray MultiArray::wrap(std::shared_ptr<void> storage, std::size_t bytes, Shape shape, MultiArrayDataType type,
                            Shape strides) {
    if (!storage) fail("multi-array storage is null");
    std::int64_t span = storageSpan(shape, strides);
    std::int64_t need = checkedMul(span, static_cast<std::int64_t>(elementSize(type)));
    if (static_cast<std::uint64_t>(need) > bytes) fail("multi-array strides reach past its storage");
    MultiArray a;
    a.count_ = elementCount(shape);
    // Must be read before the next line moves the pointer away and leaves storage null.
    a.data_ = storage.get();
    a.storage_ = std::move(storage);
    // Keeps the full size given by the caller rather than the part this shape needs, so a later
    // view may reach the rest of the storage.
    a.bytes_ = bytes;
    a.shape_ = std::move(shape);
    a.strides_ = std::move(strides);
    a.type_ = type;
    return a;
}

// The offset counts elements from the source's first one and ignores the source's shape and
// strides; only its remaining bytes limit the view.
MultiArray MultiArray::view(const MultiArray& source, std::int64_t elementOffset, Shape shape, Shape strides) {
    if (!source.isValid()) fail("view of an empty multi-array");
    if (elementOffset < 0) fail("negative multi-array view offset");
    std::int64_t span = storageSpan(shape, strides);
    std::int64_t es = static_cast<std::int64_t>(elementSize(source.type_));
    std::int64_t available = static_cast<std::int64_t>(source.bytes_) / es;
    // Comparing against the difference avoids overflow in offset plus span. With 6 elements
    // available, offset 2 allows a span of 4 but not 5, and an empty view may start at 6.
    if (elementOffset > available || span > available - elementOffset)
        fail("multi-array view reaches outside its source");
    MultiArray a;
    a.storage_ = source.storage_;
    a.data_ = static_cast<char*>(source.data_) + elementOffset * es;
    // Only the bytes after the offset remain, so a view of this view is held to the same end of
    // storage.
    a.bytes_ = source.bytes_ - static_cast<std::size_t>(elementOffset * es);
    a.count_ = elementCount(shape);
    a.shape_ = std::move(shape);
    a.strides_ = std::move(strides);
    a.type_ = source.type_;
    return a;
}

MultiArray MultiArray::view(const MultiArray& source, std::int64_t elementOffset, Shape shape) {
    // Computed in its own statement because the call below moves shape, which might otherwise
    // happen before the strides are derived.
    Shape strides = contiguousStrides(shape);
    return view(source, elementOffset, std::move(shape), std::move(strides));
}

bool MultiArray::isContiguous() const {
    std::int64_t s = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        // A dimension of size 1 is only ever indexed with 0, so its stride does not matter: shape
        // {1, 3} with strides {7, 1} is contiguous.
        if (shape_[i] != 1 && strides_[i] != s) return false;
        s *= shape_[i];
    }
    return true;
}

std::int64_t MultiArray::offsetOf(std::int64_t linear) const {
    // Also guards the modulo below: with a zero dimension the count is 0 and every index is
    // refused here.
    if (linear < 0 || linear >= count_) fail("multi-array index out of range");
    std::int64_t off = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        // Peels off coordinates from the last dimension. With shape {2, 3} and strides {4, 1},
        // index 4 gives column 1 and row 1, hence offset 1 + 4 = 5.
        off += (linear % shape_[i]) * strides_[i];
        linear /= shape_[i];
    }
    return off;
}

std::int64_t MultiArray::offsetOf(const Shape& index) const {
    // A scalar takes an empty index and yields offset 0.
    if (index.size() != shape_.size()) fail("multi-array index has the wrong rank");
    std::int64_t off = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i] < 0 || index[i] >= shape_[i]) fail("multi-array index out of range");
        off += index[i] * strides_[i];
    }
    return off;
}

// Does no bounds check, so the offset must come from offsetOf or from a walk that stays within the
// shape.
double MultiArray::valueAtOffset(std::int64_t off) const noexcept {
    switch (type_) {
        case MultiArrayDataType::Float16: return halfToFloat(static_cast<const std::uint16_t*>(data_)[off]);
        case MultiArrayDataType::Float32: return static_cast<const float*>(data_)[off];
        case MultiArrayDataType::Float64: return static_cast<const double*>(data_)[off];
        case MultiArrayDataType::Int32: return static_cast<const std::int32_t*>(data_)[off];
    }
    return 0;
}

void MultiArray::setValueAtOffset(std::int64_t off, double v) noexcept {
    switch (type_) {
        case MultiArrayDataType::Float16:
            static_cast<std::uint16_t*>(data_)[off] = floatToHalf(static_cast<float>(v));
            break;
        case MultiArrayDataType::Float32: static_cast<float*>(data_)[off] = static_cast<float>(v); break;
        case MultiArrayDataType::Float64: static_cast<double*>(data_)[off] = v; break;
        case MultiArrayDataType::Int32: {
            // Saturate instead of invoking undefined behaviour for out-of-range values.
            std::int32_t iv = 0;
            // NaN is caught first because it fails both range comparisons and would reach the
            // cast, which is undefined for it. In-range values are truncated toward zero: -2.7 is
            // stored as -2.
            if (v != v)
                iv = 0;
            else if (v >= 2147483647.0)
                iv = std::numeric_limits<std::int32_t>::max();
            else if (v <= -2147483648.0)
                iv = std::numeric_limits<std::int32_t>::min();
            else
                iv = static_cast<std::int32_t>(v);
            static_cast<std::int32_t*>(data_)[off] = iv;
            break;
        }
    }
}

double MultiArray::value(std::int64_t linear) const { return valueAtOffset(offsetOf(linear)); }
double MultiArray::value(const Shape& index) const { return valueAtOffset(offsetOf(index)); }
void MultiArray::setValue(std::int64_t linear, double v) { setValueAtOffset(offsetOf(linear), v); }
void MultiArray::setValue(const Shape& index, double v) { setValueAtOffset(offsetOf(index), v); }

namespace {

// Dimensions from the back that are laid out one after another form a row:
// its element count and its element stride.
std::pair<std::int64_t, std::int64_t> rowLayout(const Shape& shape, const Shape& strides) {
    std::size_t d = shape.size();
    if (d == 0) return {1, 1};
    // Merges outward while each stride equals the length gathered so far times the step. Shape {2,
    // 3, 4} with strides {12, 4, 1} becomes one row of 24; with strides {20, 4, 1} merging stops
    // at 12.
    std::int64_t length = shape[d - 1], step = strides[d - 1];
    while (--d > 0 && strides[d - 1] == step * length) length *= shape[d - 1];
    return {length, step};
}

}  // namespace

template <typename F>
void MultiArray::forEachRun(std::int64_t first, std::int64_t n, F&& run) const {
    // Written as a subtraction so that first + n cannot overflow.
    if (first < 0 || n < 0 || first > count_ - n) fail("multi-array range out of bounds");
    // Past this point the range holds at least one element, so no dimension is zero and the modulo
    // by length is valid.
    if (n == 0) return;
    const auto [length, step] = rowLayout(shape_, strides_);
    std::int64_t done = 0;
    while (done < n) {
        // Only the first run can start inside a row. With rows of 12, a range of 20 from index 10
        // is delivered as runs of 2, 12 and 6, with done at 0, 2 and 14.
        const std::int64_t k = first + done, column = k % length;
        const std::int64_t take = std::min(length - column, n - done);
        // offsetOf walks the dimensions once per row, not once per element.
        run(offsetOf(k), step, take, done);
        done += take;
    }
}

// The output is packed in row-major order whatever the strides are, and must have room for n
// floats.
void MultiArray::readFloats(std::int64_t first, std::int64_t n, float* out) const {
    forEachRun(first, n, [&](std::int64_t offset, std::int64_t step, std::int64_t take, std::int64_t at) {
        readFloatsAt(offset, step, take, out + at);
    });
}

void MultiArray::writeFloats(std::int64_t first, std::int64_t n, const float* in) {
    forEachRun(first, n, [&](std::int64_t offset, std::int64_t step, std::int64_t take, std::int64_t at) {
        writeFloatsAt(offset, step, take, in + at);
    });
}

// Unchecked: the caller guarantees the range. Types and steps without a bulk path go through
// double and are then narrowed to float, so the Int32 value 16777217 reads as 16777216.
void MultiArray::readFloatsAt(std::int64_t offset, std::int64_t step, std::int64_t n, float* out) const noexcept {
    const auto count = static_cast<std::size_t>(n);
    if (step == 1 && type_ == MultiArrayDataType::Float16)
        halfToFloat(static_cast<const std::uint16_t*>(data_) + offset, out, count);
    else if (step == 1 && type_ == MultiArrayDataType::Float32)
        std::memcpy(out, static_cast<const float*>(data_) + offset, count * 4);
    else
        for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(valueAtOffset(offset + i * step));
}

// Mirrors readFloatsAt; an Int32 target gets the truncation and saturation of setValueAtOffset.
void MultiArray::writeFloatsAt(std::int64_t offset, std::int64_t step, std::int64_t n, const float* in) noexcept {
    const auto count = static_cast<std::size_t>(n);
    if (step == 1 && type_ == MultiArrayDataType::Float16)
        floatToHalf(in, static_cast<std::uint16_t*>(data_) + offset, count);
    else if (step == 1 && type_ == MultiArrayDataType::Float32)
        std::memcpy(static_cast<float*>(data_) + offset, in, count * 4);
    else
        for (std::int64_t i = 0; i < n; ++i) setValueAtOffset(offset + i * step, in[i]);
}

void MultiArray::copyFrom(const MultiArray& source) {
    // Shapes must match exactly, with no broadcasting; element types and strides may differ.
    if (source.shape_ != shape_) fail("multi-array copy between different shapes");
    if (count_ == 0) return;
    std::size_t es = elementSize(type_);
    // Raw bytes are copied only without gaps, since count_ elements would not cover a padded
    // layout. It is memmove because two views of one storage may overlap.
    if (source.type_ == type_ && source.strides_ == strides_ && isContiguous()) {
        std::memmove(data_, source.data_, static_cast<std::size_t>(count_) * es);
        return;
    }
    // Between single and half floats, where a float holds every value of the
    // source exactly, whole rows go through the bulk conversions.
    const auto floating = [](MultiArrayDataType t) {
        return t == MultiArrayDataType::Float32 || t == MultiArrayDataType::Float16;
    };
    if (floating(source.type_) && floating(type_)) {
        // Bounds the temporary buffer: 40000 elements pass through as 16384, 16384 and 7232.
        constexpr std::int64_t kChunk = 16384;
        std::vector<float> chunk(static_cast<std::size_t>(std::min(count_, kChunk)));
        for (std::int64_t first = 0; first < count_; first += kChunk) {
            const std::int64_t n = std::min(kChunk, count_ - first);
            source.readFloats(first, n, chunk.data());
            writeFloats(first, n, chunk.data());
        }
        return;
    }
    // Walk the index space with two running offsets.
    std::size_t rank = shape_.size();
    // Counts like an odometer, the last dimension fastest, which saves a division per dimension
    // for every element.
    Shape idx(rank, 0);
    std::int64_t so = 0, doff = 0;
    for (std::int64_t n = 0; n < count_; ++n) {
        setValueAtOffset(doff, source.valueAtOffset(so));
        for (std::size_t d = rank; d-- > 0;) {
            if (++idx[d] < shape_[d]) {
                so += source.strides_[d];
                doff += strides_[d];
                break;
            }
            // A dimension that wraps takes back all its steps before the next outer one advances.
            // With shape {2, 3} and strides {4, 1} the offsets run 0, 1, 2, then 2 - 2 + 4 = 4, 5,
            // 6.
            so -= (shape_[d] - 1) * source.strides_[d];
            doff -= (shape_[d] - 1) * strides_[d];
            idx[d] = 0;
        }
    }
}

// Gives the type, then the dimensions joined by a multiplication sign; a scalar shows the type
// alone, as in "MultiArray (Float32)".
std::string MultiArray::description() const {
    std::string text = "MultiArray (";
    text += toString(type_);
    for (std::size_t i = 0; i < shape_.size(); ++i) {
        text += i == 0 ? " " : " \u00d7 ";
        text += std::to_string(shape_[i]);
    }
    return text + ")";
}

}  // namespace mlrt
