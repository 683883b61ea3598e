/*
 * Brings model files from HuggingFace to disk: it lists a repository tree at one revision, keeps
 * the wanted paths and fetches what the local folder lacks. A whole repository is fetched file by
 * file, while a single subdirectory is shared out among several tasks. A forced download goes to a
 * staging folder and is swapped in by rename, so the models in place stay until the new ones are
 * complete. Paths from a listing are checked before they are joined to a local folder. In offline
 * mode the listing and fetching steps raise an error instead of using the network.
 */
#include "ossavin/download/model_hub.h"

#include "base/concurrency/task_group.h"
#include "base/value/uuid.h"
#include "ossavin/download/file_downloader.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/progress_reporter.h"

#include <set>

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// True for a bundle folder itself and for whatever lies inside one. "v2/A.mlmodelc" matches by its
// ending, "v2/A.mlmodelc/weights/w.bin" by the ".mlmodelc/" in its middle.
bool bundleClass(const std::string& p) {
    return p.ends_with(".mlmodelc") || p.ends_with(".mlpackage") || p.find(".mlmodelc/") != std::string::npos ||
           p.find(".mlpackage/") != std::string::npos;
}

// A path without a slash is returned whole; one that ends in a slash gives an empty string.
std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// folder / relative, refusing paths that are unsafe to join.
fs::path joinInside(const fs::path& folder, const std::string& relative) {
    // The check has to come before the join: with an absolute right-hand side, the path operator
    // drops the folder and yields the absolute path alone.
    if (!isSafeRepoPath(relative)) throw DownloadError::invalidArtifact(relative, "path is not a plain relative path");
    return folder / fs::path(relative);
}

// The files in listing order, each path once.
std::vector<RemoteFile> withoutDuplicates(std::vector<RemoteFile> files, const DownloadLogger& logger) {
    std::set<std::string> seen;
    std::vector<RemoteFile> out;
    for (auto& file : files) {
        // insert() reports true for the first sighting of a path, so the first entry wins and
        // listing order is kept. The set holds its own copy of the path, which leaves the file
        // free to be moved.
        if (seen.insert(file.path).second)
            out.push_back(std::move(file));
        else
            logger.warning("Skipping path listed twice: " + file.path);
    }
    return out;
}

}  // namespace

// Builds the filter for the tree listing. Sub-path and patterns are captured by value, so the rule
// may outlive the arguments it was made from. Patterns are expected to end in a slash, as
// downloadUnlocked makes them.
HFTreeLister::Include ModelHub::repoIncludeRule(const std::optional<std::string>& subPath,
                                                const std::vector<std::string>& patterns) {
    return [subPath, patterns](const std::string& p, bool isDirectory) -> bool {
        const std::string pSlash = p + "/";
        const bool under = subPath && p.starts_with(*subPath + "/");
        auto anyPattern = [&](auto&& test) {
            for (const auto& pattern : patterns)
                if (test(pattern)) return true;
            return false;
        };
        // A folder is of interest if it lies inside a pattern or on the way to one. For the
        // pattern "v2/A.mlmodelc/", the folder "v2" passes because the pattern starts with "v2/",
        // and "v2/A.mlmodelc/weights" passes because it starts with the pattern.
        auto leadsTo = [&](const std::string& P) { return p.starts_with(P) || P.starts_with(pSlash); };
        if (isDirectory) {
            if (!subPath) return patterns.empty() || anyPattern(leadsTo);
            // Must precede the rule below, which accepts any folder under the sub-path. With the
            // pattern "v2/A.mlmodelc/", the folder "v2/B.mlmodelc" is refused here, while a plain
            // folder such as "v2/extra" goes on to be accepted.
            if (bundleClass(p) && !patterns.empty())
                return anyPattern([&](const std::string& P) { return pSlash.starts_with(P) || P.starts_with(pSlash); });
            if (p == *subPath || under) return true;
            return anyPattern(leadsTo);
        }
        if (!subPath) {
            if (patterns.empty()) return true;
            // A required plain file also becomes a pattern with a slash, "vocab.bin/", which the
            // path "vocab.bin" cannot start with. Comparing the pattern with the path plus a slash
            // catches that case.
            if (anyPattern([&](const std::string& P) { return p.starts_with(P) || P == pSlash; })) return true;
            return p.ends_with(".json") || p.ends_with(".txt");
        }
        // Files in a bundle are settled here, before the looser suffix rule below; otherwise a
        // .json or .bin file of an unwanted bundle would be let in by its ending.
        if (bundleClass(p))
            return under && (patterns.empty() || anyPattern([&](const std::string& P) { return p.starts_with(P); }));
        if (patterns.empty()) return under;
        return under && (anyPattern([&](const std::string& P) { return p.starts_with(P); }) || p.ends_with(".json") ||
                         p.ends_with(".model") || p.ends_with(".bin"));
    };
}

