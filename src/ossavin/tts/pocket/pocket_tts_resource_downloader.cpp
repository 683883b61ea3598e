/*
 * Answers each request for a language pack, an encoder or a voice from the files on disk first,
 * and goes to the hub for what is absent or incomplete. The three functions that fetch whole
 * folders hold a FolderLock on the repository folder while they check and download, so that the
 * check and the fetch act as one step. Whole folders go through ModelHub, with shouldSkipAsset
 * filtering the pack download, while single files go through fetchFile. Files the engine can do
 * without are logged when they fail; a missing required model, shared encoder or voice is thrown.
 * ensureVoice needs the language root that ensureModels returns.
 */
#include "ossavin/tts/pocket/pocket_tts_resource_downloader.h"

#include <functional>
#include <vector>

#include "base/fs/files.h"
#include "ossavin/download/asset_downloader.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/shared/model_folder_files.h"
#include "platform/http/url.h"

namespace ossavin::PocketTtsResourceDownloader {

namespace fs = std::filesystem;
namespace names = ModelNames::PocketTTS;

namespace {

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so concurrent first calls share one logger.
const AppLogger& downloaderLogger() {
    static const AppLogger logger("PocketTtsResourceDownloader");
    return logger;
}

// Asks about the entry itself without following a link, so a link whose target is gone still
// counts as present. An error while reading the status counts as absent, and nothing is thrown.
bool existsAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Serves the log messages; a size that can't be read becomes 0 instead of an exception.
std::uintmax_t sizeOf(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

std::string localizedDescription(const std::exception_ptr& error) { return base::describe(error); }

// Fetches one repository file to `target` unless it is already there.
void fetchFile(const DownloadContext& context, const std::string& repoPath, const std::string& description,
               const fs::path& target) {
    // Presence alone decides here: a file already at the target is neither compared with the hub
    // nor fetched again.
    if (existsAt(target)) return;
    const std::string url = ModelRegistry::resolveModel(context, remotePath(Repo::pocketTts),
                                                        platform::percentEncodePath(repoPath), "main");
    AssetDownloader::ensure(
        context,
        {description, url, target, true, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)},
        downloaderLogger());
}

// A file of the pack's "constants_bin" folder, once that folder is found to
// lie inside the language pack (a link may not lead out).
fs::path packFile(const fs::path& root, std::string_view file) {
    return insideModelFolder(root, fs::path(names::constantsBinDir) / file);
}

// The hub path is joined as text with "/" rather than through fs::path, whose separator depends on
// the platform. It mirrors the layout on disk, so packPath and packFile name the same file for the
// same arguments.
std::string packPath(PocketTtsLanguage language, std::string_view file) {
    return repoSubdirectory(language) + "/" + std::string(names::constantsBinDir) + "/" + std::string(file);
}

// Lets a failed fetch pass to the caller; ensureModels catches it, because a cached pack stays
// usable without this file.
void ensureBosBeforeVoice(const DownloadContext& context, PocketTtsLanguage language, const fs::path& root) {
    const fs::path target = packFile(root, "bos_before_voice.bin");
    if (existsAt(target)) return;
    const std::string raw(rawValue(language));
    downloaderLogger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
    fetchFile(context, packPath(language, "bos_before_voice.bin"), "bos_before_voice.bin (" + raw + ")", target);
    downloaderLogger().info("Wrote bos_before_voice.bin (" + std::to_string(sizeOf(target)) + " bytes)");
}

// Absorbs a failed fetch itself and logs it at debug level, since a pack need not have this file.
// The target is resolved before the try, so a refusal by packFile still reaches the caller.
void ensureSpeakerProjWeight(const DownloadContext& context, PocketTtsLanguage language, const fs::path& root) {
    const fs::path target = packFile(root, names::speakerProjWeightFile);
    if (existsAt(target)) return;
    const std::string raw(rawValue(language));
    try {
        fetchFile(context, packPath(language, names::speakerProjWeightFile), "speaker_proj_weight.bin (" + raw + ")",
                  target);
        downloaderLogger().info("Backfilled speaker_proj_weight.bin for " + raw + " (" +
                                std::to_string(sizeOf(target)) + " bytes)");
    } catch (...) {
        downloaderLogger().debug("No speaker_proj_weight.bin for " + raw + " (" +
                                 localizedDescription(std::current_exception()) +
                                 "); voice cloning there is unaffected or unsupported.");
    }
}

// The file lies directly in the repository folder, not in a language pack, so one copy serves
// every language. A failed fetch ends as a warning and the caller carries on.
void tryEnsureEncoderRecoverPinv(const DownloadContext& context, const fs::path& repoFolder) {
    const fs::path target = repoFolder / names::encoderRecoverPinvFile;
    if (existsAt(target)) return;
    try {
        downloaderLogger().info("Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
        fetchFile(context, std::string(names::encoderRecoverPinvFile), "encoder_recover_pinv.bin", target);
        downloaderLogger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(sizeOf(target)) + " bytes)");
    } catch (...) {
        downloaderLogger().warning(
            "Failed to fetch encoder_recover_pinv.bin: " + localizedDescription(std::current_exception()) +
            ". Non-English live voice cloning will not re-project correctly until it is "
            "available; other paths are unaffected.");
    }
}

// Deletes the flow-LM bundle of the other precision: keeping int8 removes the fp16 one, and
// keeping fp16 removes the int8 one. Both callers reach this after the cache check or the download
// has succeeded, so a failed download does not cost the user the older variant.
void removeUnusedFlowlmVariant(const fs::path& root, PocketTtsPrecision keeping) {
    const std::string name(names::flowlmStepFile(keeping == PocketTtsPrecision::int8 ? PocketTtsPrecision::fp16
                                                                                     : PocketTtsPrecision::int8));
    const fs::path candidate = root / name;
    if (!existsAt(candidate)) return;
    std::error_code ec;
    // A compiled model is a folder, hence remove_all. The error code keeps a failed deletion from
    // failing the load; it costs disk space and a warning.
    fs::remove_all(candidate, ec);
    if (ec)
        downloaderLogger().warning("Failed to remove unused PocketTTS variant " + name + ": " + ec.message());
    else
        downloaderLogger().info("Removed unused PocketTTS variant on disk: " + name);
}

// Stricter than existsAt: every named entry must pass ModelCache's check, so a folder left by an
// interrupted download does not count.
bool isComplete(const DownloadContext& context, const fs::path& folder, const NameSet& entries) {
    return ModelCache::incompleteFiles(context, folder, entries).empty();
}

}  // namespace

fs::path repositoryFolder(const DownloadContext& context, const std::optional<fs::path>& directory) {
    fs::path root = directory ? *directory : context.speechCacheRoot;
    // The default root is created here, while a caller's own folder is left as it is until
    // something is downloaded into it.
    if (!directory) base::fs::createDirectories(root);
    return root / PocketTtsConstants::defaultModelsSubdirectory / folderName(Repo::pocketTts);
}

fs::path languageRoot(const fs::path& repoFolder, PocketTtsLanguage language) {
    return repoFolder / repoSubdirectory(language);
}

fs::path ensureModels(const DownloadContext& context, PocketTtsLanguage language,
                      const std::optional<fs::path>& directory, PocketTtsPrecision precision,
                      PocketTtsModelPlacement placement, const DownloadProgressHandler& progressHandler) {
    const fs::path repoFolder = repositoryFolder(context, directory);
    const NameSet required = names::requiredModels(precision, placement);
    const std::string raw(rawValue(language));
    const std::string precisionText(toString(precision));
    const bool deep = transformerLayers(language) == 24;
    // Held until the function returns, on the cached path too, because that path also deletes and
    // fetches files. A second call for the same repository waits here and then finds the finished
    // pack.
    FolderLock lock(repoFolder);
    // Checked before anything is read or fetched into the language pack.
    const fs::path root = insideModelFolder(repoFolder, repoSubdirectory(language));

    if (isComplete(context, root, required)) {
        downloaderLogger().info("PocketTTS " + raw + " (" + precisionText + ") models found in cache");
        removeUnusedFlowlmVariant(root, precision);
        // The required models are already complete at this point, so a failed backfill must not
        // turn a usable pack into an error.
        try {
            ensureBosBeforeVoice(context, language, root);
        } catch (...) {
            downloaderLogger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " +
                                       localizedDescription(std::current_exception()) +
                                       ". Cloned-voice v1 prefill will fail until this file is available; shipped "
                                       "snapshot voices are unaffected.");
        }
        if (deep) {
            ensureSpeakerProjWeight(context, language, root);
            tryEnsureEncoderRecoverPinv(context, repoFolder);
        }
        return root;
    }

