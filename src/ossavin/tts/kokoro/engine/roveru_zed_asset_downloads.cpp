// The front-end assets of RoveruZedResourceDownloader: G2P models, lexicons
// and the Mandarin and Japanese dictionaries. The asset folders of a
// variant's repository are checked to lie inside it (a link may not lead
// out) before anything is read or fetched into them.

#include <array>
#include <functional>
#include <initializer_list>
#include <system_error>

#include "base/fs/files.h"
#include "ossavin/download/asset_downloader.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_downloader_log.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_resource_downloader.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_mecab_dictionary.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace fs = std::filesystem;

namespace ossavin {

namespace {

// The files a multilingual bundle must contain to count as complete. If one is absent,
// ensureMultilingualG2PAssets() fetches that bundle again.
constexpr std::array<std::string_view, 5> kCompiledBundleFiles = {"coremldata.bin", "model.mil", "metadata.json",
                                                                  "weights/weight.bin", "analytics/coremldata.bin"};

// Tests existence only, not size or content. The link itself is examined, not its target, so a
// dangling link counts as present, and so does a path whose status cannot be read, because only
// not_found means absent.
bool assetPresent(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

const AppLogger& assetLogger() {
    static const AppLogger logger(kRoveruZedDownloaderCategory);
    return logger;
}

// The folder of the shared Kokoro repository, used for the G2P models and the lexicons. The
// Mandarin and Japanese assets instead live under the repoDirectory their callers pass in.
fs::path g2pFolder(const DownloadContext& context, const RoveruZedResourceDownloader::Directory& directory) {
    return RoveruZedResourceDownloader::modelsDirectory(context, directory) / folderName(Repo::kokoro);
}

// Single files honour the context's offline switch like the hub downloads do.
void requireNetwork(const DownloadContext& context, const std::string& hubPath) {
    if (context.offline) throw DownloadError::networkDisabled("fetch(" + hubPath + ")");
}

// GETs a file of the hub repository and writes it atomically.
void fetchAndStore(const DownloadContext& context, const std::string& hubPath, const fs::path& destination,
                   const std::string& description) {
    // Checked before the address is built or a request is made, so an offline context fails with
    // networkDisabled.
    requireNetwork(context, hubPath);
    const auto body = AssetDownloader::fetchData(context, RoveruZedResourceDownloader::hubFileAddress(context, hubPath),
                                                 description, assetLogger());
    // The atomic write matters because assetPresent() looks at existence alone: a partly written
    // table would be taken for a finished one on the next run.
    base::fs::writeAtomically(destination, body);
    // Integer division rounds down, so a body of 1500 bytes is logged as 1 KB and one below 1024
    // as 0 KB.
    roveruZedDownloaderLogger(context).info("Cached " + destination.filename().string() + " (" +
                                            std::to_string(body.size() / 1024) + " KB)");
}

// Creates the folder of an optional asset; false (told to `failed`) when it cannot be made.
bool madeFolder(const fs::path& folder, const std::function<void(const std::string& reason)>& failed) {
    // Turns a failure into a callback and a false result, so that an optional asset cannot stop
    // its caller by way of an exception.
    try {
        base::fs::createDirectories(folder);
        return true;
    } catch (const std::exception& error) {
        failed(error.what());
        return false;
    }
}

// Fetches each table of `names` missing from `folder` from remoteSubdir.
// Without `unavailable` a failure is thrown; with it, it is reported there
// and the call returns false. `announce` is told of each fetch first.
using TableFailure = std::function<void(const std::string& name, const std::string& reason)>;
// Stops at the first table that fails. Tables stored before it stay on disk and are skipped by the
// next call, so a retry resumes where this one ended.
bool fetchMissingTables(const DownloadContext& context, const fs::path& folder, std::string_view remoteSubdir,
                        std::initializer_list<std::string_view> names, const std::string& descriptionPrefix,
                        const std::function<void(const std::string& name)>& announce, const TableFailure& unavailable) {
    for (const auto table : names) {
        const std::string name(table);
        // Comes before the announcement and the network check, so cached tables are neither logged
        // as downloads nor refused when offline.
        if (assetPresent(folder / name)) continue;
        if (announce) announce(name);
        try {
            fetchAndStore(context, std::string(remoteSubdir) + "/" + name, folder / name, descriptionPrefix + name);
        } catch (const base::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            // A bare throw passes on the original exception with its type, which callers without a
            // failure handler rely on.
            if (!unavailable) throw;
            unavailable(name, error.what());
            return false;
        }
    }
    return true;
}

// Refuses an offline context even if the destination already exists, so callers test
// assetPresent() first. `fileMode` chooses between handing the downloader a file mover and a data
// writer; only the Japanese assets use the former.
fs::path singleAsset(const DownloadContext& context, const std::string& hubPath, const fs::path& destination,
                     const std::string& description, bool fileMode) {
    requireNetwork(context, hubPath);
    AssetDownloader::Descriptor descriptor{
        description, RoveruZedResourceDownloader::hubFileAddress(context, hubPath), destination, true,
        fileMode ? AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)
                 : AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)};
    return AssetDownloader::ensure(context, descriptor, assetLogger());
}

}  // namespace