// Returns the repository folder below modelsRoot, with or without a download. Unless forced, it
// fetches when a required file is incomplete; a forced call skips that check and replaces the
// folder as a whole.
fs::path ModelHub::downloadRepository(const DownloadContext& context, const RepositoryDownload& request, bool force,
                                      const DownloadProgressHandler& progressHandler) {
    const auto logger = context.logger(request.logCategory);
    const fs::path target = context.modelsRoot / folderName(request.repo);
    const std::function<void(const DownloadContext&)> fetch =
        request.fetch ? request.fetch : [&](const DownloadContext& into) {
            // Writes below the root of the context it is handed, not the outer one.
            // replaceRepository relies on this to send the same fetch into its staging folder; a
            // custom request.fetch has to do likewise.
            download(into, request.repo, into.modelsRoot, request.variant, {}, DownloadConfig{}, progressHandler);
        };
    const std::string models = request.family + " models" + request.detail;
    if (force) {
        logger.info("Downloading " + models + " from the model hub...");
        replaceRepository(context, request, fetch);
    } else {
        // Taken before the check, so that the answer still holds when the fetch begins.
        FolderLock lock(target);
        if (ModelCache::incompleteFiles(context, target, request.requiredFiles).empty()) {
            logger.info(request.family + " models already present at: " + target.string());
            return target;
        }
        logger.info("Downloading " + models + " from the model hub...");
        fetch(context);
    }
    logger.info("Successfully downloaded " + models);
    return target;
}

// Fetches into a staging folder, then swaps it in. For a folder "m" and tag T, the new files
// arrive in ".m-download-T/m", the old ones move to ".m-old-T", and the new folder is renamed to
// "m".
void ModelHub::replaceRepository(const DownloadContext& context, const RepositoryDownload& request,
                                 const std::function<void(const DownloadContext&)>& fetch) {
    const fs::path& root = context.modelsRoot;
    const std::string folder = folderName(request.repo);
    const fs::path target = root / folder;
    // The staging folder is ours alone: a fresh name, created here, so no
    // other download writes into it and nothing already there is followed.
    const std::string tag = base::UUID::random().uuidString();
    fs::create_directories(root);
    DownloadContext staged = context;
    // Staging lies below the same root as the target, so the final step can be a rename of the
    // folder rather than a copy.
    staged.modelsRoot = root / ("." + folder + "-download-" + tag);
    // create_directory returns false for a folder that is already there, which is treated as an
    // error instead of being reused.
    if (!fs::create_directory(staged.modelsRoot))
        throw DownloadError::invalidArtifact(staged.modelsRoot.filename().string(),
                                             "the download folder exists already");
    std::error_code ec;
    try {
        fetch(staged);
        // Locked after the fetch: the long download does not hold the target, and the lock covers
        // the swap and the removal of the old folder.
        FolderLock lock(target);
        const fs::path retired = root / ("." + folder + "-old-" + tag);
        // symlink_status looks at the entry itself, so even a link that points nowhere counts as
        // present and is moved aside.
        const bool hadModels = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
        if (hadModels) fs::rename(target, retired);
        try {
            fs::rename(staged.modelsRoot / folder, target);
        } catch (...) {
            // Puts the old models back if the new folder cannot take their place. The error code
            // overload keeps a failure here from hiding the error that is rethrown next.
            if (hadModels) fs::rename(retired, target, ec);
            throw;
        }
        // The new models are in place by now, so trouble with deleting the old ones does not fail
        // the call.
        if (hadModels) fs::remove_all(retired, ec);
    } catch (...) {
        // A failed fetch leaves nothing to resume from, since the next forced call would stage
        // under a new tag anyway.
        fs::remove_all(staged.modelsRoot, ec);
        throw;
    }
    fs::remove_all(staged.modelsRoot, ec);
}

