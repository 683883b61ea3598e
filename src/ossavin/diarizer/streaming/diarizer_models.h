#pragma once
// The two compiled models of the streaming diarizer: the segmentation model
// (10 s of 16 kHz audio to per-frame scores of seven speaker classes) and the
// speaker-embedding model (the same audio plus a per-frame speaker mask to a
// 256-value embedding). They come from the diarizer's repository in the model
// cache (downloaded when missing) or from two local compiled model folders.
//
// A plain value: copies share the two loaded models, which are immutable and
// may predict on several threads at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/fs/environment.h"
#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"

namespace ossavin {

// The package's name for its compiled-model diarization family: a type with
// no members that callers may name; it cannot be made.
struct CoreMLDiarizer {
    CoreMLDiarizer() = delete;
};

struct DiarizerModels {
    std::shared_ptr<mlrt::Model> segmentationModel;
    std::shared_ptr<mlrt::Model> embeddingModel;
    // Wall-clock seconds of the call that produced the value (download included).
    double compilationDuration = 0;

    // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
    static std::set<std::string> requiredModelNames();

    // Makes sure the repository is in the cache and loads both models.
    // `to` names the folder that holds the repository's files: a folder
    // called "speaker-diarization" holds them itself; any other folder holds
    // them in its own "speaker-diarization" sub-folder, never in a sibling.
    // Without `to`, the context's models root is used.
    static DiarizerModels download(const DownloadContext& context,
                                   const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    // The download step already skips files that are present.
    static DiarizerModels downloadIfNeeded(const DownloadContext& context,
                                           const std::optional<std::filesystem::path>& to = std::nullopt,
                                           const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                           const DownloadProgressHandler& progressHandler = {}) {
        return download(context, to, configuration, progressHandler);
    }
    // Loads two compiled model folders; no hub access. Load errors pass through.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt);

    // <models root>/speaker-diarization.
    static std::filesystem::path defaultModelsDirectory(const DownloadContext& context);
    // CPU and accelerator when the environment has a variable CI (any value),
    // otherwise every compute unit; low-precision accumulation allowed.
    static mlrt::ModelConfiguration defaultConfiguration(
        const base::fs::Environment& env = base::fs::Environment::process());
};

}  // namespace ossavin
