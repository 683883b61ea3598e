#include "ossavin/download/model_hub.h"

#include "base/format/fixed_format.h"
#include "base/fs/xdg.h"
#include "ossavin/download/download_log.h"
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

enum class FailureClass { offline, cancellation, transient, refusedByHub, other };

// A file the hub answers with a client error (404 and the like) is not
// cured by deleting the files that are there and fetching them again.
bool isRefusedByHub(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        const auto status = e.httpStatus();
        return status && *status >= 400 && *status <= 499;
    } catch (...) {}
    return false;
}

FailureClass classify(const std::exception_ptr& error) {
    if (HFClient::offlineMode()) return FailureClass::offline;
    if (RetryPolicy::isCancellation(error)) return FailureClass::cancellation;
    if (RetryPolicy::isRetryable(error)) return FailureClass::transient;
    if (isRefusedByHub(error)) return FailureClass::refusedByHub;
    return FailureClass::other;
}

// Logs the first failure; true when the cache should be purged and the load retried.
bool shouldRecover(const std::exception_ptr& error) {
    const std::string description = base::describe(error);
    switch (classify(error)) {
        case FailureClass::offline:
            downloadLogger().warning("Offline mode: load failed and re-download blocked. " + description);
            return false;
        case FailureClass::cancellation:
            downloadLogger().info("Load cancelled; preserving model cache. " + description);
            return false;
        case FailureClass::transient:
            downloadLogger().warning("Load failed with transient network error; preserving model cache for resume. " +
                                     description);
            return false;
        case FailureClass::refusedByHub:
            downloadLogger().warning("Load failed because the hub refused a file; preserving model cache. " +
                                     description);
            return false;
        case FailureClass::other:
            downloadLogger().warning("First load failed: " + description);
            downloadLogger().info("Deleting cache and re-downloading\u2026");
            return true;
    }
    return false;
}

std::set<std::string> extraNames(Repo repo, const std::optional<std::string>& variant,
                                 const std::set<std::string>& names) {
    const auto standard = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> extra;
    for (const auto& n : names)
        if (!standard.count(n)) extra.insert(n);
    return extra;
}

}  // namespace

void ModelHub::runWithRecovery(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                               const std::optional<std::string>& variant, const DownloadConfig& config,
                               const DownloadProgressHandler& progressHandler, const std::function<void()>& body) {
    SystemInfo::logOnce(downloadLogger());
    const fs::path folder = directory / folderName(repo);
    FolderLock lock(folder);
    const std::string rev = ModelRegistry::mapRevision(remotePath(repo), revision(repo));
    const std::set<std::string> extra = extraNames(repo, variant, requiredFiles);

    auto cacheCheck = [&] {
        std::vector<std::string> pending = ModelCache::matchesRevision(folder, rev)
                                               ? ModelCache::incompleteFiles(folder, requiredFiles)
                                               : std::vector<std::string>(requiredFiles.begin(), requiredFiles.end());
        if (pending.empty()) {
            downloadLogger().info("Found " + folderName(repo) + " locally, no download needed");
            return;
        }
        if (HFClient::offlineMode()) {
            downloadLogger().error("Offline mode: required models missing or incomplete at " + folder.string() + ": " +
                                   listDescription(pending));
            throw DownloadError::modelMissing(folderName(repo), pending);
        }
        downloadLogger().info("Models missing or incomplete in cache at " + folder.string() + ": " +
                              listDescription(pending));
        downloadUnlocked(repo, directory, variant, extra, config, progressHandler, std::nullopt);
    };

    cacheCheck();
    try {
        body();
        return;
    } catch (...) {
        if (!shouldRecover(std::current_exception())) throw;
    }
    ModelCache::purgeCorruptedCache(folder);
    cacheCheck();
    try {
        body();
    } catch (...) {
        const auto second = std::current_exception();
        if (!RetryPolicy::isCancellation(second)) logLoadFailureSizeDiagnosis(repo, directory, requiredFiles);
        throw;
    }
}

