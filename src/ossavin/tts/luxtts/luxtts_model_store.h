#pragma once
// The LuxTTS models on this machine: the repository "luxtts" under the models
// root is made complete (downloaded from the hub when a required file is
// missing or unfinished), then the variant's text encoder and decoder and the
// tokenizer are loaded once; each vocoder loads on its first use.
//
// One store per initialisation of the manager; every member is safe to call
// from several threads (one lock guards the fields; model loads run under it,
// so two callers that need the same new vocoder load it once).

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
#include "ossavin/tts/luxtts/luxtts_tokenizer.h"

namespace ossavin {

namespace LuxTtsResourceDownloader {
// The repository folder (models root + "luxtts"), downloaded first unless
// every required file of the variant is present and complete. The models
// root is `directory`, or the context's synthesis cache + "Models", made
// when missing. A failed download is LuxTtsError::downloadFailed.
std::filesystem::path ensureModels(const DownloadContext& context,
                                   const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const DownloadProgressHandler& progressHandler = {});
}  // namespace LuxTtsResourceDownloader

class LuxTtsModelStore {
public:
    LuxTtsModelStore(DownloadContext context, std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<mlrt::ComputeUnits> computeUnitsOverride = std::nullopt);

    // Ensures the files and loads encoder, decoder and tokenizer; returns at
    // once when the encoder is loaded. Errors: downloadFailed,
    // modelFileNotFound, corruptedModel, tokenizerFailed, file-system errors.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});

    // The loaded parts; LuxTtsError::notInitialized before loading or after unload().
    std::shared_ptr<mlrt::Model> textEncoder() const;
    std::shared_ptr<mlrt::Model> fmDecoder() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
    // The vocoder for 282 frames, or for 555 for any other bucket, loaded on
    // first use; notInitialized while no repository folder is known.
    std::shared_ptr<mlrt::Model> vocoder(int bucket);
    // Drops every model and the tokenizer; the repository folder stays known.
    void unload();

    const std::string& variant() const noexcept { return variant_; }
    std::optional<std::filesystem::path> repoDirectory() const;
    // Where the encoder and decoder run: the override, else the accelerator
    // for "ane" and the GPU for anything else; vocoders: override or GPU.
    mlrt::ComputeUnits encoderComputeUnits() const noexcept;
    mlrt::ComputeUnits vocoderComputeUnits() const noexcept;

private:
    std::shared_ptr<mlrt::Model> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                           mlrt::ComputeUnits units) const;

    AppLogger logger_{"LuxTtsModelStore"};
    DownloadContext context_;
    std::optional<std::filesystem::path> directory_;
    std::optional<mlrt::ComputeUnits> computeUnitsOverride_;
    std::string variant_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<mlrt::Model> textEncoder_;
    std::shared_ptr<mlrt::Model> fmDecoder_;
    std::map<int, std::shared_ptr<mlrt::Model>> vocoders_;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer_;
};

}  // namespace ossavin
