#pragma once
// Reading the outputs of the recognisers' models: a named array output,
// one time step of a [1, D, T] array, and the greedy choice at each row of a
// score array (score_argmax.h reads single elements and rows).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/feature_provider.h"
#include "ossavin/ml/score_argmax.h"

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

// The greedy choice at each of the first `positions` rows of a
// [1, rows, V] score array, read through its strides. An array of another
// rank or with fewer rows, and a row holding only NaN, are
// ASRError::processingFailed naming `what`.
std::vector<std::int32_t> argmaxPositions(const mlrt::MultiArray& scores, std::int64_t positions,
                                          const std::string& what);

// "[d0, d1, ...]".
std::string shapeText(const mlrt::Shape& shape);

}  // namespace ossavin
