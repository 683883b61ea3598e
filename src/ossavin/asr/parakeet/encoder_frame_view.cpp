/*
 * Gives frame-by-frame access to a three-dimensional encoder output, whichever of its last two
 * axes holds the hidden values. The constructor checks the shape and type once and stores the
 * strides, the usable frame count and a raw data pointer. `copyFrame` then finds a frame by
 * pointer arithmetic and hands the copying to `stridedCopy`. The pointer refers to the array's own
 * storage, so that storage must outlive the view's use.
 */
#include "ossavin/asr/parakeet/encoder_frame_view.h"

#include <cstring>
#include <limits>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"

namespace ossavin {

// Strides count floats, not bytes, and `n` must not be negative. Contiguous data moves as one
// block, even between overlapping ranges; the element loop gives no such guarantee.
void stridedCopy(std::int64_t n, const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride) {
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) destination[i * destinationStride] = source[i * sourceStride];
}

EncoderFrameView::EncoderFrameView(const mlrt::MultiArray& encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(encoderOutput) {
    const mlrt::Shape& shape = encoderOutput.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeText(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // Axis 1 is tried first, so it is taken as hidden if both sizes fit. With 1024 expected, {1,
    // 1024, 188} has its 188 frames on axis 2.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeText(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    timeStride = encoderOutput.strides()[static_cast<std::size_t>(timeAxis)];
    hiddenStride = encoderOutput.strides()[static_cast<std::size_t>(hiddenAxis)];
    // Frames past the valid length are padding and stay out of reach: 188 frames with 150 valid
    // give 150.
    count = std::min(shape[static_cast<std::size_t>(timeAxis)], validLength);
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    // Must come before the pointer is taken, which reads the storage as 32-bit floats.
    if (encoderOutput.dataType() != mlrt::MultiArrayDataType::Float32)
        throw ASRError::processingFailed(std::string("Unsupported encoder output type: ") +
                                         mlrt::toString(encoderOutput.dataType()));
    // mlrt strides are never negative, so frame 0 is at the data pointer.
    timeBaseOffset = 0;
    basePointer = encoderOutput.dataAs<const float>();
}

// The destination needs room for `hiddenSize` values spaced `destinationStride` apart.
void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    // A zero stride would fill the whole frame with its first value.
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t lower = std::numeric_limits<std::int32_t>::min();
    if (hiddenSize > limit || hiddenSize < lower)
        throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (hiddenStride > limit || hiddenStride < lower)
        throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (destinationStride > limit || destinationStride < lower)
        throw ASRError::processingFailed("Destination stride exceeds supported range");
    stridedCopy(hiddenSize, source, hiddenStride, destination, destinationStride);
}

}  // namespace ossavin
