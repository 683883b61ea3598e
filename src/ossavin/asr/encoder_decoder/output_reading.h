#pragma once
// Reading the outputs of the recognisers' models: a named array output,
// one time step of a [1, D, T] array, elements at storage offsets whatever
// the element type, and the greedy choice over a score array.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/feature_provider.h"

namespace ossavin {

// The named output when it is a valid array; nothing when the provider lacks
// it or holds something else under that name.
std::optional<mlrt::MultiArray> findArrayOutput(const mlrt::FeatureProvider& provider, const std::string& name);

// The same, with an invalid (default) array standing for a missing output.
mlrt::MultiArray arrayOutputOrInvalid(const mlrt::FeatureProvider& provider, const std::string& name);

// Element (0, i, t) of a [1, D, T] array for every i, read through its
// strides, as a contiguous float [1, D, 1] array. The caller checks the rank;
// a `t` outside the array is the runtime's error.
mlrt::MultiArray frameAt(const mlrt::MultiArray& source, std::int64_t t);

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

// The greedy choice at each of the first `positions` rows of a
// [1, rows, V] score array, read through its strides. An array of another
// rank or with fewer rows, and a row holding only NaN, are
// ASRError::processingFailed naming `what`.
std::vector<std::int32_t> argmaxPositions(const mlrt::MultiArray& scores, std::int64_t positions,
                                          const std::string& what);

// "[d0, d1, ...]".
std::string shapeText(const mlrt::Shape& shape);

}  // namespace ossavin
