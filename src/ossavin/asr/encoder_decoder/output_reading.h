#pragma once
// Reading the float outputs of the encoder-decoder recognisers' models:
// elements at storage offsets whatever the element type, and the greedy
// choice over a score array.

#include <cstdint>
#include <optional>
#include <span>

#include "mlrt/array/multi_array.h"

namespace ossavin {

// The element at a storage offset as a 32-bit float: float32 and float16
// read straight from storage, other types converted from their value. The
// offset must lie inside the array.
float readFloatAtOffset(const mlrt::MultiArray& array, std::int64_t offset) noexcept;

// The index (row-major) of the largest score, the lowest on ties. Scores
// start from the most negative finite float and replace it only when
// strictly greater, so NaN never wins and an array of -inf gives 0. Nothing
// when the array is empty or holds only NaN: such scores carry no choice,
// and picking token 0 from them would decode garbage.
std::optional<std::int64_t> argmaxScores(const mlrt::MultiArray& scores);
std::optional<std::int64_t> argmaxScores(std::span<const float> scores);

}  // namespace ossavin
