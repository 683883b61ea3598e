#pragma once
// The scalar data types of the ML-program text format.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mlrt {

enum class DType : std::uint8_t {
    Bool,
    String,
    F16,
    F32,
    F64,
    BF16,
    I4,
    I8,
    I16,
    I32,
    I64,
    U1,
    U2,
    U3,
    U4,
    U6,
    U8,
    U16,
    U32,
    U64,
};

std::optional<DType> dtypeFromKeyword(std::string_view word) noexcept;
const char* keyword(DType type) noexcept;
// fp16, fp32, fp64, bf16. Inline: tensors ask it for every element they read.
constexpr bool isFloat(DType t) noexcept {
    return t == DType::F16 || t == DType::F32 || t == DType::F64 || t == DType::BF16;
}
bool isInteger(DType type) noexcept;  // every intN / uintN
int bitWidth(DType type) noexcept;    // 0 for string
// Smallest and largest value of an integer type.
std::int64_t integerMin(DType type) noexcept;
std::int64_t integerMax(DType type) noexcept;

}  // namespace mlrt
