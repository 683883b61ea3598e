#pragma once
// Operations on any model array: fill, copy and the prefetch touch.

#include "mlrt/array/multi_array.h"

namespace ossavin {

// Sets every element to value (one block fill when the storage is dense).
void resetData(mlrt::MultiArray& array, double value);
// Copies source's elements into array by linear index (one block when both
// share type, shape and strides and the receiver is dense). Copies at most
// as many elements as the smaller array holds.
void copyData(mlrt::MultiArray& array, const mlrt::MultiArray& source);
// Reads the first and the last element (by linear index) and discards them.
void prefetchToNeuralEngine(const mlrt::MultiArray& array);

}  // namespace ossavin
