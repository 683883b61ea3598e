/*
 * Loads models from the local cache, downloading what is missing first, and tries once more from a
 * fresh cache when a load fails. A failure is sorted into a class, and a class that a new download
 * could not cure leaves the cache alone. The folder lock is held from the first check to the end
 * of the last attempt, so downloads here use the variant that does not lock. If the second attempt
 * fails as well, local file sizes are compared with the published ones to tell a truncated cache
 * from a model that cannot run, and the error goes to the caller.
 */
#include "ossavin/download/model_hub.h"

#include "base/format/fixed_format.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/retry_policy.h"
#include "ossavin/shared/system_info.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// ["a", "b"]
std::string listDescription(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
    return out + "]";
}

// `other` is the one class that leads to a purge and a second attempt; the rest keep the cache and
// let the error through.
enum class FailureClass { offline, cancellation, transient, refusedByHub, other };

// A file the hub answers with a client error (404 and the like) is not
// cured by deleting the files that are there and fetching them again.
bool isRefusedByHub(const std::exception_ptr& error) {
    // An exception_ptr cannot be inspected directly, so it is rethrown to find its type. An error
    // of another type, or one without an HTTP status, gives false, as does a status such as 503.
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        const auto status = e.httpStatus();
        return status && *status >= 400 && *status <= 499;
    } catch (...) {}
    return false;
}

// The first match wins. Offline comes first because nothing could be fetched again, whatever the
// error was. A 4xx status that isRetryable accepts counts as transient, not as refused.
FailureClass classify(const DownloadContext& context, const std::exception_ptr& error) {
    if (context.offline) return FailureClass::offline;
    if (RetryPolicy::isCancellation(error)) return FailureClass::cancellation;
    if (RetryPolicy::isRetryable(error)) return FailureClass::transient;
    if (isRefusedByHub(error)) return FailureClass::refusedByHub;
    return FailureClass::other;
}

// Logs the first failure; true when the cache should be purged and the load retried.
bool shouldRecover(const DownloadContext& context, const std::exception_ptr& error) {
    const std::string description = base::describe(error);
    const DownloadLogger logger = context.downloadLogger();
    switch (classify(context, error)) {
        case FailureClass::offline:
            logger.warning("Offline mode: load failed and re-download blocked. " + description);
            return false;
        case FailureClass::cancellation:
            logger.info("Load cancelled; preserving model cache. " + description);
            return false;
        case FailureClass::transient:
            logger.warning("Load failed with transient network error; preserving model cache for resume. " +
                           description);
            return false;
        case FailureClass::refusedByHub:
            logger.warning("Load failed because the hub refused a file; preserving model cache. " + description);
            return false;
        case FailureClass::other:
            logger.warning("First load failed: " + description);
            logger.info("Deleting cache and re-downloading\u2026");
            // The sole branch that permits deleting the cache, so a new failure class should
            // return true only if fetching the files again can help.
            return true;
    }
    return false;
}

// Names beyond the standard set for this variant: with {A, B} standard and {B, C} asked for, the
// result is {C}. It is handed to downloadUnlocked, which adds the standard names itself.
std::set<std::string> extraNames(Repo repo, const std::optional<std::string>& variant,
                                 const std::set<std::string>& names) {
    const auto standard = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> extra;
    for (const auto& n : names)
        if (!standard.count(n)) extra.insert(n);
    return extra;
}

// The host line is logged once per process, wherever the first load logs.
const AppLogger& hostLogger() {
    static const AppLogger log("DownloadUtils");
    return log;
}

}  // namespace

