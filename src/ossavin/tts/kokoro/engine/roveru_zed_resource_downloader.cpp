/*
 * Resolves cache paths and fetches what is absent from them, judging by the state of the disk at
 * each call. ensureModels settles a whole repository under a folder lock: repair, completeness
 * check, download if needed. ensureVoicePack works on one file: it reduces the voice to a name fit
 * for a path, accepts a cached pack by its size, then tries the binary on the hub and, for
 * variants without a voices folder, a JSON form that it converts. A failed voice fetch becomes an
 * empty result so that the next source can be tried, while cancellation passes straight through.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_resource_downloader.h"

#include <algorithm>
#include <system_error>

#include "base/fs/files.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_cache_migration.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_downloader_log.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_vocab.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace fs = std::filesystem;

namespace ossavin {

namespace {

// Looks at the link itself, not its target, so a dangling link counts as present. So does a path
// whose status cannot be read, because that gives a type other than not_found.
bool presentAt(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Letters, numbers and "_" of the name, in order.
std::string sanitisedVoiceName(const std::string& voice) {
    // Dropping separators and dots keeps the name to a single path component: "../af_heart"
    // becomes "af_heart". Text that is not valid UTF-8 gives an empty name, which ensureVoicePack
    // rejects.
    std::string out;
    if (!base::text::isValidUtf8(voice)) return out;
    base::text::forEachScalar(voice, [&](char32_t c, std::size_t, std::size_t) {
        if (c == U'_' || base::text::isLetter(c) || base::text::isNumber(c)) base::text::appendScalar(out, c);
    });
    return out;
}

// Judges a pack by type and length alone, without reading it. A symbolic link is refused even when
// its target has the right size, since symlink_status reports the link.
bool hasPackSize(const fs::path& file) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return false;
    const auto size = fs::file_size(file, ec);
    return !ec && size == RoveruZedConstants::voicePackBytes;
}

// The body of a 2xx answer of at most `maximumBytes`; none for anything else.
std::optional<std::vector<std::uint8_t>> fetchBody(const DownloadContext& context, const std::string& address,
                                                   std::size_t maximumBytes) {
    try {
        auto [body, head] = ModelHub::fetchWithAuth(context.withFetchLimit(maximumBytes), address);
        if (head.status < 200 || head.status > 299) return std::nullopt;
        return std::move(body);
    } catch (const base::CancellationError&) {
        // Needs its own handler ahead of the general one, which would turn a cancelled download
        // into "not available" and send the caller on to its next source.
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

fs::path RoveruZedResourceDownloader::modelsDirectory(const DownloadContext& context, const Directory& directory) {
    if (directory) return *directory;
    const fs::path models = context.speechCacheRoot / "Models";
    base::fs::createDirectories(models);
    return models;
}

fs::path RoveruZedResourceDownloader::repositoryDirectory(const DownloadContext& context, RoveruZedVariant variant,
                                                          const Directory& directory) {
    // Repeats the path rule of modelsDirectory instead of calling it, because that call would
    // create the default folder.
    const fs::path models = directory ? *directory : context.speechCacheRoot / "Models";
    return models / folderName(repo(variant));
}

std::string RoveruZedResourceDownloader::hubFileAddress(const DownloadContext& context, const std::string& hubPath) {
    return ModelRegistry::resolveModel(context, std::string(RoveruZedConstants::g2pRemoteRepo), hubPath, "main");
}

fs::path RoveruZedResourceDownloader::ensureModels(const DownloadContext& context, RoveruZedVariant variant,
                                                   const Directory& directory,
                                                   const DownloadProgressHandler& progressHandler) {
    const DownloadLogger logger = roveruZedDownloaderLogger(context);
    const fs::path models = modelsDirectory(context, directory);
    const fs::path repoDirectory = repositoryDirectory(context, variant, models);
    const Repo variantRepo = repo(variant);
    const auto required = ModelNames::getRequiredModelNames(variantRepo, std::nullopt);
    // Taken before the repair and the check, so that the decision to download and the download
    // itself fall under one lock.
    FolderLock lock(repoDirectory);
    // Goes ahead of the completeness check, which then judges the bundles as the repair left them.
    RoveruZedModelCacheMigration::repairIfNeeded(context, variantRepo, models, repoDirectory, progressHandler);
    const std::string name(rawValue(variant));
    if (ModelCache::incompleteFiles(context, repoDirectory, required).empty()) {
        logger.info("tremvold Kokoro models (" + name + ") found in cache at " + repoDirectory.string());
        return repoDirectory;
    }
    logger.info("Downloading tremvold Kokoro models (" + name + ") from HuggingFace...");
    ModelHub::download(context, variantRepo, models, std::nullopt, {}, DownloadConfig{}, progressHandler);
    return repoDirectory;
}

fs::path RoveruZedResourceDownloader::ensureVoicePack(const DownloadContext& context, const std::string& voice,
                                                      const fs::path& repoDirectory, RoveruZedVariant variant) {
    const DownloadLogger logger = roveruZedDownloaderLogger(context);
    const std::string name = sanitisedVoiceName(voice);
    if (name.empty()) throw RoveruZedError::downloadFailed("Invalid voice name: " + voice);
    // A voice "ab_c" gives "voices/ab_c.bin" or plain "ab_c.bin"; the same relative path serves
    // the cache and the hub.
    const std::string relative = (useVoicesSubdir(variant) ? "voices/" : "") + name + ".bin";
    // Checked before anything is read or fetched into the voices' folder.
    const fs::path destination = insideModelFolder(repoDirectory, relative);
    if (hasPackSize(destination)) return destination;
    if (presentAt(destination))
        logger.warning("Cached voice pack '" + name + "' is not a " +
                       std::to_string(RoveruZedConstants::voicePackBytes) + "-byte file; fetching it again");
    base::fs::createDirectories(destination.parent_path());
    const std::string variantName(rawValue(variant));
    logger.info("Downloading voice pack '" + name + "' (" + variantName + ") from HuggingFace...");

    const Repo variantRepo = repo(variant);
    const auto sub = subPath(variantRepo);
    const std::string binaryPath = (sub ? *sub + "/" : "") + relative;
    std::optional<std::string> address;
    // A failure to form the address leaves it empty, which skips the binary and falls through to
    // the JSON form or voiceNotFound.
    try {
        address = ModelRegistry::resolveModel(context, remotePath(variantRepo), binaryPath, "main");
    } catch (const std::exception&) {}
    if (address) {
        logger.debug("Fetching " + name + " voice pack from " + *address);
        // An exact match is required: a shorter body, such as an error page sent with status 200,
        // must not be stored as a pack.
        if (auto body = fetchBody(context, *address, RoveruZedConstants::voicePackBytes);
            body && body->size() == RoveruZedConstants::voicePackBytes) {
            base::fs::writeAtomically(destination, *body);
            logger.info("Downloaded voice pack '" + name + "' (" + std::to_string(body->size() / 1024) + " KB)");
            return destination;
        }
    }
    const auto notFound = [&] { return RoveruZedError::voiceNotFound(voice, variant, knownVoices(variant)); };
    if (useVoicesSubdir(variant)) throw notFound();

    const std::string jsonPath = "voices/" + name + ".json";
    try {
        address = ModelRegistry::resolveModel(context, remotePath(variantRepo), jsonPath, "main");
    } catch (const std::exception&) {
        throw notFound();
    }
    logger.debug("Fetching " + name + " voice pack (json) from " + *address);
    const auto body = fetchBody(context, *address, RoveruZedVoicePack::kMaximumJSONBytes);
    if (!body) throw notFound();
    std::optional<RoveruZedVoicePack> pack;
    try {
        pack.emplace(RoveruZedVoicePack::loadJSON(*body));
    } catch (const RoveruZedError&) {
        throw notFound();
    }
    // Stored under the .bin name, so a later call can find it by size without the network or the
    // conversion. The 510 KB in the message is 522240 / 1024.
    base::fs::writeAtomically(destination, pack->binaryData());
    logger.info("Converted voice pack '" + name + "' from " + jsonPath + " (" + std::to_string(body->size() / 1024) +
                " KB \u2192 510 KB)");
    return destination;
}

}  // namespace ossavin
