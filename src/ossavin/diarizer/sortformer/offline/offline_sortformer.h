#pragma once
// The whole-file Sortformer diarizer: the recording is cut into overlapping
// windows of `windowOutputFrames` model frames, each run through the
// whole-file model on its own, each window's four speaker slots matched to
// the result so far on their overlap, and the merged per-frame
// probabilities handed to a finalized timeline.
//
// The log-mel features are computed window by window from a sample source,
// so a long recording never has its whole mel array in memory; a file is
// read through a memory-mapped temporary copy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "mlrt/model/model_configuration.h"
#include "ossavin/diarizer/diarizer_contract.h"
#include "ossavin/diarizer/diarizer_timeline.h"
#include "ossavin/diarizer/sortformer/sortformer_types.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_mel_spectrogram.h"
#include "ossavin/shared/audio_sample_source.h"

namespace ossavin {

struct OfflineSortformerConfig {
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    // Model output frames per window (384 for the published model).
    int windowOutputFrames = 384;
    int subsamplingFactor = 8;
    int numSpeakers = 4;
    int melFeatures = 128;
    int sampleRate = 16000;
    int melWindow = 400;
    int melStride = 160;
    // Output frames shared by consecutive windows.
    int overlapOutputFrames = 100;

    OfflineSortformerConfig() = default;
    OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision, int overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}
    static OfflineSortformerConfig offlineV2_1() { return {ModelNames::Sortformer::ModelPrecision::fp16, 100}; }

    float frameDurationSeconds() const noexcept {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    int windowMelFrames() const noexcept { return windowOutputFrames * subsamplingFactor; }
    // Refuses (configurationError) a window outside 1...8192 frames and
    // changed mel or speaker sizes.
    void validate() const;
};

class OfflineSortformerModels {
public:
    OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<mlrt::Model> main,
                            double compilationDuration);

    // Compiled model folders only (extension "mlmodelc"); anything else is
    // refused with modelLoadFailed.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all);
    static OfflineSortformerModels loadFromHub(
        const DownloadContext& context, const OfflineSortformerConfig& config,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all, const DownloadProgressHandler& progressHandler = {});

    // Frame-major mel features of one window → the model's "speaker_preds",
    // frame-major; frames from `validMelFrames` on are fed as zeros.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames) const;

    const mlrt::Model& mainModel() const noexcept { return *mainModel_; }
    double compilationDuration() const noexcept { return compilationDuration_; }

private:
    std::shared_ptr<mlrt::Model> mainModel_;
    double compilationDuration_ = 0;
    OfflineSortformerConfig config_;
    mlrt::MultiArray melArray_;
    mlrt::MultiArray melLengthArray_;
};

namespace SortformerSpeakerStitcher {
// Element k is the global slot window slot k is assigned to: the
// permutation that best correlates the window with the result over the
// `frames` overlap frames (identity on ties and on too little data).
std::vector<int> alignment(std::span<const float> global, std::span<const float> window, std::int64_t frames,
                           int numSpeakers);
}  // namespace SortformerSpeakerStitcher

class OfflineSortformerDiarizer {
public:
    explicit OfflineSortformerDiarizer(const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    const OfflineSortformerConfig& config() const noexcept { return config_; }
    bool isAvailable() const;

    void initialize(const std::filesystem::path& modelPath, mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all);
    void initializeFromHub(const DownloadContext& context, mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all,
                           const DownloadProgressHandler& progressHandler = {});
    void initialize(OfflineSortformerModels models);

    // Samples at `sourceSampleRate` (absent: the configuration's rate).
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    // 16 kHz samples from any source; the features are made window by window.
    // The task is checked for cancellation before every window
    // (base::CancellationError; nothing is returned).
    std::shared_ptr<DiarizerTimeline> processComplete(const AudioSampleSource& source);
    // The file is converted into a memory-mapped temporary copy, deleted afterwards.
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile);

    // Mel frames [first, first + count) of the centred whole-recording
    // front end, frame-major, computed from the samples they need only.
    std::vector<float> windowFeatures(const AudioSampleSource& source, std::int64_t first, std::int64_t count);

private:
    AppLogger logger_;
    OfflineSortformerConfig config_;
    DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram mel_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace ossavin