fs::path RoveruZedResourceDownloader::ensureG2PAssets(const DownloadContext& context, const Directory& directory,
                                                      const DownloadProgressHandler& progressHandler) {
    const fs::path folder = g2pFolder(context, directory);
    // An empty list means that nothing is missing or incomplete, and the call returns without
    // touching the network.
    if (ModelCache::incompleteFiles(context, folder, ModelNames::G2P::requiredModels()).empty()) return folder;
    roveruZedDownloaderLogger(context).info("Downloading shared kokoro G2P assets from HuggingFace...");
    // The hub is given the parent models directory, while the folder returned is the Kokoro
    // repository's own folder beneath it.
    ModelHub::download(context, Repo::kokoro, modelsDirectory(context, directory), std::string("g2p-only"), {},
                       DownloadConfig{}, progressHandler);
    return folder;
}

// Works bundle by bundle: complete ones are skipped, and one absent file causes that bundle's
// whole subdirectory to be requested. If a later bundle fails, the error is thrown and the earlier
// ones remain.
fs::path RoveruZedResourceDownloader::ensureMultilingualG2PAssets(const DownloadContext& context,
                                                                  const Directory& directory,
                                                                  const DownloadProgressHandler& progressHandler) {
    const fs::path folder = g2pFolder(context, directory);
    for (const auto& bundle : ModelNames::MultilingualG2P::requiredModels()) {
        bool complete = true;
        // Once one file is absent, `complete` stays false and the remaining files are no longer
        // looked up.
        for (const auto file : kCompiledBundleFiles) complete = complete && assetPresent(folder / bundle / file);
        if (complete) continue;
        roveruZedDownloaderLogger(context).info("Downloading " + bundle + " from HuggingFace...");
        ModelHub::downloadSubdirectory(context, Repo::kokoro, bundle, folder, DownloadConfig{}, progressHandler);
    }
    return folder;
}

// The lexicon is optional, so an ordinary failure, including one while creating the folder,
// becomes a warning and nullopt. Cancellation still reaches the caller.
std::optional<fs::path> RoveruZedResourceDownloader::ensureEnglishLexicon(const DownloadContext& context,
                                                                          const Directory& directory) {
    try {
        const fs::path folder = g2pFolder(context, directory);
        base::fs::createDirectories(folder);
        const std::string name(RoveruZedConstants::englishLexiconCacheFile);
        if (!assetPresent(folder / name)) singleAsset(context, name, folder / name, name, false);
        return folder;
    } catch (const base::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        roveruZedDownloaderLogger(context).warning(std::string("English lexicon cache unavailable (") + error.what() +
                                                   ") \u2014 falling back to BART G2P only");
        return std::nullopt;
    }
}

// The strict counterpart of ensureEnglishLexicon(): errors are thrown, and the result is the path
// of the file, not of its folder. `name` serves both as the path in the repository and as the
// cached file's name.
fs::path RoveruZedResourceDownloader::ensureLexiconCache(const DownloadContext& context, const std::string& name,
                                                         const Directory& directory) {
    const fs::path folder = g2pFolder(context, directory);
    base::fs::createDirectories(folder);
    const fs::path destination = folder / name;
    // An existing file is returned before singleAsset() can refuse it for being offline.
    if (assetPresent(destination)) return destination;
    return singleAsset(context, name, destination, name, false);
}

fs::path RoveruZedResourceDownloader::ensureMandarinG2P(const DownloadContext& context, const fs::path& repoDirectory) {
    // The folder is checked to lie inside the repository before it is created, so a link leading
    // elsewhere is not written through. The order of these two lines must stay.
    const fs::path folder = insideModelFolder(repoDirectory, RoveruZedConstants::g2pSubdir);
    base::fs::createDirectories(folder);
    // Both tables are required: the empty last argument makes a failure throw. The result can be
    // ignored, because without that handler the call either returns true or does not return.
    fetchMissingTables(
        context, folder, RoveruZedConstants::g2pRemoteSubdir,
        {RoveruZedConstants::g2pPinyinPhrasesFile, RoveruZedConstants::g2pPinyinSingleFile}, "Mandarin G2P asset ",
        [&](const std::string& name) {
            roveruZedDownloaderLogger(context).info("Downloading Mandarin G2P asset '" + name +
                                                    "' from Corvenel/kokoro-82m-coreml/ANE-zh/assets/...");
        },
        {});
    return folder;
}

