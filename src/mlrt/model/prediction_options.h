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
    // Whether the model keeps the buffers this prediction used for its next
    // one, which then does not map and fault them in again: right for a
    // model predicted over and over (a decode step). A model run once per
    // request (a prefill, a vocoder) passes false, so that its scratch is
    // freed when the prediction ends instead of staying resident until the
    // next request; the results are the same either way.
    bool keepBuffers = true;
};

}  // namespace mlrt
