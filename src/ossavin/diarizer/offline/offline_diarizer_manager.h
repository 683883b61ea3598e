#pragma once
// The front object of whole-recording speaker diarization. It holds one
// configuration and the loaded model set, prepares the models (with one
// purge-and-retry when a load fails), and runs a diarization in two phases:
// `prepare` runs segmentation and embedding extraction side by side, joined
// by a bounded chunk channel, and `cluster` turns the result into speaker
// turns on the calling thread. The `process` operations chain both.
//
// Not synchronised: callers serialise model preparation against runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/diarizer/diarizer_types.h"
#include "ossavin/diarizer/offline/offline_clustering.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/diarizer/offline/offline_diarizer_models.h"
#include "ossavin/diarizer/offline/segmentation_chunk_channel.h"
#include "ossavin/download/download_context.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_sample_source.h"

namespace ossavin {

class OfflineDiarizerManager {
public:
    // (chunks handed on so far, expected chunks); called from the
    // segmentation worker's thread.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;
    // Loads the model set from a models root; the default loads through the
    // download layer of the manager's context.
    using ModelSetLoader =
        std::function<OfflineDiarizerModels(const std::filesystem::path& modelsRoot, mlrt::ComputeUnits computeUnits)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config, DownloadContext context = DownloadContext::standard(),
                                    ModelSetLoader loader = {});

    void initialize(OfflineDiarizerModels models);
    const std::optional<OfflineDiarizerModels>& models() const noexcept { return models_; }

    // Loads the models from `directory` (the context's models root when
    // absent). A failed load purges the root's diarization repository folder
    // and loads once more; the second error is thrown. With
    // `forceRedownload` the folder is purged first. Throws
    // OfflineDiarizationError::modelNotLoaded when no models root is known.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all, bool forceRedownload = false);

    // The models root of a run: the named folder in normal form, else the
    // context's root. Never a folder beside the named one, never the shared
    // temporary folder; throws modelNotLoaded when neither is given.
    static std::filesystem::path resolveModelsRoot(const std::optional<std::filesystem::path>& directory,
                                                   const DownloadContext& context);

    // Segmentation and embedding extraction of the whole source. Throws the
    // configuration's, models', source's and workers' errors.
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds = 0,
                                const ProgressCallback& progress = {});
    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progress = {});
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progress = {});
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds = 0,
                              const ProgressCallback& progress = {});
    // Decodes the file to a private temporary file, which is removed
    // whether or not the run succeeds.
    DiarizationResult process(const std::filesystem::path& audioFile, const ProgressCallback& progress = {});

    // Chunks the channel between the two workers holds at most.
    void setChannelCapacity(std::size_t capacity) noexcept { channelCapacity_ = capacity; }

private:
    void prewarmModels() const;

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    DownloadContext context_;
    ModelSetLoader loader_;
    std::optional<OfflineDiarizerModels> models_;
    std::size_t channelCapacity_ = SegmentationChunkChannel::defaultCapacity;
};

}  // namespace ossavin
