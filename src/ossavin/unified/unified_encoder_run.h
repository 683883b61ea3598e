#pragma once
// One run of a Unified encoder over a window of samples: mel features, the
// prediction, and the checked outputs.

#include <cstdint>
#include <span>

#include "mlrt/model/model.h"
#include "ossavin/unified/unified_mel_extractor.h"

namespace ossavin {

struct UnifiedEncoderOutput {
    mlrt::MultiArray encoder;      // [1, H, F]
    std::int64_t validFrames = 0;  // min(F, encoder_length), never negative
};

// Throws ASRError processingFailed "Unified encoder failed to produce output"
// when "encoder" or "encoder_length" is missing or "encoder" has no frame
// axis; the model's own errors pass through.
UnifiedEncoderOutput runUnifiedEncoder(const mlrt::Model& encoder, const UnifiedMelExtractor& melExtractor,
                                       std::span<const float> window, std::int64_t validCount);

}  // namespace ossavin
