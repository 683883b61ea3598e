#pragma once
// A read-only strided view over an encoder output of layout [1, hidden, time]
// or [1, time, hidden] (Float32) that copies one frame into a caller buffer.
// The view keeps the array alive and is valid while the array is unchanged.

#include <cstdint>
#include <string>

#include "mlrt/array/multi_array.h"

namespace ossavin {

struct EncoderFrameView {
    std::int64_t hiddenSize = 0;
    std::int64_t count = 0;  // usable frames: min(time dimension, valid length)
    mlrt::MultiArray array;
    int timeAxis = 2;
    int hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;

    // Throws ASRError::processingFailed on a wrong rank, batch, hidden size,
    // an empty view or a data type other than Float32.
    EncoderFrameView(const mlrt::MultiArray& encoderOutput, std::int64_t validLength, std::int64_t expectedHiddenSize);

    // Copies frame `index` to destination[0], destination[stride], ...
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

// Strided single-precision copy of n values (BLAS scopy semantics for
// non-negative strides).
void stridedCopy(std::int64_t n, const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride);

}  // namespace ossavin
