/*
 * Reads arrays out of model predictions without assuming how they are laid out in memory. The
 * lookups turn a missing or non-array output into nullopt or an invalid array, leaving the error
 * to the caller. The other helpers walk the arrays by stride.
 */
#include "ossavin/asr/encoder_decoder/output_reading.h"

#include <algorithm>

#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

std::optional<mlrt::MultiArray> findArrayOutput(const mlrt::FeatureProvider& provider, const std::string& name) {
    auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue().isValid()) return std::nullopt;
    return value->multiArrayValue();
}

mlrt::MultiArray arrayOutputOrInvalid(const mlrt::FeatureProvider& provider, const std::string& name) {
    return findArrayOutput(provider, name).value_or(mlrt::MultiArray{});
}

// Copies one time step of batch 0 from a [batch, depth, time] array into a packed [1, depth, 1]
// array. With strides 20, 5, 1 and t = 2, it reads offsets 2, 7, 12 and so on.
mlrt::MultiArray frameAt(const mlrt::MultiArray& source, std::int64_t t) {
    const std::int64_t depth = source.shape()[1];
    mlrt::MultiArray frame({1, depth, 1}, mlrt::MultiArrayDataType::Float32);
    float* destination = frame.dataAs<float>();
    const std::int64_t start = source.offsetOf(mlrt::Shape{0, 0, t});
    const std::int64_t stride = source.strides()[1];
    for (std::int64_t i = 0; i < depth; ++i)
        destination[i] = static_cast<float>(source.valueAtOffset(start + i * stride));
    return frame;
}

std::string shapeText(const mlrt::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::vector<std::int32_t> argmaxPositions(const mlrt::MultiArray& scores, std::int64_t positions,
                                          const std::string& what) {
    const auto& shape = scores.shape();
    // Checked before the strides are read, since axes 1 and 2 must exist.
    if (!scores.isValid() || shape.size() != 3 || shape[0] < 1 || shape[1] < positions || shape[2] < 1)
        throw ASRError::processingFailed(what + " has shape " + shapeText(shape) + "; [1, at least " +
                                         std::to_string(positions) + ", V] is needed");
    const auto rowStride = scores.strides()[1];
    const auto columnStride = scores.strides()[2];
    const auto width = shape[2];
    std::vector<std::int32_t> choices;
    choices.reserve(static_cast<std::size_t>(std::max<std::int64_t>(positions, 0)));
    for (std::int64_t row = 0; row < positions; ++row) {
        // Searches one row of batch 0 in place, without copying the scores. No result means the
        // row held only NaN, which is reported with its position.
        const auto best = argmaxStrided(scores, row * rowStride, columnStride, width);
        if (!best) throw ASRError::processingFailed(what + " holds only NaN at position " + std::to_string(row));
        choices.push_back(static_cast<std::int32_t>(*best));
    }
    return choices;
}

}  // namespace ossavin
