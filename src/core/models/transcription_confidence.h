#pragma once
// The rule that marks a finished transcript as worth reviewing because the
// model's own confidence was low.

#include <optional>

namespace vantoril::core {

struct TranscriptionConfidence {
    TranscriptionConfidence() = delete;

    static constexpr double lowThreshold = 0.9;
    // Seconds of audio below which a transcript is never flagged.
    static constexpr double minimumFlaggedDuration = 5.0;

    // True only when a confidence is present and strictly below lowThreshold,
    // the audio lasts at least minimumFlaggedDuration and there is text.
    // Comparisons with NaN are false, so NaN never flags.
    static constexpr bool flags(std::optional<double> confidence, double audioDuration, bool hasText) {
        return confidence.has_value() && *confidence < lowThreshold && audioDuration >= minimumFlaggedDuration &&
               hasText;
    }
};

}  // namespace vantoril::core
