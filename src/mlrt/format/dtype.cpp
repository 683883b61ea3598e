/*
 * Maps the scalar type words of the text format to enum values and back, and answers width and
 * range questions about them. One constant table serves both directions of the mapping, while
 * widths and limits come from separate switches. A new type therefore has to be added to the table
 * and to each switch that should know it. The parser uses the limits to check literals, and the
 * blob decoder uses the widths to find elements.
 */
#include "mlrt/format/dtype.h"

#include <array>
#include <utility>

namespace mlrt {

namespace {
// Holds one entry per DType value. The array size is explicit, so it must grow with the list: a
// larger size than the list would leave entries with an empty word that map to Bool.
constexpr std::array<std::pair<std::string_view, DType>, 20> kWords{{
    {"bool", DType::Bool}, {"string", DType::String}, {"fp16", DType::F16},   {"fp32", DType::F32},
    {"fp64", DType::F64},  {"bf16", DType::BF16},     {"int4", DType::I4},    {"int8", DType::I8},
    {"int16", DType::I16}, {"int32", DType::I32},     {"int64", DType::I64},  {"uint1", DType::U1},
    {"uint2", DType::U2},  {"uint3", DType::U3},      {"uint4", DType::U4},   {"uint6", DType::U6},
    {"uint8", DType::U8},  {"uint16", DType::U16},    {"uint32", DType::U32}, {"uint64", DType::U64},
}};
}  // namespace

// The match is exact and case-sensitive. An unknown word is an ordinary result, not an error,
// since the parser also calls this to find out whether an identifier names a type.
std::optional<DType> dtypeFromKeyword(std::string_view word) noexcept {
    for (auto& [w, t] : kWords)
        if (w == word) return t;
    return std::nullopt;
}

const char* keyword(DType type) noexcept {
    // Returning data() as a C string works only because each view covers a whole, null-terminated
    // string literal.
    for (auto& [w, t] : kWords)
        if (t == type) return w.data();
    return "?";
}

// Bool is not counted as an integer, so callers that accept both must test for it separately.
bool isInteger(DType t) noexcept { return t != DType::Bool && t != DType::String && !isFloat(t); }

// Width of an element in packed data. Bool takes a whole byte there, unlike uint1.
int bitWidth(DType t) noexcept {
    switch (t) {
        case DType::Bool: return 8;
        case DType::String: return 0;
        case DType::F16:
        case DType::BF16:
        case DType::I16:
        case DType::U16: return 16;
        case DType::F32:
        case DType::I32:
        case DType::U32: return 32;
        case DType::F64:
        case DType::I64:
        case DType::U64: return 64;
        case DType::I4:
        case DType::U4: return 4;
        case DType::I8:
        case DType::U8: return 8;
        case DType::U1: return 1;
        case DType::U2: return 2;
        case DType::U3: return 3;
        case DType::U6: return 6;
    }
    return 0;
}

// Unsigned types and Bool share the default of 0.
std::int64_t integerMin(DType t) noexcept {
    switch (t) {
        case DType::I4: return -8;
        case DType::I8: return -128;
        case DType::I16: return -32768;
        case DType::I32: return -2147483648LL;
        case DType::I64: return INT64_MIN;
        default: return 0;
    }
}

// Unsigned limits are 2^bits - 1 (uint6: 63); signed ones give up a bit for the sign (int4: 7).
std::int64_t integerMax(DType t) noexcept {
    switch (t) {
        case DType::Bool:
        case DType::U1: return 1;
        case DType::U2: return 3;
        case DType::U3: return 7;
        case DType::I4: return 7;
        case DType::U4: return 15;
        case DType::U6: return 63;
        case DType::I8: return 127;
        case DType::U8: return 255;
        case DType::I16: return 32767;
        case DType::U16: return 65535;
        case DType::I32: return 2147483647LL;
        case DType::U32: return 4294967295LL;
        default: return INT64_MAX;
    }
}

}  // namespace mlrt