void ModelHub::runLoadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                             const std::optional<std::string>& variant, const DownloadConfig& config,
                             const DownloadProgressHandler& progressHandler, const std::function<void()>& reset,
                             const std::function<void(const std::string&, const fs::path&)>& loadOne) {
    SystemInfo::logOnce(downloadLogger());
    const fs::path folder = directory / folderName(repo);
    FolderLock lock(folder);
    const std::string rev = ModelRegistry::mapRevision(remotePath(repo), revision(repo));
    const std::set<std::string> names(modelNames.begin(), modelNames.end());
    const std::set<std::string> extra = extraNames(repo, variant, names);
    std::set<std::string> checkSet = ModelNames::getRequiredModelNames(repo, variant);
    checkSet.insert(extra.begin(), extra.end());
    auto report = [&](double fraction, DownloadPhase phase) {
        if (progressHandler) progressHandler(DownloadProgress{fraction, std::move(phase)});
    };

    auto once = [&] {
        reset();
        fs::create_directories(directory);
        std::vector<std::string> missing = ModelCache::matchesRevision(folder, rev)
                                               ? ModelCache::missingModels(folder, checkSet)
                                               : std::vector<std::string>(checkSet.begin(), checkSet.end());
        if (!missing.empty()) {
            if (HFClient::offlineMode()) {
                downloadLogger().error("Offline mode: required models missing at " + folder.string() + ": " +
                                       listDescription(missing));
                throw DownloadError::modelMissing(folderName(repo), missing);
            }
            downloadLogger().info("Models not found in cache at " + folder.string());
            downloadUnlocked(repo, directory, variant, extra, config, progressHandler, std::nullopt);
        } else {
            downloadLogger().info("Found " + folderName(repo) + " locally, no download needed");
            report(0.5, DownloadPhase::downloading(0, 0));
        }
        const std::size_t n = modelNames.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& name = modelNames[i];
            const fs::path modelFolder = folder / name;
            ModelCache::validateCompiledModelLayout(modelFolder, name);
            report(0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n), DownloadPhase::compiling(name));
            const auto started = std::chrono::steady_clock::now();
            loadOne(name, modelFolder);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            downloadLogger().info("Compiled model " + name + " in " + base::format::sprintf("%.2f", ms) +
                                  " ms :: " + SystemInfo::summary());
        }
        report(1.0, DownloadPhase::compiling(""));
    };

    try {
        once();
        return;
    } catch (...) {
        if (!shouldRecover(std::current_exception())) throw;
    }
    ModelCache::purgeCorruptedCache(folder);
    try {
        once();
    } catch (...) {
        const auto second = std::current_exception();
        if (!RetryPolicy::isCancellation(second)) {
            std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
            required.insert(names.begin(), names.end());
            logLoadFailureSizeDiagnosis(repo, directory, required);
        }
        throw;
    }
}

std::map<std::string, std::shared_ptr<mlrt::Model>> ModelHub::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory, mlrt::ComputeUnits computeUnits,
    const std::optional<std::string>& variant, const DownloadConfig& config,
    const DownloadProgressHandler& progressHandler) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return loadModels(
        repo, modelNames, directory,
        [&configuration](const fs::path& folder) { return mlrt::Model::load(folder, configuration); }, variant, config,
        progressHandler);
}

void ModelHub::logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory,
                                           const std::set<std::string>& requiredFiles) {
    if (HFClient::offlineMode()) return;
    const std::optional<std::string> sub = subPath(repo);
    std::vector<std::string> entries;
    for (const auto& name : requiredFiles) entries.push_back(sub ? *sub + "/" + name : name);
    const std::string rev = ModelRegistry::mapRevision(remotePath(repo), revision(repo));
    std::vector<RemoteFile> listed;
    try {
        listed = HFTreeLister::listTree(
            remotePath(repo), rev, sub.value_or(""),
            [entries](const std::string& p, bool isDirectory) {
                for (const auto& e : entries) {
                    if (p == e || p.starts_with(e + "/")) return true;
                    if (isDirectory && e.starts_with(p + "/")) return true;
                }
                return false;
            },
            HFTreeLister::fetch(HFClient::session()));
    } catch (...) {
        downloadLogger().warning("Load-failure size diagnosis unavailable: " +
                                 base::describe(std::current_exception()));
        return;
    }
    const fs::path folder = directory / folderName(repo);
    const auto undersized = ModelCache::undersizedFiles(listed, folder, sub);
    if (!undersized.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < undersized.size(); ++i) joined += (i ? ", " : "") + undersized[i];
        downloadLogger().error(
            "Load still failing and " + std::to_string(undersized.size()) + " " + folderName(repo) +
            " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
            "clear it (ModelHub.clearCache) and re-download: " +
            joined);
    } else {
        downloadLogger().error(
            "Load still failing but all " + std::to_string(listed.size()) + " required " + folderName(repo) +
            " files match their published HuggingFace sizes \u2014 the download is intact and "
            "re-downloading cannot fix this. The model likely cannot run on this hardware/OS (see issue "
            "#828); try a different precision or variant.");
    }
}

void ModelHub::clearCache(Repo repo, const fs::path& directory) {
    std::error_code ec;
    fs::remove_all(directory / folderName(repo), ec);
}

void ModelHub::clearAllCaches() {
    std::error_code ec;
    fs::remove_all(base::fs::dataHome() / "Ossavin" / "Models", ec);
    fs::remove_all(base::fs::homeDirectory() / ".cache" / "ossavin", ec);
    downloadLogger().info("All model caches cleared");
}

}  // namespace ossavin
