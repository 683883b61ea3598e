/*
 * Turns one window of samples into mel features, runs the encoder on them and returns the result
 * once the outputs it reads have been checked.
 */
#include "ossavin/unified/unified_encoder_run.h"

#include <algorithm>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/unified/unified_feature_providers.h"

namespace ossavin {

UnifiedEncoderOutput runUnifiedEncoder(const mlrt::Model& encoder, const UnifiedMelExtractor& melExtractor,
                                       std::span<const float> window, std::int64_t validCount) {
    auto features = melExtractor.features(window, validCount);
    auto outputs = encoder.prediction(UnifiedEncoderFeatureProvider(features.mel, features.length));
    auto encoded = outputs->featureValue("encoder");
    auto length = outputs->featureValue("encoder_length");
    // The rank test has to pass before shape()[2] is read below.
    if (!encoded || !length || !encoded->multiArrayValue().isValid() || encoded->multiArrayValue().rank() < 3 ||
        length->multiArrayValue().count() < 1)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    UnifiedEncoderOutput out;
    out.encoder = encoded->multiArrayValue();
    const auto reported = static_cast<std::int64_t>(length->multiArrayValue().value(0));
    // Keeps the count within the frames the array holds: with F = 96, a reported 98 becomes 96 and
    // -1 becomes 0.
    out.validFrames = std::clamp<std::int64_t>(reported, 0, out.encoder.shape()[2]);
    return out;
}

}  // namespace ossavin
