#pragma once
// Per-prediction options. An output backing is a caller-owned array that
// receives an output instead of a new array: it must have the output's shape
// (any data type and strides); it may be the very array given as an input,
// because outputs are written only after the whole program has run.

#include <map>
#include <string>

#include "mlrt/array/multi_array.h"

namespace mlrt {

struct PredictionOptions {
    std::map<std::string, MultiArray> outputBackings;
};

}  // namespace mlrt
