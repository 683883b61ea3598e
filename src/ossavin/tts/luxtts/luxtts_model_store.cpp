/*
 * Finds or downloads the model files of one variant, loads them and hands them out as shared
 * pointers. loadIfNeeded() settles the repository folder first, then loads the encoder, the
 * decoder and the tokenizer from it; vocoder() later uses that remembered folder to load its own
 * files on demand. The getters and loaders take one lock, so a getter called during a load waits
 * for it to end. The compute-unit choices need no lock, because they read fields set only in the
 * constructor.
 */
#include "ossavin/tts/luxtts/luxtts_model_store.h"

#include <chrono>

#include <fmt/format.h>

#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/tts/luxtts/luxtts_types.h"
#include "ossavin/tts/shared/model_folder_files.h"
#include "ossavin/tts/tts_types.h"

namespace ossavin {

namespace fs = std::filesystem;

fs::path LuxTtsResourceDownloader::ensureModels(const DownloadContext& context,
                                                const std::optional<fs::path>& directory, const std::string& variant,
                                                const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("LuxTtsResourceDownloader");
    const fs::path root = TtsCacheDirectory::modelsFolder(context.speechCacheRoot, directory);
    // The same path is returned whether the files were cached or just downloaded; the hub call
    // below is given the root above it.
    const fs::path repoFolder = root / folderName(Repo::luxtts);
    // A model folder counts only when it is whole: a download cut short
    // leaves the folder in place with parts missing or unfinished.
    if (ModelCache::incompleteFiles(context, repoFolder, ModelNames::LuxTts::requiredFiles(variant)).empty()) {
        logger.info("LuxTTS assets found in cache at " + repoFolder.string());
        return repoFolder;
    }
    logger.info("Downloading LuxTTS model assets (" + variant + "/) from the model hub\u2026");
    try {
        ModelHub::download(context, Repo::luxtts, root, variant, {}, DownloadConfig{}, progressHandler);
    } catch (const std::exception& error) {
        // Only the download itself is wrapped. Errors from finding the root or checking the cached
        // files reach the caller unchanged.
        throw LuxTtsError::downloadFailed(error.what());
    }
    return repoFolder;
}

LuxTtsModelStore::LuxTtsModelStore(DownloadContext context, std::optional<fs::path> directory, std::string variant,
                                   std::optional<mlrt::ComputeUnits> computeUnitsOverride)
    : context_(std::move(context)),
      directory_(std::move(directory)),
      computeUnitsOverride_(computeUnitsOverride),
      variant_(std::move(variant)) {}

// Used for both the encoder and the decoder. Without an override, the "ane" variant puts these two
// on cpuAndNeuralEngine while its vocoders still run on cpuAndGPU.
mlrt::ComputeUnits LuxTtsModelStore::encoderComputeUnits() const noexcept {
    if (computeUnitsOverride_) return *computeUnitsOverride_;
    return variant_ == ModelNames::LuxTts::aneVariant ? mlrt::ComputeUnits::cpuAndNeuralEngine
                                                      : mlrt::ComputeUnits::cpuAndGPU;
}

mlrt::ComputeUnits LuxTtsModelStore::vocoderComputeUnits() const noexcept {
    return computeUnitsOverride_.value_or(mlrt::ComputeUnits::cpuAndGPU);
}

std::shared_ptr<mlrt::Model> LuxTtsModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                         mlrt::ComputeUnits units) const {
    const fs::path path = insideModelFolder(repoDir, fileName);
    std::error_code ec;
    // Tested before loading so that an absent file is reported apart from one that fails to load.
    // symlink_status does not follow links, so a link with a missing target passes here and is
    // left to the load below.
    if (!fs::exists(fs::symlink_status(path, ec))) throw LuxTtsError::modelFileNotFound(fileName);
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    std::shared_ptr<mlrt::Model> model;
    try {
        model = mlrt::Model::load(path, configuration);
    } catch (const std::exception& error) {
        throw LuxTtsError::corruptedModel(fileName, error.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    // Held through download and loading: a second caller waits, then finds the encoder present and
    // returns.
    std::lock_guard lock(mutex_);
    if (textEncoder_) return;
    repoDirectory_ = LuxTtsResourceDownloader::ensureModels(context_, directory_, variant_, progressHandler);
    logger_.info("Loading LuxTTS models (" + variant_ + "/) from " + repoDirectory_->string() + "\u2026");
    // The clock starts after the files are in place, so the logged time leaves out any download.
    const auto start = std::chrono::steady_clock::now();
    textEncoder_ = loadModel(*repoDirectory_, ModelNames::LuxTts::textEncoderFile(variant_), encoderComputeUnits());
    fmDecoder_ = loadModel(*repoDirectory_, ModelNames::LuxTts::fmDecoderFile(variant_), encoderComputeUnits());
    tokenizer_ = std::make_shared<const LuxTtsTokenizer>(*repoDirectory_ / ModelNames::LuxTts::tokensFile);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info(fmt::format("LuxTTS models loaded in {:.2f}s", elapsed.count()));
}

// The caller gets shared ownership, as with the other getters: unload() drops the store's
// reference, but a model already handed out lives until its last holder releases it.
std::shared_ptr<mlrt::Model> LuxTtsModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoder_) throw LuxTtsError::notInitialized();
    return textEncoder_;
}

std::shared_ptr<mlrt::Model> LuxTtsModelStore::fmDecoder() const {
    std::lock_guard lock(mutex_);
    if (!fmDecoder_) throw LuxTtsError::notInitialized();
    return fmDecoder_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) throw LuxTtsError::notInitialized();
    return tokenizer_;
}

std::shared_ptr<mlrt::Model> LuxTtsModelStore::vocoder(int bucket) {
    std::lock_guard lock(mutex_);
    // Entries are keyed by the bucket as asked for, not by the file chosen below.
    if (const auto found = vocoders_.find(bucket); found != vocoders_.end()) return found->second;
    if (!repoDirectory_) throw LuxTtsError::notInitialized();
    const std::string file(bucket == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File);
    auto model = loadModel(*repoDirectory_, file, vocoderComputeUnits());
    // Reached only after a successful load, so a failed one leaves no entry and the next call
    // tries again.
    vocoders_.emplace(bucket, model);
    return model;
}

// With the encoder gone, a later loadIfNeeded() runs in full again, including the check of the
// files on disk.
void LuxTtsModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoder_.reset();
    fmDecoder_.reset();
    vocoders_.clear();
    tokenizer_.reset();
}

// Returns a copy taken under the lock; it is empty until ensureModels() has succeeded once.
std::optional<fs::path> LuxTtsModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace ossavin
