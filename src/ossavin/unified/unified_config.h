#pragma once
// The window geometry and model constants of one Parakeet Unified model set,
// the encoder precision, and the names of the model folder's files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossavin/download/model_variant_types.h"

namespace ossavin {

struct UnifiedConfig {
    std::int64_t leftFrames = 0;
    std::int64_t chunkFrames = 0;
    std::int64_t rightFrames = 0;
    std::int64_t sampleRate = 0;
    std::int64_t frameSamples = 0;
    std::int64_t melFeatures = 0;
    std::int64_t decoderLayers = 0;
    std::int64_t decoderHidden = 0;
    std::int64_t blankIdx = 0;
    std::int64_t maxSymbolsPerFrame = 0;

    // "70_13_13".
    std::string contextSuffix() const;
    std::int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    std::int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }
    std::int64_t chunkSamples() const { return chunkFrames * frameSamples; }
    std::int64_t rightSamples() const { return rightFrames * frameSamples; }

    // Throws std::invalid_argument naming the field when a record could not
    // describe a real model set: negative context counts, a chunk, sample
    // rate, frame size or model size of zero or less, a blank id outside
    // 32-bit range, or products beyond what a window may hold (an hour).
    void validate() const;

    // The constants every Parakeet Unified geometry shares, with the given
    // context counts.
    static UnifiedConfig standard(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames);

    bool operator==(const UnifiedConfig&) const = default;
};

// Cases in declaration order; the precision of a raw value ("int8", "fp16"),
// exact match only.
std::vector<UnifiedEncoderPrecision> allUnifiedEncoderPrecisions();
std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromString(std::string_view text);

// The Parakeet Unified model folder inside a models root.
namespace UnifiedModelFolder {
inline constexpr std::string_view folderName = "parakeet-unified-en-0.6b";
}

}  // namespace ossavin
