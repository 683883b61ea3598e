/*
 * Gets the model files onto disk, loads them and hands them out by role. The downloader functions
 * work under a lock on the model folder and return paths; the store calls them from
 * loadIfNeeded(), then reads the configuration and loads the models from the folder it got back.
 * One mutex guards the store's folder, configuration and models, and the getters fail with
 * notInitialized until the model they return is there. A bucketed vector estimator is the
 * exception to loading up front: its models are loaded one by one, when a latent length first
 * calls for them.
 */
#include "ossavin/tts/supertonic/supertonic3_model_store.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/tts/tts_types.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace ossavin {

namespace fs = std::filesystem;
namespace Names = ModelNames::Supertonic3;

namespace {

// Made on first use and shared by the downloader functions, which have no store and so no logger_
// of their own.
const AppLogger& downloaderLogger() {
    static const AppLogger logger("Supertonic3ResourceDownloader");
    return logger;
}

}  // namespace

fs::path Supertonic3ResourceDownloader::ensureModels(const DownloadContext& context,
                                                     const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const DownloadProgressHandler& progressHandler) {
    // The two paths are not interchangeable: the full download below is given the root, while the
    // completeness check and the returned path use the repository's folder inside it.
    const fs::path root = TtsCacheDirectory::modelsFolder(context.speechCacheRoot, directory);
    const fs::path repoFolder = root / folderName(Repo::supertonic3);
    // The check and the download run under the folder's lock: a second
    // loader waits for the first download and then finds the folder whole.
    const FolderLock lock(repoFolder);
    // A model folder counts only when it is whole: a download cut short
    // leaves the folder in place with parts missing or unfinished.
    if (ModelCache::incompleteFiles(context, repoFolder, Names::requiredFiles(veVariant)).empty()) {
        downloaderLogger().info("Supertonic-3 assets found in cache at " + repoFolder.string());
        return repoFolder;
    }
    downloaderLogger().info("Downloading Supertonic-3 model assets from the model hub\u2026");
    try {
        ModelHub::download(context, Repo::supertonic3, root, veVariant, {}, DownloadConfig{}, progressHandler);
    } catch (const std::exception& error) {
        // Only errors of the download itself become downloadFailed; those from taking the lock or
        // checking the folder pass through unchanged.
        throw Supertonic3Error::downloadFailed(error.what());
    }
    return repoFolder;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(const DownloadContext& context, Supertonic3Voice voice,
                                                           const std::optional<fs::path>& directory,
                                                           const DownloadProgressHandler& progressHandler) {
    const std::string raw(Supertonic3Voices::rawValue(voice));
    const std::string relative = Supertonic3Voices::fileName(voice);
    const fs::path repoFolder =
        TtsCacheDirectory::modelsFolder(context.speechCacheRoot, directory) / folderName(Repo::supertonic3);
    const FolderLock lock(repoFolder);
    // Checked before anything is read or fetched into the voices' folder.
    const fs::path file = insideModelFolder(repoFolder, relative);
    std::error_code ec;
    // symlink_status looks at the entry itself and does not follow a link, so a link counts as
    // present whatever it points to. With the error code passed in, a failed lookup reads as
    // absent instead of throwing.
    if (fs::exists(fs::symlink_status(file, ec))) {
        downloaderLogger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    downloaderLogger().info("Downloading Supertonic-3 voice " + raw + " from the model hub\u2026");
    try {
        // The predicate is false for one path only, the wanted voice's. It compares with the same
        // relative string that locates the file under repoFolder, so the remote and local
        // spellings have to agree exactly.
        ModelHub::downloadSubdirectory(context, Repo::supertonic3, "voice_styles", repoFolder, DownloadConfig{},
                                       progressHandler,
                                       [&](const std::string& remotePath) { return remotePath != relative; });
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + error.what());
    }
    // A download that returns without an error does not prove that this voice was among the files,
    // so the path is tested again before it is handed out.
    if (!fs::exists(fs::symlink_status(file, ec))) {
        throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    }
    return file;
}

// The folder lock is released when downloadVoiceStyle() returns, so the style file is read without
// it.
Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(const DownloadContext& context,
                                                                    Supertonic3Voice voice,
                                                                    const std::optional<fs::path>& directory,
                                                                    const DownloadProgressHandler& progressHandler) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(context, voice, directory, progressHandler));
}

Supertonic3ModelStore::Supertonic3ModelStore(DownloadContext context, std::optional<fs::path> directory,
                                             mlrt::ComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator, int maximumThreads)
    : context_(std::move(context)),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      veOption_(vectorEstimator),
      maximumThreads_(maximumThreads) {}