    const std::string subdirectory = repoSubdirectory(language);
    downloaderLogger().info("Downloading PocketTTS " + raw + " (" + precisionText +
                            ") language pack from HuggingFace (" + subdirectory + ")...");
    // Fetches the whole pack folder through the filter. The filter keeps "constants_bin", so the
    // small files in it arrive with the pack and need no backfill on this path.
    ModelHub::downloadSubdirectory(context, Repo::pocketTts, subdirectory, repoFolder, DownloadConfig{},
                                   progressHandler,
                                   [required](const std::string& path) { return shouldSkipAsset(path, required); });
    // The filter keeps the other variant from being downloaded, but one from an earlier run with
    // the other precision may still be on disk.
    removeUnusedFlowlmVariant(root, precision);
    // The download can finish without this model, so its absence is reported here with the path to
    // install it at, rather than later when the model is opened.
    if (placement == PocketTtsModelPlacement::aneState && !existsAt(root / names::pocketStateFile))
        throw PocketTTSError::modelNotFound(
            std::string(names::pocketStateFile) +
            " is required for the `.aneState` placement but is not published upstream. Install the multifunction "
            "state model built by the model export tools (pocket_flowlm_mf_state.mlmodelc) at " +
            (root / names::pocketStateFile).string() + ".");
    // This file sits outside the language folder, so the pack download above can't have brought
    // it.
    if (deep) tryEnsureEncoderRecoverPinv(context, repoFolder);
    return root;
}

