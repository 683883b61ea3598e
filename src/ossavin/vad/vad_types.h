#pragma once
// The Silero detector's values: its configuration, the recurrent state that
// travels from one chunk to the next, per-chunk results, the segmentation
// configuration with its sample counts, speech segments and the records of
// streaming detection. All are plain values that may cross threads.

#include <cstdint>
#include <optional>
#include <vector>

#include "mlrt/model/model_configuration.h"

namespace ossavin {

struct VadConfig {
    // A chunk is voice-active when its probability is at least this value.
    float defaultThreshold = 0.85f;
    // Carried with the configuration; no operation consults it.
    bool debugMode = false;
    mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaults() { return {}; }
};

struct VadState {
    static constexpr int stateLength = 128;
    static constexpr int contextLength = 64;

    std::vector<float> hiddenState;  // 128 values
    std::vector<float> cellState;    // 128 values
    std::vector<float> context;      // the last 64 samples of the previous chunk

    // 128 zeros, 128 zeros and 64 zeros.
    static VadState initial();
    bool operator==(const VadState&) const = default;
};

struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;  // probability >= the manager's defaultThreshold
    double processingTime = 0;   // wall-clock seconds of the chunk
    VadState outputState;        // pass with the next chunk
};

// The segmentation settings as the caller writes them; VadSegmentationConfig
// checks them once.
struct VadSegmentationSettings {
    double minSpeechDuration = 0.15;   // seconds: shortest speech region kept
    double minSilenceDuration = 0.75;  // seconds: silence that ends a region
    double maxSpeechDuration = 14.0;   // seconds: split length; +infinity means no limit
    double speechPadding = 0.1;        // seconds added before and after each region
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;  // explicit silence threshold
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;  // seconds a split candidate must exceed
    bool useMaxPossibleSilenceAtMaxSpeech = true;
};

// A checked segmentation configuration. Construction refuses, with
// VadError::invalidConfiguration naming the setting: a negative or
// not-a-number value, a threshold outside [0, 1], a non-positive maximum
// speech length, any infinite duration except the maximum speech length
// (infinite there means no limit), and durations beyond
// maximumDurationSeconds, which would have no sample count.
class VadSegmentationConfig {
public:
    static constexpr double maximumDurationSeconds = 1e7;

    VadSegmentationConfig() : VadSegmentationConfig(VadSegmentationSettings{}) {}
    explicit VadSegmentationConfig(const VadSegmentationSettings& settings);
    static VadSegmentationConfig defaults() { return {}; }

    const VadSegmentationSettings& settings() const noexcept { return settings_; }

    // negativeThreshold when set; otherwise base - offset, with 0.01 in place
    // of anything at or below 0.01.
    float effectiveNegativeThreshold(float baseThreshold) const;

    // Seconds × 16000, truncated.
    std::int64_t minSpeechSamples() const noexcept { return minSpeech_; }
    std::int64_t minSilenceSamples() const noexcept { return minSilence_; }
    std::int64_t paddingSamples() const noexcept { return padding_; }
    std::int64_t minSilenceAtMaxSpeechSamples() const noexcept { return minSplitSilence_; }
    // max(0, trunc(maxSpeechDuration × 16000) − 4096 − 2 × padding), or none
    // when the maximum is infinite.
    std::optional<std::int64_t> maxSpeechSamples() const noexcept { return maxSpeech_; }

private:
    VadSegmentationSettings settings_;
    std::int64_t minSpeech_ = 0;
    std::int64_t minSilence_ = 0;
    std::int64_t padding_ = 0;
    std::int64_t minSplitSilence_ = 0;
    std::optional<std::int64_t> maxSpeech_;
};

// The speech threshold T and the silence threshold N of a detection.
struct VadThresholds {
    float speech = 0;   // p >= speech is speech
    float silence = 0;  // p < silence is silence

    // Without an explicit negative threshold, T is the detector's threshold
    // and N the effective negative threshold below it; with one, N is that
    // value and T = min(N + offset, 1).
    static VadThresholds make(float defaultThreshold, const VadSegmentationConfig& config);
};

struct VadSegment {
    double startTime = 0;  // seconds
    double endTime = 0;

    double duration() const noexcept { return endTime - startTime; }
    std::int64_t startSample(int sampleRate) const noexcept;
    std::int64_t endSample(int sampleRate) const noexcept;
    std::int64_t sampleCount(int sampleRate) const noexcept { return endSample(sampleRate) - startSample(sampleRate); }
    bool operator==(const VadSegment&) const = default;
};

// A range of samples [start, end).
struct VadSampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const VadSampleRange&) const = default;
};

struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false;                     // inside speech
    std::optional<std::int64_t> tempEndSample;  // where the current silence began
    std::int64_t processedSamples = 0;          // samples consumed so far

    static VadStreamState initial() { return {}; }
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    std::optional<double> time;  // seconds, only when asked for

    bool isStart() const noexcept { return kind == Kind::speechStart; }
    bool isEnd() const noexcept { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace ossavin