// Callers hold mutex_ and have made sure that repoDirectory_ is set: it is dereferenced here
// without a test.
std::shared_ptr<mlrt::Model> Supertonic3ModelStore::loadModel(const std::string& fileName,
                                                              mlrt::ComputeUnits units) const {
    const fs::path path = insideModelFolder(*repoDirectory_, fileName);
    std::error_code ec;
    // Tested apart from the load so that an absent file is reported as modelFileNotFound and not
    // as corruptedModel, which covers whatever the load itself throws.
    if (!fs::exists(fs::symlink_status(path, ec))) throw Supertonic3Error::modelFileNotFound(fileName);
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.maximumThreads = maximumThreads_;
    std::shared_ptr<mlrt::Model> model;
    try {
        model = mlrt::Model::load(path, configuration);
    } catch (const std::exception& error) {
        throw Supertonic3Error::corruptedModel(fileName, error.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

// A configuration that cannot be used does not stop the load. config_ is assigned only after
// parsing has succeeded, so a parse error leaves it untouched with a warning, and a read that
// yields no text leaves it untouched silently. Needs repoDirectory_ to be set.
void Supertonic3ModelStore::readConfig() {
    const fs::path path = *repoDirectory_ / std::string(Names::configFile);
    try {
        const auto text = base::fs::readRegularFile(path, Supertonic3Constants::maxConfigBytes);
        if (text) config_ = Supertonic3Config::fromJson(*text);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to decode tts.json (") + error.what() + "); using compile-time defaults");
    }
}

void Supertonic3ModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    using Kind = Supertonic3VectorEstimator::Kind;
    // Held through the download and the loads, so a second caller waits for the first instead of
    // loading the same models again. The getters wait as well.
    std::lock_guard lock(mutex_);
    if (textEncoder_) return;
    // Has to come first: readConfig() and loadModel() both build their paths from repoDirectory_.
    repoDirectory_ =
        Supertonic3ResourceDownloader::ensureModels(context_, directory_, veOption_.downloadVariant(), progressHandler);
    readConfig();
    logger_.info("Loading Supertonic-3 models from " + repoDirectory_->string() + "\u2026");
    // Started after the download, so the logged time covers the model loads alone.
    const auto start = std::chrono::steady_clock::now();
    textEncoder_ = loadModel(std::string(Names::textEncoderFile), computeUnits_);
    durationPredictor_ = loadModel(std::string(Names::durationPredictorFile), computeUnits_);
    vocoder_ = loadModel(std::string(Names::vocoderFile), computeUnits_);
    // Of the estimator kinds, fp16Dynamic runs on the units the caller chose, while dynamic is
    // kept to CPU and GPU unless the caller asked for the CPU alone: a request for all becomes
    // cpuAndGPU. An aneBucketed estimator loads nothing here and is left to vectorEstimator().
    const bool cpuOnly = computeUnits_ == mlrt::ComputeUnits::cpuOnly;
    if (veOption_.kind == Kind::fp16Dynamic) {
        vectorEstimator_ = loadModel(Names::vectorEstimatorFile(), computeUnits_);
    } else if (veOption_.kind == Kind::dynamic) {
        vectorEstimator_ = loadModel(
            Names::vectorEstimatorFile(std::string(Supertonic3Quantizations::rawValue(veOption_.quantization))),
            cpuOnly ? mlrt::ComputeUnits::cpuOnly : mlrt::ComputeUnits::cpuAndGPU);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info(fmt::format("Supertonic-3 models loaded in {:.2f}s", elapsed.count()));
}

// Hands out a shared pointer, so a model already fetched stays usable after unload(); only the
// next fetch fails. The two getters below work the same way.
std::shared_ptr<mlrt::Model> Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoder_) throw Supertonic3Error::notInitialized();
    return textEncoder_;
}

std::shared_ptr<mlrt::Model> Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    if (!durationPredictor_) throw Supertonic3Error::notInitialized();
    return durationPredictor_;
}

std::shared_ptr<mlrt::Model> Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    if (!vocoder_) throw Supertonic3Error::notInitialized();
    return vocoder_;
}

// Returns a model with the latent length that goes with it. A dynamic estimator gives back the
// length it was asked for; a bucketed one gives the bucket's length, which can be larger.
Supertonic3ModelStore::EstimatorChoice Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
    std::lock_guard lock(mutex_);
    if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed) {
        if (!vectorEstimator_) throw Supertonic3Error::notInitialized();
        return {vectorEstimator_, latentLength};
    }
    // Takes the first bucket that is long enough, which is the tightest fit only while aneBuckets
    // is in ascending order. With a largest bucket of 512, a length of 512 still fits and 513
    // throws.
    const auto bucket = std::find_if(Names::aneBuckets.begin(), Names::aneBuckets.end(),
                                     [&](int length) { return length >= latentLength; });
    if (bucket == Names::aneBuckets.end()) {
        throw Supertonic3Error::inferenceFailed("vector_estimator", "latent length " + std::to_string(latentLength) +
                                                                        " exceeds largest ANE bucket 512; use a " +
                                                                        "dynamic VectorEstimator");
    }
    if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end()) return {found->second, *bucket};
    // Guards the unchecked dereference in loadModel() when no folder has been set yet.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    // Loaded under the lock, so two threads that need the same new bucket load it once, while
    // other users of the store wait. As in loadIfNeeded(), a CPU-only request is kept; any other
    // choice becomes CPU and Neural Engine.
    auto model = loadModel(
        Names::vectorEstimatorFile(std::string(Supertonic3Quantizations::rawValue(veOption_.quantization)), *bucket),
        computeUnits_ == mlrt::ComputeUnits::cpuOnly ? mlrt::ComputeUnits::cpuOnly
                                                     : mlrt::ComputeUnits::cpuAndNeuralEngine);
    // Stored only after a successful load, so a failed one leaves no entry and the next request
    // tries again.
    bucketModels_.emplace(*bucket, model);
    return {model, *bucket};
}

// For callers that cannot go on without the folder; repoDirectory() below returns an empty
// optional instead of throwing.
fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Only builds the path; whether the file exists shows when it is read. The lock is taken inside
// repoDir().
fs::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / std::string(Names::unicodeIndexerFile); }

// Drops the store's own references, so memory is freed once callers release theirs. The folder and
// the configuration are kept, and with textEncoder_ empty a later loadIfNeeded() loads again.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoder_.reset();
    durationPredictor_.reset();
    vocoder_.reset();
    vectorEstimator_.reset();
    bucketModels_.clear();
}

// Returned by value, so the caller's copy does not change if a later load reads the configuration
// again.
Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

std::optional<fs::path> Supertonic3ModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace ossavin
