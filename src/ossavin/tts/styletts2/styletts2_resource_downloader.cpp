/*
 * Puts the StyleTTS2 models, the G2P files and the lexicon on disk, going to the hub when the
 * cache check finds something missing. The functions given a location resolve its base folder,
 * look in one sub-folder of it and return that folder for the caller to load from. ensureBucket
 * starts from the styletts2 folder itself and works back to the base. Standard exceptions from a
 * hub transfer leave as StyleTTS2Error::downloadFailed, while file-system errors raised when the
 * folders are prepared pass through unchanged.
 */
#include "ossavin/tts/styletts2/styletts2_resource_downloader.h"

#include <string>
#include <vector>

#include "base/fs/files.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/styletts2/styletts2_error.h"
#include "ossavin/tts/tts_types.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// Built on first use, so no other static object has to exist before it; C++ makes this
// initialisation safe across threads.
const AppLogger& downloaderLogger() {
    static const AppLogger logger("StyleTTS2ResourceDownloader");
    return logger;
}

bool complete(const DownloadContext& context, const fs::path& folder, const NameSet& names) {
    return ModelCache::incompleteFiles(context, folder, names).empty();
}

}  // namespace

fs::path TtsModelLocation::baseFolder() const {
    // The caller's directory is returned as it stands and is not created here; only the default
    // root is.
    if (directory) return *directory;
    fs::path root = TtsCacheDirectory::ensure(environment) / "Models";
    base::fs::createDirectories(root);
    return root;
}

namespace StyleTTS2ResourceDownloader {

fs::path ensureDefaultModels(const TtsModelLocation& location, const DownloadProgressHandler& progressHandler) {
    const fs::path base = location.baseFolder();
    const fs::path folder = base / kModelFolder;
    // With a complete cache the hub is not contacted and progressHandler is not called.
    if (complete(location.context, folder, ModelNames::StyleTTS2::requiredModels())) {
        downloaderLogger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    downloaderLogger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from the model hub…");
    try {
        // The hub is given the base, not `folder`. The folder it fills for this repository must
        // therefore match kModelFolder, or the path returned below would not hold the models.
        ModelHub::download(location.context, Repo::styletts2, base, std::nullopt, {}, DownloadConfig{},
                           progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(error.what());
    }
    return folder;
}

void ensureBucket(const DownloadContext& context, int t, const fs::path& folder) {
    const NameSet names = ModelNames::StyleTTS2::bucketModels(t);
    // An unsupported size shows up as an empty name set. It is refused first, because without
    // names nothing could be listed as missing.
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    const std::vector<std::string> missing = ModelCache::incompleteFiles(context, folder, names);
    if (missing.empty()) return;
    downloaderLogger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing.size()) +
                            " bundles)");
    // The repository's local folder name has one component: its parent is the base.
    fs::path base = folder;
    for (const auto& part : fs::path(folderName(Repo::styletts2))) {
        (void)part;
        // Drops one level per component of the repository's folder name: /c/Models/styletts2
        // becomes /c/Models. `folder` must not end in a slash, as the first step would then remove
        // only the slash.
        base = base.parent_path();
    }
    try {
        // The variant string selects the bucket: t = 128 asks for "t128".
        ModelHub::download(context, Repo::styletts2, base, "t" + std::to_string(t));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(t) + " \u2014 " + error.what());
    }
}

fs::path ensureG2PAssets(const TtsModelLocation& location, const DownloadProgressHandler& progressHandler) {
    const fs::path base = location.baseFolder();
    const fs::path folder = base / kKokoroFolder;
    if (complete(location.context, folder, ModelNames::G2P::requiredModels())) return folder;
    downloaderLogger().info("Downloading kokoro G2P model files (g2p-only variant) from the model hub…");
    try {
        ModelHub::download(location.context, Repo::kokoro, base, std::string("g2p-only"), {}, DownloadConfig{},
                           progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + error.what());
    }
    return folder;
}

// With a shared model nothing is downloaded and `location` is not read. Loading is requested on
// both paths, so a shared model handed over unloaded is loaded here.
std::shared_ptr<G2PModel> englishG2PModel(const TtsModelLocation& location, std::shared_ptr<G2PModel> shared) {
    if (!shared) {
        G2PModelOptions options;
        options.folder = ensureG2PAssets(location);
        options.environment = location.environment;
        shared = std::make_shared<G2PModel>(std::move(options));
    }
    shared->loadIfNeeded();
    return shared;
}

fs::path ensureLexiconCache(const TtsModelLocation& location) {
    const fs::path folder = location.baseFolder() / kKokoroFolder;
    base::fs::createDirectories(folder);
    const fs::path file = folder / kLexiconFile;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as present. When the
    // status cannot be read, the file counts as absent and is fetched.
    if (fs::exists(fs::symlink_status(file, ec))) return file.parent_path();
    const std::string description = kLexiconFile;
    const std::string url = location.context.baseURL + "/" +
                            ModelRegistry::mapRepoPath(location.context, remotePath(Repo::kokoro)) + "/resolve/main/" +
                            kLexiconFile;
    downloaderLogger().info("Downloading " + description + "…");
    try {
        auto [body, head] = ModelHub::fetchWithAuth(location.context, url);
        // An error page must not be stored, because later calls accept the file on its existence
        // alone. The throw is inside the try, so it too becomes downloadFailed.
        if (head.status < 200 || head.status > 299) {
            throw std::runtime_error("Unexpected response (status " + std::to_string(head.status) +
                                     ") while downloading " + description);
        }
        // The atomic write keeps an interrupted run from leaving a partial file that the existence
        // test above would accept.
        base::fs::writeAtomically(file, std::span<const std::uint8_t>(body.data(), body.size()));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(description + ": " + error.what());
    }
    downloaderLogger().info("Cached " + description + " at " + file.string());
    return folder;
}

}  // namespace StyleTTS2ResourceDownloader

}  // namespace ossavin
