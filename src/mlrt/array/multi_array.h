#pragma once
// MultiArray: a typed n-dimensional array with element strides, the value that
// models take and return.
//
// A MultiArray is a handle: copying it shares the same storage (like a
// reference to one array object), so feature providers hand arrays around
// without copying data. Storage is either owned (64-byte aligned, zero-filled
// on creation), wrapped caller memory kept alive by a shared_ptr, or a view
// into another array's storage that keeps that storage alive.
// Concurrent writes to one array are the callers' concern.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mlrt {

enum class MultiArrayDataType { Float16, Float32, Float64, Int32 };

// "Float16", "Float32", "Float64" (shown as "Double" in model metadata), "Int32".
const char* toString(MultiArrayDataType type) noexcept;
std::size_t elementSize(MultiArrayDataType type) noexcept;

using Shape = std::vector<std::int64_t>;

// Row-major strides of a shape (last dimension contiguous).
Shape contiguousStrides(const Shape& shape);
// Product of the dimensions (1 for rank 0). Throws ModelError on a negative
// dimension or when the count overflows.
std::int64_t elementCount(const Shape& shape);

class MultiArray {
public:
    // An array with no storage: rank 0 and count 0; isValid() is false.
    MultiArray() = default;
    // A new zero-filled array in row-major layout.
    MultiArray(Shape shape, MultiArrayDataType type);
    // A new zero-filled array with the given element strides (each >= 0);
    // the storage covers every element the strides can reach.
    MultiArray(Shape shape, MultiArrayDataType type, Shape strides);

    // Wraps caller memory of `bytes` bytes; the shared_ptr keeps it alive as
    // long as any handle or view uses it. Throws when the strides reach past it.
    static MultiArray wrap(std::shared_ptr<void> storage, std::size_t bytes, Shape shape, MultiArrayDataType type,
                           Shape strides);
    // A view of `source`'s storage starting `elementOffset` elements after its
    // first element. Throws ModelError when the view would reach outside the
    // source's storage. The view keeps the storage alive.
    static MultiArray view(const MultiArray& source, std::int64_t elementOffset, Shape shape, Shape strides);
    // Same, with row-major strides for `shape`.
    static MultiArray view(const MultiArray& source, std::int64_t elementOffset, Shape shape);

    bool isValid() const noexcept { return static_cast<bool>(storage_); }
    const Shape& shape() const noexcept { return shape_; }
    const Shape& strides() const noexcept { return strides_; }
    MultiArrayDataType dataType() const noexcept { return type_; }
    std::size_t rank() const noexcept { return shape_.size(); }
    std::int64_t count() const noexcept { return count_; }
    // True when strides are the row-major strides of the shape.
    bool isContiguous() const;

    // First element; null for an invalid array.
    void* data() const noexcept { return data_; }
    template <typename T>
    T* dataAs() const noexcept {
        return static_cast<T*>(data_);
    }
    // data() as a handle that keeps the storage alive (null for an invalid array).
    std::shared_ptr<void> dataHandle() const noexcept { return std::shared_ptr<void>(storage_, data_); }
    // Bytes of storage available from data() on.
    std::size_t storageBytes() const noexcept { return bytes_; }
    // True when both handles use the same storage block.
    bool sharesStorageWith(const MultiArray& other) const noexcept { return storage_ == other.storage_; }

    // Storage offset, in elements, of a row-major linear index / a full index.
    std::int64_t offsetOf(std::int64_t linearIndex) const;
    std::int64_t offsetOf(const Shape& index) const;

    // Element access by row-major linear index or full index, converting
    // through double. Indices are checked (ModelError when out of range).
    double value(std::int64_t linearIndex) const;
    double value(const Shape& index) const;
    void setValue(std::int64_t linearIndex, double value);
    void setValue(const Shape& index, double value);

    // Element at a storage offset (not a logical index), unchecked.
    double valueAtOffset(std::int64_t offset) const noexcept;
    void setValueAtOffset(std::int64_t offset, double value) noexcept;

    // Elements [first, first + n) in row-major order as floats into `out`, or
    // from `in`: the values value() and setValue() give and take (fp16
    // rounded to nearest even, Int32 saturated), converted a row at a time
    // with the bulk conversions (strided rows element by element).
    void readFloats(std::int64_t first, std::int64_t n, float* out) const;
    void writeFloats(std::int64_t first, std::int64_t n, const float* in);
    // The same for n elements at storage offsets offset, offset + step, ...
    // (step may be negative), unchecked.
    void readFloatsAt(std::int64_t offset, std::int64_t step, std::int64_t n, float* out) const noexcept;
    void writeFloatsAt(std::int64_t offset, std::int64_t step, std::int64_t n, const float* in) noexcept;

    // Copies every element of `source` (same shape, any data type) into this
    // array, converting values; honours both arrays' strides.
    void copyFrom(const MultiArray& source);

    // "MultiArray (Float32 1 × 4)".
    std::string description() const;

private:
    // Calls run(storage offset, element stride, count, position in the
    // range) for each part of a row that [first, first + n) covers.
    template <typename F>
    void forEachRun(std::int64_t first, std::int64_t n, F&& run) const;
    std::shared_ptr<void> storage_;
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    Shape shape_;
    Shape strides_;
    MultiArrayDataType type_ = MultiArrayDataType::Float32;
    std::int64_t count_ = 0;
};

// Number of elements of storage that a shape/strides pair reaches (1 + the
// largest offset; 0 when any dimension is 0). Throws on negative values or overflow.
std::int64_t storageSpan(const Shape& shape, const Shape& strides);

}  // namespace mlrt
