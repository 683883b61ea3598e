#pragma once
// The speech package's front door to the model hub: downloading a repository
// (or one folder of it) into the model cache, single-request fetches, and
// loading models from the cache under one recovery policy.
//
// Loads of one repository folder are serialised in the process (so two loads
// never purge each other's files); loads of different repositories run side
// by side.

#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/hf_tree_lister.h"
#include "ossavin/download/repo.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ossavin {

// Every operation takes the DownloadContext it works in; the forms without
// one use DownloadContext::standard() (the process environment).
class ModelHub {
public:
    using ShouldSkip = std::function<bool(const std::string& remotePath)>;

    static const platform::HttpSessionConfig& session() { return DownloadContext::standard().session; }
    static bool offlineMode() { return DownloadContext::standard().offline; }

    // --- Download ---------------------------------------------------------

    // Lists the repository, fetches every required file (plus loose metadata)
    // into directory/folderName one at a time, and verifies the required names.
    static void download(const DownloadContext& context, Repo repo, const std::filesystem::path& directory,
                         const std::optional<std::string>& variant = std::nullopt,
                         const std::set<std::string>& additionalModelNames = {},
                         const DownloadConfig& config = DownloadConfig{},
                         const DownloadProgressHandler& progressHandler = {},
                         const std::optional<platform::HttpSessionConfig>& configuration = std::nullopt);
    static void download(Repo repo, const std::filesystem::path& directory,
                         const std::optional<std::string>& variant = std::nullopt,
                         const std::set<std::string>& additionalModelNames = {},
                         const DownloadConfig& config = DownloadConfig{},
                         const DownloadProgressHandler& progressHandler = {},
                         const std::optional<platform::HttpSessionConfig>& configuration = std::nullopt) {
        download(DownloadContext::standard(), repo, directory, variant, additionalModelNames, config, progressHandler,
                 configuration);
    }

    // What downloadRepository fetches and how it speaks of it.
    struct RepositoryDownload {
        Repo repo;
        // Complete means every one of these is complete in the folder
        // (ModelCache::incompleteFiles).
        std::set<std::string> requiredFiles;
        std::string family;                  // "CAM++": "CAM++ models already present at: ..."
        std::string logCategory;             // the category of those log lines
        std::string detail;                  // after "<family> models" in the download lines, e.g. " (int4)"
        std::optional<std::string> variant;  // given to the download (a precision, say)
        // Fills <modelsRoot>/<folderName(repo)> of the context it is given;
        // empty: ModelHub::download of the repository with `variant`.
        std::function<void(const DownloadContext&)> fetch;
    };

    // The repository's folder under the context's models root, made complete.
    //
    // Without `force`, a folder whose required files are all complete is
    // returned without a request; otherwise the repository is fetched into
    // it. The check and the fetch hold the folder's FolderLock.
    //
    // With `force`, the repository is fetched into a fresh folder of our own
    // beside it, which replaces the old folder only once it is complete, under
    // the folder's lock: until then the old models stay in place and usable,
    // a failed download leaves them as they were, and no concurrent load of
    // the folder sees it half replaced.
    //
    // Logs "<family> models already present at: <folder>", or "Downloading
    // <family> models<detail> from the model hub..." and "Successfully
    // downloaded <family> models<detail>".
    static std::filesystem::path downloadRepository(const DownloadContext& context, const RepositoryDownload& request,
                                                    bool force, const DownloadProgressHandler& progressHandler = {});

