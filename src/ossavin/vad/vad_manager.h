#pragma once
// The Silero voice-activity detector: one compiled model ("unified 256 ms"
// form) that takes 4096 new samples of 16 kHz mono audio after the last 64
// samples of the previous chunk, with a recurrent hidden and cell state of
// 128 values each, and returns one speech probability and the next state.
//
//   inputs:  audio_input [1, 4160], hidden_state [1, 128], cell_state [1, 128]
//   outputs: vad_output (first element: the probability), new_hidden_state
//            and new_cell_state (first 128 elements each), found by exact
//            name first, then by case-insensitive containment
//
// A manager keeps no per-stream state: the recurrent state travels in
// VadState values the caller passes from one result to the next call, so
// one manager serves any number of signals and threads. Its model inputs are
// pooled arrays reused by every call; filling them, predicting and reading
// the outputs happen under one lock, so callers on several threads are
// served one chunk at a time, each with the result it would get alone.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/ml/ane_memory_optimizer.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/vad/vad_error.h"
#include "ossavin/vad/vad_types.h"
#include "platform/audio/pcm_buffer.h"

namespace ossavin {

class VadManager {
public:
    static constexpr int chunkSize = 4096;
    static constexpr int sampleRate = 16000;
    static constexpr int modelInputLength = VadState::contextLength + chunkSize;

    // Takes a loaded model. Its three inputs must exist as arrays that accept
    // the shapes above, otherwise VadError::invalidModel; a null model is
    // VadError::notInitialized. No file or network access.
    VadManager(VadConfig config, std::shared_ptr<const mlrt::Model> model);

    // Loads "silero-vad-unified-256ms-v6.2.1.mlmodelc" from the repository
    // folder "silero-vad" under modelsDirectory (the context's models root
    // when absent), downloading what is missing, under the hub's recovery
    // policy (a load that fails for a reason a fresh copy could cure purges
    // the folder and downloads once more). Load and download errors pass
    // through; a load that yields no such model is VadError::modelLoadingFailed,
    // and a models folder that is empty or relative VadError::noModelsFolder.
    static std::unique_ptr<VadManager> load(const VadConfig& config, const DownloadContext& context,
                                            const std::optional<std::filesystem::path>& modelsDirectory = std::nullopt,
                                            const DownloadProgressHandler& progressHandler = {});

    bool isAvailable() const noexcept { return static_cast<bool>(model_); }
    const VadConfig& config() const noexcept { return config_; }
    const VadConfig& currentConfig() const noexcept { return config_; }

    // One chunk: 4096 samples are used as they are, a longer chunk is cut to
    // its first 4096, a shorter one extended by repeating its last sample (an
    // empty one becomes zeros). Without a state the initial one is used.
    // Model failures are VadError::modelProcessingFailed.
    VadResult processChunk(std::span<const float> chunk,
                           const std::optional<VadState>& inputState = std::nullopt) const;
    // One result per 4096-sample chunk (the last may be shorter), each chunk
    // with the state of the one before. Stops with base::CancellationError
    // when the current task is cancelled.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples) const;
    std::vector<VadResult> process(std::span<const float> samples) const { return processAudioSamples(samples); }
    // A file the audio converter reads, as 16 kHz mono; its errors pass through.
    std::vector<VadResult> process(const std::filesystem::path& audioFile) const;
    // An audio buffer, converted to 16 kHz mono; conversion errors pass through.
    std::vector<VadResult> process(const platform::PcmBuffer& buffer) const;

    // Speech segments of samples (see vad_segmentation.h).
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) const;
    // Speech segments of results already computed over totalSamples samples.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    // The samples of each speech segment.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config) const;

    static VadStreamState makeStreamState() { return VadStreamState::initial(); }
    // One chunk of a stream: its probability, the start or end event it
    // makes (sample indices less or plus the padding), and the state for the
    // next chunk. Only the thresholds, the padding and the minimum silence
    // of the configuration apply.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds = false,
                                          int timeResolution = 1) const;

private:
    struct ModelOutput {
        float probability = 0;
        std::vector<float> hidden;
        std::vector<float> cell;
    };
    ModelOutput runModel(std::span<const float> chunk, const VadState& state) const;
    VadThresholds thresholds(const VadSegmentationConfig& config) const;

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    std::shared_ptr<const mlrt::Model> model_;
    mutable ANEMemoryOptimizer memoryOptimizer_;
    // Held while the pooled inputs are filled, the model predicts and the
    // outputs are read.
    mutable std::mutex predictionLock_;
};

}  // namespace ossavin
