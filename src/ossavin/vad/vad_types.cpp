#include "ossavin/vad/vad_types.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ossavin/vad/vad_error.h"

namespace ossavin {

namespace {

constexpr double kSegmentationRate = 16000.0;
constexpr std::int64_t kSegmentationChunk = 4096;

// Seconds of a finite, non-negative duration as a truncated sample count.
std::int64_t durationSamples(const char* name, double seconds) {
    if (!(seconds >= 0)) throw VadError::invalidConfiguration(std::string(name) + " must be zero or more seconds");
    if (!std::isfinite(seconds) || seconds > VadSegmentationConfig::maximumDurationSeconds)
        throw VadError::invalidConfiguration(std::string(name) + " must be a finite number of seconds");
    return static_cast<std::int64_t>(seconds * kSegmentationRate);
}

void checkUnitInterval(const char* name, float value) {
    if (!(value >= 0.0f && value <= 1.0f))
        throw VadError::invalidConfiguration(std::string(name) + " must lie between 0 and 1");
}

}  // namespace

VadState VadState::initial() {
    return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
            std::vector<float>(contextLength, 0.0f)};
}

VadSegmentationConfig::VadSegmentationConfig(const VadSegmentationSettings& settings) : settings_(settings) {
    minSpeech_ = durationSamples("minSpeechDuration", settings.minSpeechDuration);
    minSilence_ = durationSamples("minSilenceDuration", settings.minSilenceDuration);
    padding_ = durationSamples("speechPadding", settings.speechPadding);
    minSplitSilence_ = durationSamples("minSilenceAtMaxSpeech", settings.minSilenceAtMaxSpeech);
    const double maximum = settings.maxSpeechDuration;
    if (!(maximum > 0)) throw VadError::invalidConfiguration("maxSpeechDuration must be more than zero seconds");
    if (!std::isinf(maximum))
        maxSpeech_ = std::max<std::int64_t>(
            0, durationSamples("maxSpeechDuration", maximum) - kSegmentationChunk - 2 * padding_);
    checkUnitInterval("silenceThresholdForSplit", settings.silenceThresholdForSplit);
    if (settings.negativeThreshold) checkUnitInterval("negativeThreshold", *settings.negativeThreshold);
    if (!(settings.negativeThresholdOffset >= 0.0f) || !std::isfinite(settings.negativeThresholdOffset))
        throw VadError::invalidConfiguration("negativeThresholdOffset must be a finite value of zero or more");
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (settings_.negativeThreshold) return *settings_.negativeThreshold;
    const float lowered = baseThreshold - settings_.negativeThresholdOffset;
    return lowered <= 0.01f ? 0.01f : lowered;
}

VadThresholds VadThresholds::make(float defaultThreshold, const VadSegmentationConfig& config) {
    const auto& settings = config.settings();
    if (settings.negativeThreshold)
        return {std::min(*settings.negativeThreshold + settings.negativeThresholdOffset, 1.0f),
                *settings.negativeThreshold};
    return {defaultThreshold, config.effectiveNegativeThreshold(defaultThreshold)};
}

std::int64_t VadSegment::startSample(int sampleRate) const noexcept {
    return static_cast<std::int64_t>(startTime * sampleRate);
}

std::int64_t VadSegment::endSample(int sampleRate) const noexcept {
    return static_cast<std::int64_t>(endTime * sampleRate);
}

}  // namespace ossavin