// Locks the repository folder around downloadUnlocked. The load methods hold that lock already and
// call downloadUnlocked directly.
void ModelHub::download(const DownloadContext& context, Repo repo, const fs::path& directory,
                        const std::optional<std::string>& variant, const std::set<std::string>& additionalModelNames,
                        const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                        const std::optional<platform::HttpSessionConfig>& configuration) {
    FolderLock lock(directory / folderName(repo));
    downloadUnlocked(context, repo, directory, variant, additionalModelNames, config, progressHandler, configuration);
}

// The caller must hold the lock on directory / folderName(repo). Files already present are kept,
// so a call after an interrupted one continues with the rest.
void ModelHub::downloadUnlocked(const DownloadContext& context, Repo repo, const fs::path& directory,
                                const std::optional<std::string>& variant,
                                const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                                const DownloadProgressHandler& progressHandler,
                                const std::optional<platform::HttpSessionConfig>& configuration) {
    const std::string folder = folderName(repo);
    if (context.offline) throw DownloadError::networkDisabled("download(" + folder + ")");
    const DownloadLogger logger = context.downloadLogger();
    logger.info("Downloading " + folder + " from HuggingFace...");

    const platform::HttpSessionConfig listingSession = configuration ? *configuration : context.session;
    const fs::path repoFolder = directory / folder;
    // One mapped revision serves the listing, the file addresses and the cache preparation, so all
    // three refer to the same state of the repository.
    const std::string rev = ModelRegistry::mapRevision(context, remotePath(repo), revision(repo));

    std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const std::optional<std::string> sub = subPath(repo);
    std::vector<std::string> patterns;
    // With sub-path "v2", the name "A.mlmodelc" becomes "v2/A.mlmodelc/". The closing slash keeps
    // a neighbour such as "v2/A.mlmodelc2" from matching.
    for (const auto& name : required) patterns.push_back(sub ? *sub + "/" + name + "/" : name + "/");

    if (progressHandler) progressHandler(DownloadProgress{0, DownloadPhase::listing()});
    const auto fetch = HFTreeLister::fetch(context, listingSession);
    std::vector<RemoteFile> files =
        HFTreeLister::listTree(context, remotePath(repo), rev, sub.value_or(""), repoIncludeRule(sub, patterns), fetch);

    // Root fallback: required plain files that the sub-folder does not hold
    // may lie at the repository root.
    if (sub) {
        std::set<std::string> listedNames;
        for (const auto& f : files) listedNames.insert(lastComponent(f.path));
        std::set<std::string> missing;
        // Bundles are left out because they are folders: the listing holds the files inside them,
        // whose last components are not the bundle's name, so a bundle would look missing even
        // when it was listed.
        for (const auto& name : required)
            if (!name.ends_with(".mlmodelc") && !name.ends_with(".mlpackage") &&
                !listedNames.count(lastComponent(name)))
                missing.insert(name);
        if (!missing.empty()) {
            auto rootFiles = HFTreeLister::listTree(
                context, remotePath(repo), rev, "",
                [missing](const std::string& p, bool isDirectory) {
                    return !isDirectory && missing.count(lastComponent(p));
                },
                fetch);
            files.insert(files.end(), rootFiles.begin(), rootFiles.end());
        }
    }

    files = withoutDuplicates(std::move(files), logger);

    // Has to run before the loop, which takes any file it finds in the folder as done.
    ModelCache::prepareForDownload(repoFolder, rev);
    const int n = static_cast<int>(files.size());
    logger.info("Found " + std::to_string(n) + " files to download");

    std::int64_t totalBytes = 0;
    // A negative size counts as zero, so it cannot pull the total down.
    for (const auto& f : files) totalBytes += std::max<std::int64_t>(f.size, 0);
    std::int64_t bytesDone = 0;
    // The 0.5 meets the fraction at which runLoadModels starts reporting its own half;
    // downloadSubdirectory, which has no load step after it, passes 1.0.
    const ProgressReporter reporter{progressHandler, 0.5};

    for (int i = 0; i < n; ++i) {
        const RemoteFile& file = files[i];
        std::string local = file.path;
        // "v2/A.mlmodelc/x" is stored as "A.mlmodelc/x", so models lie directly in the repository
        // folder, where the load code looks for them. Files from the root fallback lack the prefix
        // and keep their path.
        if (sub && local.starts_with(*sub + "/")) local = local.substr(sub->size() + 1);
        const fs::path destination = joinInside(repoFolder, local);
        const ByteProgressCallback live = reporter.liveBytesCallback(bytesDone, totalBytes, i, n);

        std::error_code ec;
        // Existence alone counts as complete, because a download gets its final name at the very
        // end. The bytes are still added, so later progress starts from the right sum.
        if (fs::exists(destination, ec)) {
            bytesDone += std::max<std::int64_t>(file.size, 0);
            continue;
        }
        // Checked before anything is created: a link inside the folder must
        // not lead the new folders elsewhere.
        requireInsideFolder(repoFolder, destination.parent_path(), file.path);
        ModelCache::createDirectoryRobustly(context, destination.parent_path(), repoFolder);
        // An empty file needs no request. A negative size does not match here and goes through the
        // normal download.
        if (file.size == 0) {
            createEmptyFile(destination);
            continue;
        }

        platform::HttpRequest request;
        request.url = FileDownloader::resolveAddress(context, remotePath(repo), rev, file.path);
        request.timeout = config.timeout;
        HFClient::authorize(context, request);
        const fs::path complete =
            FileDownloader::download(context, request, file.path, file.size,
                                     FileDownloader::partialFileFor(destination), live, 4, 1.0, config, configuration);
        // The finished partial file takes the final name as the last step. Writing to the
        // destination directly would let an interrupted download pass the existence test above on
        // the next run.
        fs::remove(destination, ec);
        fs::rename(complete, destination);

        bytesDone += std::max<std::int64_t>(file.size, 0);
        if ((i + 1) % 10 == 0 || i == n - 1)
            logger.info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
        reporter.report(i + 1, n, bytesDone, totalBytes);
    }

    // Catches required names for which the listing gave no file; the loop alone would end without
    // noticing them.
    ModelCache::verifyModelsPresent(repoFolder, required);
    logger.info("Downloaded all required models for " + folder);
}

