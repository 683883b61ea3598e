#pragma once
// The Supertonic-3 files and models on this machine. The downloader makes
// the repository folder "supertonic-3" under the models root whole (fetching
// it from the hub when a required file is missing or unfinished) and fetches
// single voice-style files. The store, one per initialisation of the
// manager, reads "tts.json" and loads the text encoder, duration predictor,
// vocoder and the vector estimator of its variant; bucketed estimators load
// on first need.
//
// Every store member is safe to call from several threads: one lock guards
// the fields and is held while models load, so two first loads of one store
// share one load and two callers of a new bucket load it once. The cache
// check and the download run under the repository's folder lock, so stores
// loading the same folder at once download it once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/supertonic/supertonic3_types.h"

namespace ossavin {

namespace Supertonic3ResourceDownloader {
// The repository folder (models root + "supertonic-3"), downloaded first
// unless every required file of the variant is present and complete. The
// models root is `directory`, or the context's synthesis cache + "Models",
// made when missing. A failed download is Supertonic3Error::downloadFailed.
std::filesystem::path ensureModels(const DownloadContext& context,
                                   const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant,
                                   const DownloadProgressHandler& progressHandler = {});
// The voice's style file, fetched alone when it is not in the repository folder.
std::filesystem::path downloadVoiceStyle(const DownloadContext& context, Supertonic3Voice voice,
                                         const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler = {});
Supertonic3VoiceStyle loadVoiceStyle(const DownloadContext& context, Supertonic3Voice voice,
                                     const std::optional<std::filesystem::path>& directory,
                                     const DownloadProgressHandler& progressHandler = {});
}  // namespace Supertonic3ResourceDownloader

class Supertonic3ModelStore {
public:
    struct EstimatorChoice {
        std::shared_ptr<mlrt::Model> model;
        std::int64_t paddedLength = 0;  // the length the latent must be padded to
    };

    // maximumThreads: the most threads one prediction of a model uses (0: one per core).
    Supertonic3ModelStore(DownloadContext context, std::optional<std::filesystem::path> directory,
                          mlrt::ComputeUnits computeUnits, Supertonic3VectorEstimator vectorEstimator,
                          int maximumThreads = 0);

    // Ensures the files, reads "tts.json" (defaults kept, with a warning,
    // when it does not decode) and loads the models; returns at once when the
    // text encoder is loaded. Errors: downloadFailed, modelFileNotFound,
    // corruptedModel, file-system errors.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});

    // The loaded models; notInitialized before loading or after unload().
    std::shared_ptr<mlrt::Model> textEncoder() const;
    std::shared_ptr<mlrt::Model> durationPredictor() const;
    std::shared_ptr<mlrt::Model> vocoder() const;
    // The estimator for a latent length: the one dynamic model and the length
    // itself, or the smallest bucket of 128, 256, 512 that holds it (loaded on
    // first use). Above 512 a bucketed store fails with inferenceFailed.
    EstimatorChoice vectorEstimator(std::int64_t latentLength);
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    // Drops every model; the repository folder and configuration stay.
    void unload();

    Supertonic3Config config() const;
    std::optional<std::filesystem::path> repoDirectory() const;
    mlrt::ComputeUnits computeUnits() const noexcept { return computeUnits_; }
    const Supertonic3VectorEstimator& vectorEstimatorOption() const noexcept { return veOption_; }

private:
    std::shared_ptr<mlrt::Model> loadModel(const std::string& fileName, mlrt::ComputeUnits units) const;
    void readConfig();

    AppLogger logger_{"Supertonic3ModelStore"};
    DownloadContext context_;
    std::optional<std::filesystem::path> directory_;
    mlrt::ComputeUnits computeUnits_;
    Supertonic3VectorEstimator veOption_;
    int maximumThreads_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<mlrt::Model> textEncoder_;
    std::shared_ptr<mlrt::Model> durationPredictor_;
    std::shared_ptr<mlrt::Model> vocoder_;
    std::shared_ptr<mlrt::Model> vectorEstimator_;
    std::map<std::int64_t, std::shared_ptr<mlrt::Model>> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults();
};

}  // namespace ossavin