// Makes sure the required files are there, then runs body, at most twice. Body has to tolerate a
// second run after a first one that failed midway.
void ModelHub::runWithRecovery(const DownloadContext& context, Repo repo, const fs::path& directory,
                               const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                               const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                               const std::function<void()>& body) {
    const DownloadLogger logger = context.downloadLogger();
    SystemInfo::logOnce(hostLogger());
    const fs::path folder = directory / folderName(repo);
    FolderLock lock(folder);
    const std::string rev = ModelRegistry::mapRevision(context, remotePath(repo), revision(repo));
    const std::set<std::string> extra = extraNames(repo, variant, requiredFiles);

    auto cacheCheck = [&] {
        // If the folder does not match the wanted revision, every required file counts as pending,
        // even those that are present, so files of two revisions are not mixed in one load.
        std::vector<std::string> pending = ModelCache::matchesRevision(folder, rev)
                                               ? ModelCache::incompleteFiles(context, folder, requiredFiles)
                                               : std::vector<std::string>(requiredFiles.begin(), requiredFiles.end());
        if (pending.empty()) {
            logger.info("Found " + folderName(repo) + " locally, no download needed");
            return;
        }
        if (context.offline) {
            logger.error("Offline mode: required models missing or incomplete at " + folder.string() + ": " +
                         listDescription(pending));
            // Checked before the download, so the caller learns which files are lacking instead of
            // just that the network is disabled.
            throw DownloadError::modelMissing(folderName(repo), pending);
        }
        logger.info("Models missing or incomplete in cache at " + folder.string() + ": " + listDescription(pending));
        downloadUnlocked(context, repo, directory, variant, extra, config, progressHandler, std::nullopt);
    };

    // Outside the try block on purpose of the flow: an error from this check or its download goes
    // straight to the caller and cannot trigger the purge.
    cacheCheck();
    try {
        body();
        return;
    } catch (...) {
        // A bare throw passes on the original exception with its type intact.
        if (!shouldRecover(context, std::current_exception())) throw;
    }
    ModelCache::purgeCorruptedCache(context, folder);
    // After the purge the same check finds the files gone and downloads them again, still under
    // the same lock.
    cacheCheck();
    try {
        body();
    } catch (...) {
        const auto second = std::current_exception();
        // A cancelled second attempt says nothing about the files, so the listing needed for the
        // diagnosis is spared.
        if (!RetryPolicy::isCancellation(second)) logLoadFailureSizeDiagnosis(context, repo, directory, requiredFiles);
        throw;
    }
}

// Like runWithRecovery, but it loads the named models one by one and reports progress. Here the
// download is part of the attempt, so its errors are classified too: a 404 or a dropped connection
// keeps the cache.
void ModelHub::runLoadModels(const DownloadContext& context, Repo repo, const std::vector<std::string>& modelNames,
                             const fs::path& directory, const std::optional<std::string>& variant,
                             const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                             const std::function<void()>& reset,
                             const std::function<void(const std::string&, const fs::path&)>& loadOne) {
    const DownloadLogger logger = context.downloadLogger();
    SystemInfo::logOnce(hostLogger());
    const fs::path folder = directory / folderName(repo);
    FolderLock lock(folder);
    const std::string rev = ModelRegistry::mapRevision(context, remotePath(repo), revision(repo));
    const std::set<std::string> names(modelNames.begin(), modelNames.end());
    const std::set<std::string> extra = extraNames(repo, variant, names);
    std::set<std::string> checkSet = ModelNames::getRequiredModelNames(repo, variant);
    // The check covers the standard models as well as the extra ones, although the loop further
    // down loads just those in modelNames.
    checkSet.insert(extra.begin(), extra.end());
    auto report = [&](double fraction, DownloadPhase phase) {
        if (progressHandler) progressHandler(DownloadProgress{fraction, std::move(phase)});
    };

    auto once = [&] {
        // Runs at the start of both attempts, so the caller can drop what loadOne handed over
        // before the first one failed.
        reset();
        fs::create_directories(directory);
        std::vector<std::string> missing = ModelCache::matchesRevision(folder, rev)
                                               ? ModelCache::missingModels(folder, checkSet)
                                               : std::vector<std::string>(checkSet.begin(), checkSet.end());
        if (!missing.empty()) {
            if (context.offline) {
                logger.error("Offline mode: required models missing at " + folder.string() + ": " +
                             listDescription(missing));
                throw DownloadError::modelMissing(folderName(repo), missing);
            }
            logger.info("Models not found in cache at " + folder.string());
            downloadUnlocked(context, repo, directory, variant, extra, config, progressHandler, std::nullopt);
        } else {
            logger.info("Found " + folderName(repo) + " locally, no download needed");
            // Without a download the first half of the progress is skipped, and loading starts
            // from 0.5 in either case.
            report(0.5, DownloadPhase::downloading(0, 0));
        }
        const std::size_t n = modelNames.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& name = modelNames[i];
            const fs::path modelFolder = folder / name;
            // The layout is checked before loadOne sees the folder; an error raised here is
            // classified like any other load failure.
            ModelCache::validateCompiledModelLayout(context, modelFolder, name);
            // Reported before the model is loaded. With 4 models, the third (i = 2) gives 0.5 +
            // 0.5 * 2 / 4 = 0.75. An empty list never enters the loop, so there is no division by
            // zero.
            report(0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n), DownloadPhase::compiling(name));
            // The steady clock does not jump when the system time is changed, so the logged
            // duration cannot turn negative.
            const auto started = std::chrono::steady_clock::now();
            loadOne(name, modelFolder);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            logger.info("Compiled model " + name + " in " + base::format::sprintf("%.2f", ms) +
                        " ms :: " + SystemInfo::summary());
        }
        report(1.0, DownloadPhase::compiling(""));
    };

    try {
        once();
        return;
    } catch (...) {
        // An offline miss raised inside the attempt also arrives here; it is classed as offline
        // and rethrown, so the cache is not purged.
        if (!shouldRecover(context, std::current_exception())) throw;
    }
    ModelCache::purgeCorruptedCache(context, folder);
    try {
        once();
    } catch (...) {
        const auto second = std::current_exception();
        if (!RetryPolicy::isCancellation(second)) {
            // Joins standard and requested names, so the diagnosis looks at the same set the
            // attempt checked for.
            std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
            required.insert(names.begin(), names.end());
            logLoadFailureSizeDiagnosis(context, repo, directory, required);
        }
        throw;
    }
}

