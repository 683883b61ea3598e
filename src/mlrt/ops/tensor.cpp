/*
 * Allocates tensors, converts their elements and rounds them to narrow types. Every numeric
 * element takes four bytes, a float or an int32 chosen by the dtype, so narrow types exist only as
 * a restriction on the stored values. Tensor::make gets its buffer through allocate, which
 * enforces the process-wide element limit. convertTensor fills such a new tensor, then restores
 * that restriction: wrapTo for integers, roundToDType for fp16 and bf16.
 */
#include "mlrt/ops/tensor.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "mlrt/array/half.h"
#include "mlrt/array/model_error.h"
#include "mlrt/ops/buffer_arena.h"

namespace mlrt {

namespace {
std::atomic<std::int64_t> elementLimit{std::int64_t(1) << 31};

std::shared_ptr<void> allocate(std::int64_t count, bool zero) {
    // A request of exactly the limit still passes. The check comes before the byte count is
    // computed and the arena is asked for memory.
    if (count > elementLimit.load(std::memory_order_relaxed))
        throw ModelError(ModelError::Kind::generic,
                         "tensor of " + std::to_string(count) + " elements exceeds the runtime's limit");
    std::size_t bytes = static_cast<std::size_t>(count) * 4;
    std::shared_ptr<void> p = BufferArena::allocate(bytes);
    if (zero) std::memset(p.get(), 0, bytes);
    return p;
}

// The bounds are tested before the cast because casting an out-of-range or NaN double to an
// integer is undefined in C++.
std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);  // truncates toward zero
}

// Wraps an integer into the range of a narrow integer type (like a C cast).
std::int32_t wrapTo(DType type, std::int64_t v) {
    switch (type) {
        case DType::I8: return static_cast<std::int8_t>(v);
        case DType::U8: return static_cast<std::uint8_t>(v);
        case DType::I16: return static_cast<std::int16_t>(v);
        case DType::U16: return static_cast<std::uint16_t>(v);
        case DType::Bool: return v != 0;
        default: return static_cast<std::int32_t>(v);
    }
}
}  // namespace

// An empty shape gives 1, which is how the scalar makers get one element; a zero dimension gives
// 0.
std::int64_t Tensor::count() const {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

Tensor Tensor::make(DType dtype, Shape shape, bool zero) {
    Tensor t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    t.storage = allocate(elementCount(t.shape), zero);
    return t;
}

Tensor Tensor::scalarFloat(DType dtype, float v) {
    Tensor t = make(dtype, {});
    t.f()[0] = v;
    return t;
}

Tensor Tensor::scalarInt(DType dtype, std::int32_t v) {
    Tensor t = make(dtype, {});
    t.i()[0] = v;
    return t;
}

std::int64_t Tensor::intAt(std::int64_t n) const noexcept {
    if (floatStorage()) {
        float v = f()[n];
        if (std::isnan(v)) return 0;
        // The bound lies just below 2^63 (about 9.223e18), so whatever reaches the cast fits;
        // floats between the two also become the maximum.
        if (v >= 9.2e18f) return std::numeric_limits<std::int64_t>::max();
        if (v <= -9.2e18f) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(v);
    }
    return i()[n];
}

std::vector<float> Tensor::toFloats() const {
    std::int64_t n = count();
    if (floatStorage()) return std::vector<float>(f(), f() + n);
    std::vector<float> out(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) out[static_cast<std::size_t>(k)] = static_cast<float>(i()[k]);
    return out;
}

// The pointer is valid only while the tensor's storage, or an unchanged `scratch`, lives.
const float* floatData(const Tensor& t, std::vector<float>& scratch) {
    if (t.floatStorage()) return t.f();
    scratch = t.toFloats();
    return scratch.data();
}

std::vector<std::int64_t> Tensor::toInts() const {
    std::int64_t n = count();
    std::vector<std::int64_t> out(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) out[k] = intAt(k);
    return out;
}

// Writes through the shared storage, so every handle to it sees the rounded values. The ranges are
// disjoint, so the pool's threads never touch the same element.
void roundToDType(Tensor& t, ThreadPool* pool) {
    if (!t.storage || (t.dtype != DType::F16 && t.dtype != DType::BF16)) return;
    float* v = t.f();
    bool half = t.dtype == DType::F16;
    parallelRanges(pool, t.count(), cost::copy, [&](std::int64_t b, std::int64_t e) {
        if (half)
            roundToHalfInPlace(v + b, static_cast<std::size_t>(e - b));
        else
            roundToBf16InPlace(v + b, static_cast<std::size_t>(e - b));
    });
}

Tensor convertTensor(const Tensor& in, DType dtype) {
    Tensor out = Tensor::make(dtype, in.shape);
    std::int64_t n = in.count();
    if (isFloat(dtype)) {
        float* o = out.f();
        if (in.floatStorage())
            std::memcpy(o, in.f(), static_cast<std::size_t>(n) * 4);
        else
            for (std::int64_t k = 0; k < n; ++k) o[k] = static_cast<float>(in.i()[k]);
        // Does nothing for fp32 and fp64; without it an fp16 result would keep fp32 precision.
        roundToDType(out);
    } else {
        std::int32_t* o = out.i();
        if (in.floatStorage()) {
            for (std::int64_t k = 0; k < n; ++k) {
                float v = in.f()[k];
                // Bool tests the float itself, since truncating first would turn 0.5 into false.
                // Other types clamp to int32 and then wrap: 300.7 to U8 becomes 300, then 44.
                o[k] = dtype == DType::Bool ? (v != 0.0f) : wrapTo(dtype, saturate(v));
            }
        } else {
            for (std::int64_t k = 0; k < n; ++k) o[k] = wrapTo(dtype, in.i()[k]);
        }
    }
    return out;
}

// Affects later allocations only; existing tensors keep their storage.
void setTensorElementLimit(std::int64_t limit) noexcept { elementLimit.store(limit, std::memory_order_relaxed); }
std::int64_t tensorElementLimit() noexcept { return elementLimit.load(std::memory_order_relaxed); }

std::int32_t saturatingInt32(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Dimensions {2, 3} give "[2, 3]", a scalar's empty shape "[]".
std::string shapeText(const Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

}  // namespace mlrt
