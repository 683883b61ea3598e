#pragma once
// The values the Sortformer and Nemotron 3 diarizers start from: the
// Sortformer configurations, the fields of their streaming state and profiles, and the
// Sortformer mel front end. The streaming Sortformer configuration itself
// lives with its model names (ossavin/download/model_names_diarization.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ossavin/shared/audio_mel_spectrogram.h"

namespace ossavin {

struct OfflineSortformerConfig {
    int windowOutputFrames = 384;
    int subsamplingFactor = 8;
    int numSpeakers = 4;
    int melFeatures = 128;
    int sampleRate = 16000;
    int melWindow = 400;
    int melStride = 160;
    int overlapOutputFrames = 100;

    bool operator==(const OfflineSortformerConfig&) const = default;
};

struct SortformerStreamingState {
    std::optional<std::vector<float>> spkcachePreds;
    std::optional<std::vector<float>> fifoPreds;
};

// Where a Nemotron 3 run spent its time, in seconds.
struct Nemotron3PipelineProfile {
    double melSeconds = 0;
    double chunkSliceSeconds = 0;
    double inferenceSeconds = 0;
    double inputPrepSeconds = 0;
    double predictSeconds = 0;
    double readbackSeconds = 0;
    double stateUpdateSeconds = 0;
    double outputAppendSeconds = 0;
    double totalSeconds = 0;
    std::int64_t chunkCount = 0;
    std::int64_t skippedChunks = 0;

    bool operator==(const Nemotron3PipelineProfile&) const = default;
};

// The streaming Sortformer's mel front end: 16 kHz, 128 bands, a 512-point
// transform, hop 160, window 400 (symmetric Hann), pre-emphasis 0.97 and
// 2^-24 added before the logarithm.
inline AudioMelSpectrogram::Options sortformerMelSpectrogramOptions() {
    AudioMelSpectrogram::Options options;
    options.sampleRate = 16000;
    options.nMels = 128;
    options.nFFT = 512;
    options.hopLength = 160;
    options.winLength = 400;
    options.preemph = 0.97f;
    options.padTo = 1;
    options.logFloor = 5.9604645e-08f;
    options.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    options.windowPeriodic = false;
    return options;
}

// Logger categories of the Sortformer and Nemotron 3 types.
inline constexpr const char* sortformerDiarizerLogCategory = "SortformerDiarizerPipeline";
inline constexpr const char* offlineSortformerDiarizerLogCategory = "OfflineSortformerDiarizer";
inline constexpr const char* sortformerStateUpdaterLogCategory = "SortformerStateUpdater";
inline constexpr const char* nemotron3DiarizerLogCategory = "Nemotron3Diarizer";

}  // namespace ossavin