// The path is resolved before the lock is taken, so a refused link fails at once. A cached encoder
// is accepted by its presence.
fs::path ensureMimiEncoder(const DownloadContext& context, const std::optional<fs::path>& directory) {
    const fs::path repoFolder = repositoryFolder(context, directory);
    const fs::path encoder = insideModelFolder(repoFolder, names::mimiEncoderFile);
    FolderLock lock(repoFolder);
    if (existsAt(encoder)) {
        downloaderLogger().info("Mimi encoder found in cache");
        return encoder;
    }
    base::fs::createDirectories(repoFolder);
    downloaderLogger().info("Downloading Mimi encoder for voice cloning...");
    ModelHub::downloadSubdirectory(context, Repo::pocketTts, std::string(names::mimiEncoderFile), repoFolder);
    // A download that returns normally does not prove that the bundle exists, so the path is
    // checked before it is handed out.
    if (!existsAt(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

// Tries the cache, then a download on top of what is there, then one download from an empty
// folder. An empty result is a normal answer that sends the caller to the shared encoder.
std::optional<fs::path> ensurePackMimiEncoder(const DownloadContext& context, PocketTtsLanguage language,
                                              const std::optional<fs::path>& directory) {
    const std::string raw(rawValue(language));
    const fs::path repoFolder = repositoryFolder(context, directory);
    const std::string relative = repoSubdirectory(language) + "/" + std::string(names::mimiEncoderV3File);
    // A link leading out of the repository is refused, not fallen back from.
    const fs::path bundle = insideModelFolder(repoFolder, relative);
    try {
        FolderLock lock(repoFolder);
        // The entry is named relative to the repository folder, language folder included, because
        // the check starts from repoFolder and not from the language root.
        const auto complete = [&] { return isComplete(context, repoFolder, {relative}); };
        if (complete()) return bundle;
        base::fs::createDirectories(repoFolder);
        downloaderLogger().info("Downloading per-language Mimi encoder for " + raw + " voice cloning...");
        const auto download = [&] { ModelHub::downloadSubdirectory(context, Repo::pocketTts, relative, repoFolder); };
        download();
        if (complete()) return bundle;
        downloaderLogger().warning("Per-language Mimi encoder bundle for " + raw +
                                   " is corrupt after resume; clearing and re-downloading once...");
        std::error_code ec;
        // Files kept from the first attempt could spoil the second as well, so the bundle is
        // cleared first. The error code is not read, since complete() judges the result after the
        // download.
        fs::remove_all(bundle, ec);
        download();
        if (complete()) return bundle;
        downloaderLogger().warning("Per-language Mimi encoder unavailable or incomplete for " + raw +
                                   "; falling back to the shared encoder + reprojection.");
        return std::nullopt;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Cancellation has to leave this function. Treated as an ordinary failure, it would make
        // the caller go on with the shared encoder after the user had stopped the work.
        if (base::isCancellation(error)) throw;
        downloaderLogger().warning("Failed to fetch per-language Mimi encoder for " + raw + ": " +
                                   localizedDescription(error) +
                                   ". Falling back to the shared encoder + reprojection.");
        return std::nullopt;
    }
}

PocketTtsVoiceData ensureVoice(const DownloadContext& context, std::string_view voice, PocketTtsLanguage language,
                               const fs::path& root) {
    const std::string clean = PocketTtsConstantsLoader::sanitizedVoiceName(voice);
    // Without this check a name that sanitises to nothing would ask the hub for a file called just
    // ".safetensors".
    if (clean.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voice));
    const std::string file = clean + ".safetensors";
    const fs::path target = packFile(root, file);
    if (!existsAt(target)) {
        const std::string raw(rawValue(language));
        downloaderLogger().info("Downloading voice '" + clean + "' for " + raw + " from HuggingFace (" + file + ")...");
        fetchFile(context, packPath(language, file), clean + " voice prompt (" + raw + ")", target);
        downloaderLogger().info("Downloaded voice '" + clean + "' (" + std::to_string(sizeOf(target) / 1024) + " KB)");
    }
    return PocketTtsConstantsLoader::loadVoice(voice, root);
}

// Judges a path by its name alone, without touching the disk. For "v2.1/x/m.mlmodelc/data.bin" the
// parts are "v2.1", "x", "m.mlmodelc" and "data.bin", and the file is skipped unless `required`
// holds "m.mlmodelc".
bool shouldSkipAsset(std::string_view path, const NameSet& required) {
    std::vector<std::string_view> components;
    // Empty parts are dropped: "a//b" gives "a" and "b". Setting `slash` to the path's length for
    // the last part moves `start` past the end, which stops the loop.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    const std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (last == ".DS_Store" || last == "verify.wav" || last.ends_with(".mlpackage")) return true;
    // The test above catches a path that ends in the package itself; this one catches the files
    // inside it.
    if (path.find(".mlpackage/") != std::string_view::npos) return true;
    for (std::string_view component : components)
        if (component.ends_with(".mlmodelc")) {
            // The outermost compiled model decides for everything beneath it, so the loop stops
            // there and a model nested inside a required one is kept.
            if (!required.contains(std::string(component))) return true;
            break;
        }
    // The whole part must match, so "constants" is left out while "constants_bin", which the
    // engine reads, is kept.
    for (std::string_view component : components)
        if (component == "constants") return true;
    return false;
}

}  // namespace ossavin::PocketTtsResourceDownloader
