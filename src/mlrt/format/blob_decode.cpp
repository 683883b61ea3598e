/*
 * Turns packed element bytes into plain float or int32 arrays, one value per element.
 * Floating-point types are converted directly by the float entry point. Integer and bool types
 * from both entry points share one templated switch, where a flag turns on the int32 range checks.
 * Nothing here checks the input length, so callers size the buffers first. A type with no
 * conversion, or a value outside int32 when integers are wanted, ends in a ModelError, possibly
 * after part of the output has been written.
 */
#include "mlrt/format/blob_decode.h"

#include <cstring>

#include "mlrt/array/half.h"
#include "mlrt/array/model_error.h"

namespace mlrt {

// Rounds the total bit count up to whole bytes: three uint3 elements take 9 bits, and (9 + 7) / 8
// gives 2 bytes. A string has width 0 and so yields 0.
std::uint64_t packedByteSize(DType type, std::int64_t count) noexcept {
    std::uint64_t bits = static_cast<std::uint64_t>(bitWidth(type)) * static_cast<std::uint64_t>(count);
    return (bits + 7) / 8;
}

namespace {
// Copies through memcpy because packed data need not be aligned for T; the bytes are taken in the
// machine's own order.
template <typename T>
T load(const std::uint8_t* p, std::int64_t i) {
    T v;
    std::memcpy(&v, p + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    return v;
}

// With `toInt32` set, the 32-bit unsigned and 64-bit cases reject values that int32 cannot hold;
// narrower types always fit and need no check.
template <typename Out>
void decodeInts(const std::uint8_t* b, DType type, std::int64_t n, Out* out, bool toInt32) {
    switch (type) {
        case DType::Bool:
        case DType::U8:
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<Out>(b[i]);
            return;
        case DType::I8:
            // The detour through int8_t restores the sign: byte 0xFF becomes -1, not 255.
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<Out>(static_cast<std::int8_t>(b[i]));
            return;
        case DType::I16:
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<Out>(load<std::int16_t>(b, i));
            return;
        case DType::U16:
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<Out>(load<std::uint16_t>(b, i));
            return;
        case DType::I32:
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<Out>(load<std::int32_t>(b, i));
            return;
        case DType::U32:
            for (std::int64_t i = 0; i < n; ++i) {
                std::uint32_t v = load<std::uint32_t>(b, i);
                if (toInt32 && v > 0x7fffffffu)
                    throw ModelError(ModelError::Kind::unsupported, "uint32 value beyond the int32 range");
                out[i] = static_cast<Out>(v);
            }
            return;
        case DType::I64:
        case DType::U64:
            for (std::int64_t i = 0; i < n; ++i) {
                std::int64_t v = load<std::int64_t>(b, i);
                // A uint64 of 2^63 or more is loaded as a negative int64, so all ones would look
                // like -1 and pass the range test; the extra U64 test catches it.
                if (toInt32 && (v > 0x7fffffff || v < -0x7fffffffLL - 1 || (type == DType::U64 && v < 0)))
                    throw ModelError(ModelError::Kind::unsupported, "64-bit value beyond the int32 range");
                out[i] = static_cast<Out>(v);
            }
            return;
        case DType::I4:
            for (std::int64_t i = 0; i < n; ++i) {
                // Sign-extends a nibble by hand: 15 becomes -1, 8 becomes -8, and 7 stays 7.
                std::int32_t v = static_cast<std::int32_t>(unpackBits(b, i, 4));
                out[i] = static_cast<Out>(v >= 8 ? v - 16 : v);
            }
            return;
        case DType::U1:
        case DType::U2:
        case DType::U3:
        case DType::U4:
        case DType::U6: {
            int bits = bitWidth(type);
            // Elements may straddle bytes and the lowest bits come first: byte 0x29 read as uint3
            // starts with 1, then 5.
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<Out>(unpackBits(b, i, bits));
            return;
        }
        default:
            // Reached for strings, and for the floating-point types when int32 output was
            // requested.
            throw ModelError(ModelError::Kind::unsupported, std::string("cannot decode ") + keyword(type) + " data");
    }
}
}  // namespace

void decodeToFloat(const std::uint8_t* b, DType type, std::int64_t n, float* out) {
    // An empty record may come with null pointers (an empty vector's data()),
    // which memcpy must never see, even for zero bytes.
    if (n <= 0) return;
    switch (type) {
        case DType::F32: std::memcpy(out, b, static_cast<std::size_t>(n) * 4); return;
        case DType::F16:
            for (std::int64_t i = 0; i < n; ++i) out[i] = halfToFloat(load<std::uint16_t>(b, i));
            return;
        case DType::BF16:
            for (std::int64_t i = 0; i < n; ++i) out[i] = bf16ToFloat(load<std::uint16_t>(b, i));
            return;
        case DType::F64:
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<double>(b, i));
            return;
        // No range check is needed for float output; large integers are rounded, so 16777217
        // becomes 16777216.
        default: decodeInts<float>(b, type, n, out, false); return;
    }
}

void decodeToInt(const std::uint8_t* b, DType type, std::int64_t n, std::int32_t* out) {
    // An empty record leaves `out` untouched and returns before the type is looked at, so even an
    // undecodable type does not throw here.
    if (n <= 0) return;
    decodeInts<std::int32_t>(b, type, n, out, true);
}

}  // namespace mlrt