// Uses the loader stored in the context and passes it to the overload that takes one. Results are
// type-erased pointers, so the caller must know the real type behind each. A context without a
// loader is a programming error and throws before any file is touched.
std::map<std::string, std::shared_ptr<void>> ModelHub::loadModels(const DownloadContext& context, Repo repo,
                                                                  const std::vector<std::string>& modelNames,
                                                                  const fs::path& directory,
                                                                  const std::optional<std::string>& variant,
                                                                  const DownloadConfig& config,
                                                                  const DownloadProgressHandler& progressHandler) {
    const ModelLoader& loader = context.modelLoader;
    if (!loader) throw std::logic_error("ModelHub::loadModels: the download context has no model loader");
    return loadModels(context, repo, modelNames, directory, loader, variant, config, progressHandler);
}

// Writes a log line and changes nothing on disk. It needs a listing from the hub, hence the early
// return when offline.
void ModelHub::logLoadFailureSizeDiagnosis(const DownloadContext& context, Repo repo, const fs::path& directory,
                                           const std::set<std::string>& requiredFiles) {
    if (context.offline) return;
    const DownloadLogger logger = context.downloadLogger();
    const std::optional<std::string> sub = subPath(repo);
    std::vector<std::string> entries;
    for (const auto& name : requiredFiles) entries.push_back(sub ? *sub + "/" + name : name);
    const std::string rev = ModelRegistry::mapRevision(context, remotePath(repo), revision(repo));
    std::vector<RemoteFile> listed;
    try {
        listed = HFTreeLister::listTree(
            context, remotePath(repo), rev, sub.value_or(""),
            [entries](const std::string& p, bool isDirectory) {
                for (const auto& e : entries) {
                    // The added slash keeps names apart: the entry "v2/A.mlmodelc" takes
                    // "v2/A.mlmodelc/x" but not "v2/A.mlmodelc2". The next test lets the folder
                    // "v2" through, as it leads to the entry.
                    if (p == e || p.starts_with(e + "/")) return true;
                    if (isDirectory && e.starts_with(p + "/")) return true;
                }
                return false;
            },
            HFTreeLister::fetch(context));
    } catch (...) {
        // Swallowed so that the load error the caller is about to rethrow is not replaced by a
        // listing error.
        logger.warning("Load-failure size diagnosis unavailable: " + base::describe(std::current_exception()));
        return;
    }
    const fs::path folder = directory / folderName(repo);
    // Listed paths carry the sub-path while the local files are stored without it, so it is passed
    // along to match the two.
    const auto undersized = ModelCache::undersizedFiles(listed, folder, sub);
    if (!undersized.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < undersized.size(); ++i) joined += (i ? ", " : "") + undersized[i];
        logger.error("Load still failing and " + std::to_string(undersized.size()) + " " + folderName(repo) +
                     " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
                     "clear it (ModelHub.clearCache) and re-download: " +
                     joined);
    } else {
        logger.error("Load still failing but all " + std::to_string(listed.size()) + " required " + folderName(repo) +
                     " files match their published HuggingFace sizes \u2014 the download is intact and "
                     "re-downloading cannot fix this. The model likely cannot run on this hardware/OS (see issue "
                     "#828); try a different precision or variant.");
    }
}

// Directory must be the one used for loading, since the folder is built the same way. A folder
// that does not exist is not an error for remove_all.
void ModelHub::clearCache(Repo repo, const fs::path& directory) {
    std::error_code ec;
    fs::remove_all(directory / folderName(repo), ec);
}

void ModelHub::clearAllCaches(const DownloadContext& context) {
    const DownloadLogger logger = context.downloadLogger();
    std::error_code ec;
    // An empty root is passed over. The error code overload keeps a failure on this root from
    // stopping the removal of the next one.
    if (!context.modelsRoot.empty()) fs::remove_all(context.modelsRoot, ec);
    if (!context.speechCacheRoot.empty()) fs::remove_all(context.speechCacheRoot, ec);
    logger.info("All model caches cleared");
}

}  // namespace ossavin
