#pragma once
// The speech package's front door to the model hub: downloading a repository
// (or one folder of it) into the model cache, single-request fetches, and
// loading models from the cache under one recovery policy.
//
// Loads of one repository folder are serialised in the process (so two loads
// never purge each other's files); loads of different repositories run side
// by side.

#include "ossavin/download/download_types.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/hf_tree_lister.h"
#include "ossavin/download/repo.h"
#include "mlrt/model/model.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ossavin {

class ModelHub {
public:
    using ShouldSkip = std::function<bool(const std::string& remotePath)>;

    static const platform::HttpSessionConfig& session();
    static bool offlineMode();
    static void setOfflineMode(bool on);

    // --- Download ---------------------------------------------------------

    // Lists the repository, fetches every required file (plus loose metadata)
    // into directory/folderName one at a time, and verifies the required names.
    static void download(Repo repo, const std::filesystem::path& directory,
                         const std::optional<std::string>& variant = std::nullopt,
                         const std::set<std::string>& additionalModelNames = {},
                         const DownloadConfig& config = DownloadConfig{},
                         const DownloadProgressHandler& progressHandler = {},
                         const std::optional<platform::HttpSessionConfig>& configuration = std::nullopt);

    // Fetches one folder of the remote repository into `to` (files keep their
    // full remote path), up to config.maxConcurrentFiles at a time.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
                                     const DownloadConfig& config = DownloadConfig{},
                                     const DownloadProgressHandler& progressHandler = {},
                                     const ShouldSkip& shouldSkip = {},
                                     const std::optional<platform::HttpSessionConfig>& configuration = std::nullopt);

    static std::vector<std::uint8_t> fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                               double minBackoff);
    static std::pair<std::vector<std::uint8_t>, platform::HttpResponseHead> fetchWithAuth(const std::string& url);

    // The listing's include rule for a download with these patterns (each a
    // required name followed by "/").
    static HFTreeLister::Include repoIncludeRule(const std::optional<std::string>& subPath,
                                                 const std::vector<std::string>& patterns);

    // --- Load with recovery -------------------------------------------------

    // Makes sure the required files are in the cache (downloading what is
    // missing), runs load, and when it fails for a reason a fresh download
    // could cure, purges the folder, downloads again and loads once more.
    template <class Load, class T = std::invoke_result_t<Load&>>
    static T loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                              const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                              Load&& load) {
        std::optional<T> result;
        runWithRecovery(repo, directory, requiredFiles, variant, config, progressHandler,
                        [&] { result.emplace(load()); });
        return std::move(*result);
    }

    // Loads compiled models by name with `loader` (given the model folder),
    // under the same recovery policy. The loader stands for the model runtime.
    template <class Loader, class Model = std::invoke_result_t<Loader&, const std::filesystem::path&>>
    static std::map<std::string, Model> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                   const std::filesystem::path& directory, Loader&& loader,
                                                   const std::optional<std::string>& variant = std::nullopt,
                                                   const DownloadConfig& config = DownloadConfig{},
                                                   const DownloadProgressHandler& progressHandler = {}) {
        std::map<std::string, Model> models;
        runLoadModels(
            repo, modelNames, directory, variant, config, progressHandler, [&] { models.clear(); },
            [&](const std::string& name, const std::filesystem::path& folder) {
                models.insert_or_assign(name, loader(folder));
            });
        return models;
    }

    // Loads compiled models by name with the model runtime, each with the
    // given compute units and low-precision accumulation allowed.
    static std::map<std::string, std::shared_ptr<mlrt::Model>> loadModels(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        mlrt::ComputeUnits computeUnits, const std::optional<std::string>& variant = std::nullopt,
        const DownloadConfig& config = DownloadConfig{}, const DownloadProgressHandler& progressHandler = {});

    // Compares local sizes with the published ones and logs a verdict.
    static void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                            const std::set<std::string>& requiredFiles);
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    static void clearAllCaches();

private:
    static void downloadUnlocked(Repo repo, const std::filesystem::path& directory,
                                 const std::optional<std::string>& variant,
                                 const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                                 const DownloadProgressHandler& progressHandler,
                                 const std::optional<platform::HttpSessionConfig>& configuration);
    static void runWithRecovery(Repo repo, const std::filesystem::path& directory,
                                const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                                const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                const std::function<void()>& body);
    static void runLoadModels(Repo repo, const std::vector<std::string>& modelNames,
                              const std::filesystem::path& directory, const std::optional<std::string>& variant,
                              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                              const std::function<void()>& reset,
                              const std::function<void(const std::string&, const std::filesystem::path&)>& loadOne);
};

}  // namespace ossavin
