/*
 * Carries audio to an encoder's input: samples are scaled and run through the preprocessor, the
 * output is checked for size, and its frames are handed out in bounded passes and copied into
 * zero-padded buckets. The size check comes first because the later copy computes its indices from
 * the frame count without testing them against the array.
 */
#include "ossavin/asr/encoder_decoder/waveform_features.h"

#include <algorithm>

#include "ossavin/asr/encoder_decoder/output_reading.h"
#include "base/concurrency/cancellation.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

WaveformFeatures preprocessWaveform(const mlrt::Model& preprocessor, std::span<const float> audio, float scale,
                                    std::int64_t featureDim, const std::string& family) {
    mlrt::MultiArray waveform({1, static_cast<std::int64_t>(audio.size())}, mlrt::MultiArrayDataType::Float32);
    std::transform(audio.begin(), audio.end(), waveform.dataAs<float>(),
                   [scale](float sample) { return sample * scale; });
    const auto preprocessed = preprocessor.prediction(mlrt::DictionaryFeatureProvider{{"waveform", waveform}});
    WaveformFeatures result;
    result.features = requiredArrayOutput(*preprocessed, "features", family + " preprocessor produced no `features`");
    const auto& shape = result.features.shape();
    if (shape.size() < 2) throw ASRError::processingFailed(family + " `features` has shape " + shapeText(shape));
    result.frameCount = shape[1];
    // The frame count comes from the shape, so 100 frames of 560 values need 56,000 values in all.
    if (result.features.count() < result.frameCount * featureDim)
        throw ASRError::processingFailed(family + " `features` holds " + std::to_string(result.features.count()) +
                                         " values; " + std::to_string(result.frameCount * featureDim) + " are needed");
    return result;
}

void forEachFeaturePass(std::int64_t frameCount, std::int64_t maxFrames, const std::string& loggerName,
                        const std::function<void(std::int64_t first, std::int64_t frames)>& pass) {
    if (frameCount > maxFrames)
        AppLogger(loggerName)
            .info("audio longer than one pass (" + std::to_string(frameCount) + " frames); decoding in passes of " +
                  std::to_string(maxFrames));
    // 1200 frames with a maximum of 512 give passes (0, 512), (512, 512) and (1024, 176); zero
    // frames give none. maxFrames must be positive, or the loop would not advance.
    for (std::int64_t first = 0; first < frameCount; first += maxFrames) {
        base::checkCancellation();
        pass(first, std::min(maxFrames, frameCount - first));
    }
}

// The caller keeps frames within bucket and first + frames within the source's frame count;
// otherwise the copy would run past one of the arrays.
mlrt::MultiArray paddedFeatureRows(const mlrt::MultiArray& features, std::int64_t first, std::int64_t frames,
                                   std::int64_t bucket, std::int64_t featureDim) {
    mlrt::MultiArray rows({1, bucket, featureDim}, mlrt::MultiArrayDataType::Float32);
    float* data = rows.dataAs<float>();
    std::fill_n(data, rows.count(), 0.0f);
    // In a contiguous array the logical index is already the storage offset; otherwise offsetOf
    // maps it through the strides.
    const bool contiguous = features.isContiguous();
    for (std::int64_t i = 0; i < frames * featureDim; ++i) {
        const std::int64_t index = first * featureDim + i;
        data[i] = readFloatAtOffset(features, contiguous ? index : features.offsetOf(index));
    }
    return rows;
}

mlrt::MultiArray requiredArrayOutput(const mlrt::DictionaryFeatureProvider& result, const std::string& name,
                                     const std::string& missingMessage) {
    const auto value = result.featureValue(name);
    // A value of another kind under this name is treated like a missing one.
    if (!value || !value->multiArrayValue().isValid()) throw ASRError::processingFailed(missingMessage);
    return value->multiArrayValue();
}

// The value must fit in 32 bits, since the cast would change a larger one.
mlrt::MultiArray int32ScalarArray(std::int64_t value) {
    mlrt::MultiArray array({1}, mlrt::MultiArrayDataType::Int32);
    array.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

}  // namespace ossavin
