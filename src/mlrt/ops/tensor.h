#pragma once
// The interpreter's value: a dense row-major tensor. Float types (fp16, fp32,
// fp64, bf16) are stored as float — fp16 and bf16 values are kept rounded to
// their type after every op, so arithmetic runs in fp32 — and every integer
// and bool type is stored as int32. String tensors hold text. Storage is
// shared between handles and never modified once a tensor has been produced.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/format/dtype.h"
#include "mlrt/ops/packed_matrix.h"
#include "mlrt/ops/thread_pool.h"

namespace mlrt {

struct TensorList;

struct Tensor {
    DType dtype = DType::F32;
    Shape shape;
    std::shared_ptr<void> storage;
    // String tensors: the text of every element. A dictionary value (the
    // class probabilities a classifier returns, dtype F64) holds its keys
    // here as text and its values in float storage, one per key.
    std::shared_ptr<const std::vector<std::string>> strings;
    // For a state parameter: its index in the prediction's state list.
    int stateIndex = -1;
    // A constant weight matrix kept in its stored form (no float storage).
    // The planner hands such tensors only to kernels that decode them.
    std::shared_ptr<const PackedMatrix> packed;
    // A list value (make_list and the list ops): its elements, never modified
    // once produced; every list op returns a new list.
    std::shared_ptr<const TensorList> list;

    // Allocates uninitialised storage for the shape (zeroed when asked).
    static Tensor make(DType dtype, Shape shape, bool zero = false);
    static Tensor scalarFloat(DType dtype, float v);
    static Tensor scalarInt(DType dtype, std::int32_t v);

    bool isValid() const noexcept {
        return static_cast<bool>(storage) || static_cast<bool>(strings) || stateIndex >= 0 ||
               static_cast<bool>(packed) || static_cast<bool>(list);
    }
    bool floatStorage() const noexcept { return isFloat(dtype); }
    bool isString() const noexcept { return dtype == DType::String; }
    std::int64_t count() const;
    std::size_t rank() const noexcept { return shape.size(); }
    float* f() const noexcept { return static_cast<float*>(storage.get()); }
    std::int32_t* i() const noexcept { return static_cast<std::int32_t*>(storage.get()); }
    // The 4-byte elements as raw words, for moves that ignore the type.
    std::uint32_t* words() const noexcept { return static_cast<std::uint32_t*>(storage.get()); }

    // Element n as double / int64, whatever the storage.
    double at(std::int64_t n) const noexcept { return floatStorage() ? double(f()[n]) : double(i()[n]); }
    std::int64_t intAt(std::int64_t n) const noexcept;
    // All elements converted (a copy; see floatData for read-only use).
    std::vector<float> toFloats() const;
    std::vector<std::int64_t> toInts() const;
};

// The elements of a list value: tensors of one dtype. An element never
// written is an invalid Tensor and reads as zeros of the element shape.
struct TensorList {
    DType dtype = DType::F32;
    // Every element's shape, once known (given to make_list or set by the
    // first write); all elements share it.
    std::optional<Shape> elementShape;
    // Whether writes past the end may grow the list.
    bool dynamic = true;
    std::vector<Tensor> items;
};

// The elements as floats for reading: the tensor's own storage when it holds
// floats (no copy), else its values converted into `scratch`.
const float* floatData(const Tensor& t, std::vector<float>& scratch);

// Storage kind for a dtype is float when isFloat(dtype).
// Rounds float storage to the tensor's dtype (fp16/bf16), in place; a large
// tensor is rounded in parts on the pool.
void roundToDType(Tensor& t, ThreadPool* pool = nullptr);
// A new tensor of `dtype` with the same shape and converted values
// (float to integer truncates toward zero and saturates; NaN gives 0).
Tensor convertTensor(const Tensor& t, DType dtype);
// The tensor itself when its storage is float, else a float copy.
inline Tensor asFloat(const Tensor& t) { return t.floatStorage() ? t : convertTensor(t, DType::F32); }

std::string shapeText(const Shape& shape);

// double to int32 truncating toward zero, saturating at the int32 range
// (NaN gives 0): the defined form of every float-to-integer store.
std::int32_t saturatingInt32(double v) noexcept;

// The largest tensor, in elements, that any op may allocate (default 2^31);
// larger requests fail with a ModelError instead of exhausting memory.
void setTensorElementLimit(std::int64_t limit) noexcept;
std::int64_t tensorElementLimit() noexcept;

}  // namespace mlrt