    // Fetches one folder of the remote repository into `to` (files keep their
    // full remote path), up to config.maxConcurrentFiles at a time.
    static void downloadSubdirectory(const DownloadContext& context, Repo repo, const std::string& subdirectory,
                                     const std::filesystem::path& to, const DownloadConfig& config = DownloadConfig{},
                                     const DownloadProgressHandler& progressHandler = {},
                                     const ShouldSkip& shouldSkip = {},
                                     const std::optional<platform::HttpSessionConfig>& configuration = std::nullopt);
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
                                     const DownloadConfig& config = DownloadConfig{},
                                     const DownloadProgressHandler& progressHandler = {},
                                     const ShouldSkip& shouldSkip = {},
                                     const std::optional<platform::HttpSessionConfig>& configuration = std::nullopt) {
        downloadSubdirectory(DownloadContext::standard(), repo, subdirectory, to, config, progressHandler, shouldSkip,
                             configuration);
    }

    static std::vector<std::uint8_t> fetchFile(const DownloadContext& context, const std::string& url,
                                               const std::string& description, int maxAttempts, double minBackoff);
    static std::vector<std::uint8_t> fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                               double minBackoff) {
        return fetchFile(DownloadContext::standard(), url, description, maxAttempts, minBackoff);
    }
    // One request, its body (at most limits.maxFetchedBytes) and head as received.
    static std::pair<std::vector<std::uint8_t>, platform::HttpResponseHead> fetchWithAuth(
        const DownloadContext& context, const std::string& url);
    static std::pair<std::vector<std::uint8_t>, platform::HttpResponseHead> fetchWithAuth(const std::string& url) {
        return fetchWithAuth(DownloadContext::standard(), url);
    }

    // The listing's include rule for a download with these patterns (each a
    // required name followed by "/").
    static HFTreeLister::Include repoIncludeRule(const std::optional<std::string>& subPath,
                                                 const std::vector<std::string>& patterns);

    // --- Load with recovery -------------------------------------------------

    // Makes sure the required files are in the cache (downloading what is
    // missing), runs load, and when it fails for a reason a fresh download
    // could cure, purges the folder, downloads again and loads once more.
    template <class Load, class T = std::invoke_result_t<Load&>>
    static T loadWithRecovery(const DownloadContext& context, Repo repo, const std::filesystem::path& directory,
                              const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                              Load&& load) {
        std::optional<T> result;
        runWithRecovery(context, repo, directory, requiredFiles, variant, config, progressHandler,
                        [&] { result.emplace(load()); });
        return std::move(*result);
    }
    template <class Load, class T = std::invoke_result_t<Load&>>
    static T loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                              const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                              Load&& load) {
        return loadWithRecovery(DownloadContext::standard(), repo, directory, requiredFiles, variant, config,
                                progressHandler, std::forward<Load>(load));
    }

    // Loads compiled models by name with `loader` (given the model folder),
    // under the same recovery policy. The loader stands for the model runtime.
    template <class Loader, class Model = std::invoke_result_t<Loader&, const std::filesystem::path&>>
    static std::map<std::string, Model> loadModels(const DownloadContext& context, Repo repo,
                                                   const std::vector<std::string>& modelNames,
                                                   const std::filesystem::path& directory, Loader&& loader,
                                                   const std::optional<std::string>& variant = std::nullopt,
                                                   const DownloadConfig& config = DownloadConfig{},
                                                   const DownloadProgressHandler& progressHandler = {}) {
        std::map<std::string, Model> models;
        runLoadModels(
            context, repo, modelNames, directory, variant, config, progressHandler, [&] { models.clear(); },
            [&](const std::string& name, const std::filesystem::path& folder) {
                models.insert_or_assign(name, loader(folder));
            });
        return models;
    }
    template <class Loader, class Model = std::invoke_result_t<Loader&, const std::filesystem::path&>>
    static std::map<std::string, Model> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                   const std::filesystem::path& directory, Loader&& loader,
                                                   const std::optional<std::string>& variant = std::nullopt,
                                                   const DownloadConfig& config = DownloadConfig{},
                                                   const DownloadProgressHandler& progressHandler = {}) {
        return loadModels(DownloadContext::standard(), repo, modelNames, directory, std::forward<Loader>(loader),
                          variant, config, progressHandler);
    }

    // Loads compiled models by name with the context's model loader; each
    // model comes back as the loader made it.
    static std::map<std::string, std::shared_ptr<void>> loadModels(
        const DownloadContext& context, Repo repo, const std::vector<std::string>& modelNames,
        const std::filesystem::path& directory, const std::optional<std::string>& variant = std::nullopt,
        const DownloadConfig& config = DownloadConfig{}, const DownloadProgressHandler& progressHandler = {});

    // Compares local sizes with the published ones and logs a verdict.
    static void logLoadFailureSizeDiagnosis(const DownloadContext& context, Repo repo,
                                            const std::filesystem::path& directory,
                                            const std::set<std::string>& requiredFiles);
    static void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                            const std::set<std::string>& requiredFiles) {
        logLoadFailureSizeDiagnosis(DownloadContext::standard(), repo, directory, requiredFiles);
    }
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    // Removes the context's models root and speech caches.
    static void clearAllCaches(const DownloadContext& context);
    static void clearAllCaches() { clearAllCaches(DownloadContext::standard()); }

private:
    static void downloadUnlocked(const DownloadContext& context, Repo repo, const std::filesystem::path& directory,
                                 const std::optional<std::string>& variant,
                                 const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                                 const DownloadProgressHandler& progressHandler,
                                 const std::optional<platform::HttpSessionConfig>& configuration);
    static void runWithRecovery(const DownloadContext& context, Repo repo, const std::filesystem::path& directory,
                                const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                                const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                const std::function<void()>& body);
    static void runLoadModels(const DownloadContext& context, Repo repo, const std::vector<std::string>& modelNames,
                              const std::filesystem::path& directory, const std::optional<std::string>& variant,
                              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                              const std::function<void()>& reset,
                              const std::function<void(const std::string&, const std::filesystem::path&)>& loadOne);
    static void replaceRepository(const DownloadContext& context, const RepositoryDownload& request,
                                  const std::function<void(const DownloadContext&)>& fetch);
};

}  // namespace ossavin
