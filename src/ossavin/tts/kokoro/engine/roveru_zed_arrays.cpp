/*
 * Moves numbers in and out of the model runtime's arrays, changing the element type where needed.
 * The builders and copy() first compare counts through requireCount(), then allocate a new array
 * and fill it, so a mismatch costs no allocation and leaves nothing half written. Results own
 * their storage separately from the source values.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_arrays.h"

#include <cstring>
#include <string>

#include "mlrt/array/half.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"

namespace ossavin::RoveruZedArrays {

namespace {

// The sign is tested before the cast, because a count of -1 would turn into a huge unsigned
// number.
void requireCount(const mlrt::Shape& shape, std::size_t count) {
    const std::int64_t expected = mlrt::elementCount(shape);
    if (expected < 0 || static_cast<std::uint64_t>(expected) != count)
        throw RoveruZedError::unexpectedOutputShape("tensor copy", std::to_string(expected) + " elements",
                                                    std::to_string(count) + " elements");
}

}  // namespace

mlrt::MultiArray makeArray(const mlrt::Shape& shape, mlrt::MultiArrayDataType type) {
    return mlrt::MultiArray(shape, type);
}

mlrt::MultiArray int32Array(const mlrt::Shape& shape, std::span<const std::int32_t> values) {
    requireCount(shape, values.size());
    mlrt::MultiArray array(shape, mlrt::MultiArrayDataType::Int32);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(array.data(), values.data(), values.size_bytes());
    return array;
}

mlrt::MultiArray float32Array(const mlrt::Shape& shape, std::span<const float> values) {
    requireCount(shape, values.size());
    mlrt::MultiArray array(shape, mlrt::MultiArrayDataType::Float32);
    if (!values.empty()) std::memcpy(array.data(), values.data(), values.size_bytes());
    return array;
}

mlrt::MultiArray float16Array(const mlrt::Shape& shape, std::span<const float> values) {
    requireCount(shape, values.size());
    mlrt::MultiArray array(shape, mlrt::MultiArrayDataType::Float16);
    // Halves are handled as their 16-bit patterns, hence the uint16_t view.
    mlrt::floatToHalf(values.data(), array.dataAs<std::uint16_t>(), values.size());
    return array;
}

// Only the element counts must agree, so this can reshape: [2, 3] into [3, 2] keeps the linear
// order and does not transpose.
mlrt::MultiArray copy(const mlrt::MultiArray& source, const mlrt::Shape& shape, mlrt::MultiArrayDataType type) {
    requireCount(shape, source.isValid() ? static_cast<std::size_t>(source.count()) : 0);
    mlrt::MultiArray destination(shape, type);
    const auto n = static_cast<std::size_t>(source.count());
    if (n == 0) return destination;
    // With gaps between elements, a bulk copy would pick up wrong memory, so each value goes
    // through its linear index.
    if (!source.isContiguous()) {
        for (std::size_t i = 0; i < n; ++i)
            destination.setValue(static_cast<std::int64_t>(i), source.value(static_cast<std::int64_t>(i)));
        return destination;
    }
    using T = mlrt::MultiArrayDataType;
    if (source.dataType() == type) {
        std::memcpy(destination.data(), source.data(), n * mlrt::elementSize(type));
    } else if (source.dataType() == T::Float32 && type == T::Float16) {
        mlrt::floatToHalf(source.dataAs<float>(), destination.dataAs<std::uint16_t>(), n);
    } else if (source.dataType() == T::Float16 && type == T::Float32) {
        mlrt::halfToFloat(source.dataAs<std::uint16_t>(), destination.dataAs<float>(), n);
    } else {
        // Handles the remaining type pairs, such as Int32 to Float32.
        for (std::size_t i = 0; i < n; ++i)
            destination.setValue(static_cast<std::int64_t>(i), source.value(static_cast<std::int64_t>(i)));
    }
    return destination;
}

mlrt::MultiArray copy(const mlrt::MultiArray& source, mlrt::MultiArrayDataType type) {
    return copy(source, source.shape(), type);
}

// Unlike copy(), an invalid array is no error here and reads as empty. Integers beyond 2^24 may be
// rounded, as a float cannot hold them all.
std::vector<float> readFloats(const mlrt::MultiArray& array) {
    if (!array.isValid() || array.count() == 0) return {};
    const auto n = static_cast<std::size_t>(array.count());
    std::vector<float> out(n);
    if (array.isContiguous() && array.dataType() == mlrt::MultiArrayDataType::Float32) {
        std::memcpy(out.data(), array.data(), n * sizeof(float));
    } else if (array.isContiguous() && array.dataType() == mlrt::MultiArrayDataType::Float16) {
        mlrt::halfToFloat(array.dataAs<std::uint16_t>(), out.data(), n);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
    }
    return out;
}

}  // namespace ossavin::RoveruZedArrays