// All three tables or none: if one cannot be fetched, the result is nullopt and HMM segmentation
// is left out, even though tables fetched earlier remain cached.
std::optional<fs::path> RoveruZedResourceDownloader::ensureMandarinJiebaHmm(const DownloadContext& context,
                                                                            const fs::path& repoDirectory) {
    const DownloadLogger logger = roveruZedDownloaderLogger(context);
    // Stands outside the guarded steps, so an error from the folder check is thrown and not turned
    // into nullopt.
    const fs::path folder = insideModelFolder(repoDirectory, RoveruZedConstants::g2pSubdir);
    if (!madeFolder(folder, [&](const std::string& reason) {
            logger.warning("Could not create jieba HMM cache dir: " + reason);
        }))
        return std::nullopt;
    const bool complete = fetchMissingTables(
        context, folder, RoveruZedConstants::g2pRemoteSubdir,
        {RoveruZedConstants::jiebaHmmStartFile, RoveruZedConstants::jiebaHmmTransFile,
         RoveruZedConstants::jiebaHmmEmitFile},
        "jieba HMM asset ",
        [&](const std::string& name) {
            logger.info("Downloading jieba HMM asset '" + name + "' from Corvenel/kokoro-82m-coreml/ANE-zh/assets/...");
        },
        [&](const std::string& name, const std::string& reason) {
            logger.warning("Jieba HMM asset '" + name + "' unavailable (" + reason + "); HMM segmentation disabled.");
        });
    if (!complete) return std::nullopt;
    return folder;
}

// Fetches only the two tables. The compiled model is merely checked, so it must already have
// arrived by another route; without it the tables alone do not count and the result is nullopt.
std::optional<fs::path> RoveruZedResourceDownloader::ensureMandarinG2pw(const DownloadContext& context,
                                                                        const fs::path& repoDirectory) {
    const DownloadLogger logger = roveruZedDownloaderLogger(context);
    const fs::path folder = insideModelFolder(repoDirectory, RoveruZedConstants::g2pwSubdir);
    if (!madeFolder(folder, [&](const std::string& reason) {
            logger.info("g2pW assets unavailable (could not create cache dir: " + reason + ")");
        }))
        return std::nullopt;
    // The empty announcement callback means these fetches are not logged beforehand; failures
    // still are.
    const bool complete =
        fetchMissingTables(context, folder, RoveruZedConstants::g2pwRemoteSubdir,
                           {RoveruZedConstants::g2pwVocabFile, RoveruZedConstants::g2pwPolyphonicCharsFile},
                           "Mandarin g2pW asset ", {}, [&](const std::string& name, const std::string& reason) {
                               logger.info("g2pW asset '" + name + "' unavailable (" + reason +
                                           ") \u2014 Mandarin G2P will run dict-only");
                           });
    if (!complete) return std::nullopt;
    const fs::path bundle = folder / RoveruZedConstants::g2pwModelBundle;
    // Looks for incomplete parts inside the bundle, so a bundle folder that merely exists is not
    // enough.
    if (!ModelCache::incompleteFiles(context, folder, {std::string(RoveruZedConstants::g2pwModelBundle)}).empty()) {
        logger.info("g2pW compiled bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    return folder;
}

// These files are required, so a failed fetch is thrown. `validate` sees cached files only and
// rejects one by throwing; a file fetched during this call is not passed to it.
fs::path RoveruZedResourceDownloader::ensureJapaneseG2P(const DownloadContext& context, const fs::path& repoDirectory,
                                                        const AssetValidator& validate) {
    const DownloadLogger logger = roveruZedDownloaderLogger(context);
    const fs::path folder = insideModelFolder(repoDirectory, RoveruZedConstants::g2pSubdir);
    base::fs::createDirectories(folder);
    for (const auto file : RoveruZedConstants::japaneseG2PFiles) {
        const std::string name(file);
        const fs::path path = folder / name;
        if (assetPresent(path)) {
            // Without a validator, presence alone is enough.
            if (!validate) continue;
            try {
                validate(name, path);
                // Continues the loop over the files, so the download below is reached only for an
                // absent or rejected one.
                continue;
            } catch (const std::exception& error) {
                logger.warning("Cached Japanese G2P asset '" + name + "' rejected (" + error.what() +
                               "); re-downloading");
                std::error_code ec;
                // The error_code form keeps a failed removal from throwing, and the loop goes on
                // to the download.
                fs::remove(path, ec);
            }
        }
        logger.info("Downloading Japanese G2P asset '" + name + "' from Corvenel/kokoro-82m-coreml/ANE-ja/assets/...");
        // Capped at the size the dictionary reader maps.
        singleAsset(context.withFetchLimit(JapaneseDictionaryLimits{}.maximumFileBytes),
                    std::string(RoveruZedConstants::japaneseG2PRemoteSubdir) + "/" + name, path,
                    "Japanese G2P asset " + name, true);
    }
    return folder;
}

}  // namespace ossavin
