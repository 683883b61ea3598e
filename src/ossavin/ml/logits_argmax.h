#pragma once
// Greedy per-frame token choice over a logits array of at least three
// dimensions: V = shape[2] values per frame, frames strides[1] elements apart.

#include <cstdint>
#include <vector>

#include "mlrt/array/multi_array.h"

namespace ossavin {

struct LogitsArgmax {
    // The index of the largest of each frame's V values (lowest index among
    // equals). Float32 logits are read in place; any other type is taken as
    // float16 and converted first. Frames whose values would lie outside the
    // array's storage are not read: the list then stops early.
    static std::vector<int> argmaxPerFrame(const mlrt::MultiArray& logits, int frames);
};

}  // namespace ossavin
