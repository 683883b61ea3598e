/*
 * Checks the recogniser's numeric settings, supplies the standard set for a chosen context, and
 * converts encoder precisions from text. Code that builds a UnifiedConfig must call validate()
 * itself, because standard() does not check the frame counts it is given.
 */
#include "ossavin/unified/unified_config.h"

#include <stdexcept>

namespace ossavin {

// Joins the counts in the order left, chunk, right, so 70, 7 and 7 give "70_7_7".
std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

void UnifiedConfig::validate() const {
    // Throws on the first failed condition, so a caller learns of one problem at a time.
    auto require = [](bool ok, const char* what) {
        if (!ok) throw std::invalid_argument(std::string("UnifiedConfig: ") + what);
    };
    // Bounds chosen so that every derived product stays far inside 64 bits.
    constexpr std::int64_t maxFrames = 100'000;
    require(leftFrames >= 0 && leftFrames <= maxFrames, "leftFrames must lie in 0...100000");
    require(chunkFrames >= 1 && chunkFrames <= maxFrames, "chunkFrames must lie in 1...100000");
    require(rightFrames >= 0 && rightFrames <= maxFrames, "rightFrames must lie in 0...100000");
    require(sampleRate >= 1000 && sampleRate <= 768'000, "sampleRate must lie in 1000...768000");
    require(frameSamples >= 1 && frameSamples <= 1'000'000, "frameSamples must lie in 1...1000000");
    require(melFeatures >= 1 && melFeatures <= 4096, "melFeatures must lie in 1...4096");
    require(decoderLayers >= 1 && decoderLayers <= 64, "decoderLayers must lie in 1...64");
    require(decoderHidden >= 1 && decoderHidden <= 65536, "decoderHidden must lie in 1...65536");
    require(blankIdx >= 0 && blankIdx <= INT32_MAX, "blankIdx must lie in 0...2147483647");
    require(maxSymbolsPerFrame >= 1 && maxSymbolsPerFrame <= 1000, "maxSymbolsPerFrame must lie in 1...1000");
    // One window holds at most an hour of audio.
    require(windowSamples() <= sampleRate * 3600, "a window longer than an hour");
}

UnifiedConfig UnifiedConfig::standard(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames) {
    // The values are positional and must follow the field order of UnifiedConfig. A frame of 1280
    // samples at 16000 Hz lasts 80 ms.
    return UnifiedConfig{leftFrames, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10};
}

std::vector<UnifiedEncoderPrecision> allUnifiedEncoderPrecisions() {
    return {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};
}

// The match is exact and case-sensitive: "INT8" or an empty text gives nullopt, leaving the
// fallback to the caller.
std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromString(std::string_view text) {
    if (text == "int8") return UnifiedEncoderPrecision::int8;
    if (text == "fp16") return UnifiedEncoderPrecision::fp16;
    return std::nullopt;
}

}  // namespace ossavin
