/*
 * Finds or downloads the model files of one variant and hands out the loaded models. The encoder
 * loads in loadIfNeeded(), which must run first because it also records the folder; synthesizer
 * models load on demand, one per frame bucket, and stay cached until unload(). One mutex guards
 * this state and is held during downloads and loads, so two callers do not load the same model
 * side by side.
 */
#include "ossavin/tts/inflect/inflect_model_store.h"

#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace InflectResourceDownloader {

fs::path ensureModels(InflectVariant variant, const TtsModelLocation& location,
                      const DownloadProgressHandler& progressHandler) {
    static const AppLogger logger("InflectResourceDownloader");
    const fs::path base = location.baseFolder();
    const Repo repository = repo(variant);
    const fs::path folder = base / folderName(repository);
    const std::string name(rawValue(variant));
    // A bundle counts only when complete (coremldata.bin, no partial file).
    if (ModelCache::incompleteFiles(location.context, folder, ModelNames::Inflect::requiredModels()).empty()) {
        logger.info("Inflect " + name + " models found in cache at " + folder.string());
        return folder;
    }
    logger.info("Downloading Inflect " + name + " models from the model hub…");
    try {
        ModelHub::download(location.context, repository, base, std::nullopt, {}, DownloadConfig{}, progressHandler);
    } catch (const std::exception& error) {
        throw InflectError::downloadFailed(error.what());
    }
    return folder;
}

}  // namespace InflectResourceDownloader

InflectModelStore::InflectModelStore(InflectStoreOptions options) : options_(std::move(options)) {}

InflectModelStore::ModelPtr InflectModelStore::loadModel(const fs::path& folder, const std::string& fileName) const {
    const fs::path path = insideModelFolder(folder, fileName);
    std::error_code ec;
    // symlink_status looks at the entry itself without following a link, and with an error code it
    // does not throw: an entry that cannot be examined ends as modelFileNotFound.
    if (!fs::exists(fs::symlink_status(path, ec))) throw InflectError::modelFileNotFound(fileName);
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = options_.computeUnits;
    configuration.maximumThreads = options_.maximumThreads;
    try {
        return mlrt::Model::load(path, configuration);
    } catch (const std::exception& error) {
        throw InflectError::corruptedModel(fileName, error.what());
    }
}

void InflectModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    // The encoder is the mark of a finished load; a failure further down leaves it empty, and the
    // next call starts over.
    if (encoder_) return;
    const fs::path folder = InflectResourceDownloader::ensureModels(options_.variant, options_.location);
    repoDirectory_ = folder;
    encoder_ = loadModel(folder, std::string(ModelNames::Inflect::encoderFile));
    logger_.info("Inflect " + std::string(rawValue(options_.variant)) + " encoder loaded from " + folder.string());
}

InflectModelStore::ModelPtr InflectModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    if (!encoder_) throw InflectError::notInitialized();
    return encoder_;
}

// The first bucket that holds the frames wins, which is the smallest one only while frameBuckets
// is in ascending order. With buckets of 100 and 200, for instance, 100 frames take 100 and 101
// take 200.
int InflectModelStore::bucketFor(std::int64_t frames) {
    for (int bucket : InflectConstants::frameBuckets)
        if (bucket >= frames) return bucket;
    throw InflectError::durationOverflow(frames, InflectConstants::maxFrames);
}

InflectModelStore::Bucket InflectModelStore::synthesizer(std::int64_t frames) {
    const int bucket = bucketFor(frames);
    std::lock_guard lock(mutex_);
    if (auto it = buckets_.find(bucket); it != buckets_.end()) return {it->second, bucket};
    if (!repoDirectory_) throw InflectError::notInitialized();
    // A load that throws leaves no entry in the map, so a later request for this bucket tries
    // again.
    ModelPtr model = loadModel(*repoDirectory_, ModelNames::Inflect::synthesizerFile(bucket));
    buckets_[bucket] = model;
    logger_.info("Inflect " + std::string(rawValue(options_.variant)) + " synthesizer bucket f" +
                 std::to_string(bucket) + " loaded");
    return {model, bucket};
}

// Only the store's own references go; a model already handed out lives until its last user drops
// it. encoder() throws notInitialized until loadIfNeeded() has run again.
void InflectModelStore::unload() {
    std::lock_guard lock(mutex_);
    encoder_.reset();
    buckets_.clear();
}

}  // namespace ossavin
