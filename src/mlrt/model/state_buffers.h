#pragma once
// The buffers a new state starts from: zeros, or arrays the caller already
// holds (a prefill's key/value cache), taken over without a copy where their
// layout allows.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mlrt/array/multi_array.h"

namespace mlrt {

// One half-float buffer per state of `states` (name and shape), in order.
// A state missing from `initial` starts zero-filled. A given array of
// contiguous half floats of the state's shape becomes the buffer itself (its
// storage is shared, so predictions update it in place), unless it overlaps
// an array already taken for another state; any other array of the state's
// shape and of any data type has its values converted into a new buffer.
// Throws ModelError (featureType) for a name that is no state, an array
// without data or of another shape, before anything is allocated.
std::vector<MultiArray> stateBuffers(const std::vector<std::pair<std::string, Shape>>& states,
                                     const std::map<std::string, MultiArray>& initial);

}  // namespace mlrt