// Fetches one repository folder into the same relative path below `to`. shouldSkip is asked about
// files and folders alike, by their repository path; without it everything is taken.
void ModelHub::downloadSubdirectory(const DownloadContext& context, Repo repo, const std::string& subdirectory,
                                    const fs::path& to, const DownloadConfig& config,
                                    const DownloadProgressHandler& progressHandler, const ShouldSkip& shouldSkip,
                                    const std::optional<platform::HttpSessionConfig>& configuration) {
    const std::string folder = folderName(repo);
    if (context.offline) throw DownloadError::networkDisabled("download(" + folder + "/" + subdirectory + ")");
    const DownloadLogger logger = context.downloadLogger();
    const platform::HttpSessionConfig listingSession = configuration ? *configuration : context.session;
    if (progressHandler) progressHandler(DownloadProgress{0, DownloadPhase::listing()});
    const std::string rev = ModelRegistry::mapRevision(context, remotePath(repo), revision(repo));

    const std::vector<RemoteFile> files =
        withoutDuplicates(HFTreeLister::listTree(
                              context, remotePath(repo), rev, subdirectory,
                              [shouldSkip](const std::string& p, bool) { return !shouldSkip || !shouldSkip(p); },
                              HFTreeLister::fetch(context, listingSession)),
                          logger);

    const fs::path target = joinInside(to, subdirectory);
    requireInsideFolder(to, target, subdirectory);
    ModelCache::prepareForDownload(target, rev);
    const int n = static_cast<int>(files.size());
    logger.info("Found " + std::to_string(n) + " files in " + subdirectory);

    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += std::max<std::int64_t>(f.size, 0);
    ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, n);
    // With no files there is no later step to move the progress, so 1.0 is reported at once.
    if (progressHandler) progressHandler(DownloadProgress{n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n)});

    // The number of files in flight: 3 files with a limit of 8 give 3, a limit of 0 gives 1, and
    // no files give 0.
    const int window = n == 0 ? 0 : (config.maxConcurrentFiles < 1 ? 1 : std::min(n, config.maxConcurrentFiles));
    std::mutex logMutex;
    int completedLogged = 0;
    // Every file is written below `target`: a path the listing names outside
    // the requested folder, or one that a link inside it would lead out, is
    // refused before anything is fetched.
    const std::string prefix = subdirectory + "/";
    std::vector<fs::path> destinations;
    destinations.reserve(files.size());
    for (const auto& file : files) {
        if (!file.path.starts_with(prefix))
            throw DownloadError::invalidArtifact(file.path, "path leaves the requested folder");
        // For the folder "a/b", the path "a/b/c.bin" becomes "c.bin" below target. The list is
        // complete before the first task starts and is only read after that, so tasks may share it
        // without a lock.
        destinations.push_back(joinInside(target, file.path.substr(prefix.size())));
        requireInsideFolder(target, destinations.back().parent_path(), file.path);
    }
    // Runs in several tasks at once and refers to locals of this method, so the task group must
    // end before they do; the inner block below sees to that.
    auto runFile = [&](int k) {
        const RemoteFile& file = files[k];
        const fs::path& destination = destinations[k];
        ByteProgressCallback onBytes = (file.size > 0 && progressHandler) ? progress.liveBytesCallback(k) : nullptr;
        const auto outcome = FileDownloader::ensure(context, file, remotePath(repo), destination, rev, false, config,
                                                    configuration, onBytes);
        // Called for files that were already present too, so the overall progress still reaches
        // its end.
        progress.completeFile(k, file.size);
        std::lock_guard lock(logMutex);
        const int completed = ++completedLogged;
        // Present files raise the count but write no line. With 12 files, lines can appear at 5,
        // 10 and 12.
        if (outcome != FileDownloader::Outcome::alreadyPresent && (completed % 5 == 0 || completed == n))
            logger.info("Downloaded " + std::to_string(completed) + "/" + std::to_string(n) + " " + subdirectory +
                        " files");
    };
    {
        base::TaskGroup<void> group;
        int next = 0;
        // The index is captured by value, since the shared counter moves on while the task runs.
        // With 5 files and a window of 2, tasks 0 and 1 start here, and 2, 3 and 4 follow as
        // earlier ones finish.
        for (; next < window; ++next) group.spawn([&runFile, next] { runFile(next); });
        // Each finished task makes room for the next file; the first error
        // cancels the others and is rethrown once all have ended.
        while (group.next()) {
            if (next < n) {
                const int k = next++;
                group.spawn([&runFile, k] { runFile(k); });
            }
        }
    }
    logger.info("Downloaded " + subdirectory + " from " + folder);
}

// Returns the body in memory and writes no file; attempts and backoff are passed on to the
// downloader.
std::vector<std::uint8_t> ModelHub::fetchFile(const DownloadContext& context, const std::string& url,
                                              const std::string& description, int maxAttempts, double minBackoff) {
    if (context.offline) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(context, url, description, maxAttempts, minBackoff, std::nullopt);
}

// Sends one authorized request and returns the head with the body, so the caller can read status
// and headers itself. The body size is bounded by the context's limits.
std::pair<std::vector<std::uint8_t>, platform::HttpResponseHead> ModelHub::fetchWithAuth(const DownloadContext& context,
                                                                                         const std::string& url) {
    if (context.offline) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    platform::HttpRequest request;
    request.url = url;
    request.timeout = 1800;
    HFClient::authorize(context, request);
    platform::HttpFetchOptions options;
    options.maxBodyBytes = context.limits.maxFetchedBytes;
    auto response = platform::fetchHttp(request, context.session, options);
    return {std::move(response.body), std::move(response.head)};
}

}  // namespace ossavin
