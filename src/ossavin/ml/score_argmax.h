#pragma once
// Reading scores out of a model's output array whatever its element type,
// and the greedy choice over them, shared by the recognisers and the
// synthesis front ends.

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

// The same choice over `count` elements of an array, the first at storage
// offset `start` and each next one `stride` elements further (one row of a
// larger score array). The caller keeps every offset inside the array.
std::optional<std::int64_t> argmaxStrided(const mlrt::MultiArray& scores, std::int64_t start, std::int64_t stride,
                                          std::int64_t count) noexcept;

}  // namespace ossavin
