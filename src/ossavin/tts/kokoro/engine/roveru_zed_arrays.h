#pragma once
// Conversions between plain values and the model runtime's arrays for the
// Kokoro pipeline: input tensors from values, a model output copied into a
// fresh tensor of another element type, and an output read back as floats.
// Contiguous runs convert in one bulk pass (a byte copy or one half-float
// conversion); strided arrays and other element types go element by element.
//
// Every operation checks that the element count of the shape equals the
// number of values before it writes anything, and fails with
// RoveruZedError::unexpectedOutputShape naming both counts.

#include <cstdint>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"

namespace ossavin::RoveruZedArrays {

// A zero-filled, 64-byte aligned array of that shape and type.
mlrt::MultiArray makeArray(const mlrt::Shape& shape, mlrt::MultiArrayDataType type);
mlrt::MultiArray int32Array(const mlrt::Shape& shape, std::span<const std::int32_t> values);
mlrt::MultiArray float32Array(const mlrt::Shape& shape, std::span<const float> values);
mlrt::MultiArray float16Array(const mlrt::Shape& shape, std::span<const float> values);
// A fresh array of `type` (Float16 or Float32) and `shape` holding the
// source's values in linear order.
mlrt::MultiArray copy(const mlrt::MultiArray& source, const mlrt::Shape& shape, mlrt::MultiArrayDataType type);
// The same with the source's own shape.
mlrt::MultiArray copy(const mlrt::MultiArray& source, mlrt::MultiArrayDataType type);
// The values in linear order as floats; empty for an empty or invalid array.
std::vector<float> readFloats(const mlrt::MultiArray& array);

}  // namespace ossavin::RoveruZedArrays
