#pragma once
// The Inflect engine's files and loaded models. InflectResourceDownloader
// makes sure the variant's nine compiled models (encoder.mlmodelc and one
// synthesizer per frame bucket) are complete in <base>/inflect-v2-coreml/
// <variant>, downloading the variant when any is missing or incomplete;
// InflectModelStore loads the encoder once and each synthesizer bucket the
// first time a chunk needs it, and keeps them until unload().
//
// Thread-safe: loading is serialised on the store; the models it hands out
// may serve any number of predictions at once.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "mlrt/model/model.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/inflect/inflect_types.h"
#include "ossavin/tts/styletts2/styletts2_resource_downloader.h"

namespace ossavin {

namespace InflectResourceDownloader {
// The variant's folder; downloadFailed with the hub's error text.
std::filesystem::path ensureModels(InflectVariant variant, const TtsModelLocation& location,
                                   const DownloadProgressHandler& progressHandler = {});
}  // namespace InflectResourceDownloader

struct InflectStoreOptions {
    InflectVariant variant = InflectVariant::nano;
    TtsModelLocation location;
    mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all;
    // Threads one prediction may use; 0: all cores.
    int maximumThreads = 0;
};

class InflectModelStore {
public:
    using ModelPtr = std::shared_ptr<const mlrt::Model>;
    struct Bucket {
        ModelPtr model;
        int frames = 0;
    };

    explicit InflectModelStore(InflectStoreOptions options);

    // Downloads what is missing and loads the encoder, once. Errors pass
    // through (modelFileNotFound, corruptedModel, downloadFailed).
    void loadIfNeeded();
    // notInitialized when no encoder is loaded.
    ModelPtr encoder() const;
    // The synthesizer of the smallest bucket holding `frames`;
    // durationOverflow above 2048, notInitialized before the folder is known.
    Bucket synthesizer(std::int64_t frames);
    // The smallest bucket holding `frames`; durationOverflow above 2048.
    static int bucketFor(std::int64_t frames);
    void unload();

    InflectVariant variant() const noexcept { return options_.variant; }

private:
    ModelPtr loadModel(const std::filesystem::path& folder, const std::string& fileName) const;

    AppLogger logger_{"InflectModelStore"};
    InflectStoreOptions options_;
    mutable std::mutex mutex_;
    ModelPtr encoder_;
    std::map<int, ModelPtr> buckets_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace ossavin
