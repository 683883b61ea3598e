#pragma once
// Decoding of packed element data (weight blobs, packed index vectors) into
// float or int32 values. The caller guarantees `bytes` holds `count` elements.

#include <cstddef>
#include <cstdint>

#include "mlrt/format/dtype.h"

namespace mlrt {

// Bytes needed by `count` elements of `type` (sub-byte types packed LSB first).
std::uint64_t packedByteSize(DType type, std::int64_t count) noexcept;

// fp16, fp32, bf16 and every integer type to float.
void decodeToFloat(const std::uint8_t* bytes, DType type, std::int64_t count, float* out);
// Integer and bool types to int32. Throws ModelError for uint32/uint64/int64
// values beyond int32.
void decodeToInt(const std::uint8_t* bytes, DType type, std::int64_t count, std::int32_t* out);

// Element i of an LSB-first bit stream of `bits`-wide unsigned elements.
inline std::uint32_t unpackBits(const std::uint8_t* bytes, std::int64_t i, int bits) noexcept {
    std::uint64_t bit = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits);
    std::uint32_t v = 0;
    for (int k = 0; k < bits; ++k, ++bit) v |= ((bytes[bit >> 3] >> (bit & 7)) & 1u) << k;
    return v;
}

}  // namespace mlrt
