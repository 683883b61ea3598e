#include "ossavin/download/model_hub.h"

#include "base/concurrency/task_group.h"
#include "ossavin/download/download_log.h"
#include "ossavin/download/file_downloader.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/progress_reporter.h"

#include <fstream>

namespace ossavin {

namespace fs = std::filesystem;

namespace {

bool bundleClass(const std::string& p) {
    return p.ends_with(".mlmodelc") || p.ends_with(".mlpackage") || p.find(".mlmodelc/") != std::string::npos ||
           p.find(".mlpackage/") != std::string::npos;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// folder / relative, refusing paths that are unsafe to join or that resolve
// (through links) outside the folder.
fs::path joinInside(const fs::path& folder, const std::string& relative) {
    if (!isSafeRepoPath(relative)) throw DownloadError::invalidArtifact(relative, "path is not a plain relative path");
    return folder / fs::path(relative);
}

void checkStaysInside(const fs::path& folder, const fs::path& path, const std::string& name) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    const fs::path resolved = fs::weakly_canonical(path, ec);
    const auto rel = resolved.lexically_relative(root);
    if (ec || rel.empty() || *rel.begin() == "..")
        throw DownloadError::invalidArtifact(name, "path leaves the repository folder");
}

// Creates an empty file; a failure is the file-system error.
void createEmptyFile(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot create file", path, std::make_error_code(std::errc::io_error));
}

}  // namespace

const platform::HttpSessionConfig& ModelHub::session() { return HFClient::session(); }
bool ModelHub::offlineMode() { return HFClient::offlineMode(); }
void ModelHub::setOfflineMode(bool on) { HFClient::setOfflineMode(on); }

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
        auto leadsTo = [&](const std::string& P) { return p.starts_with(P) || P.starts_with(pSlash); };
        if (isDirectory) {
            if (!subPath) return patterns.empty() || anyPattern(leadsTo);
            if (bundleClass(p) && !patterns.empty())
                return anyPattern([&](const std::string& P) { return pSlash.starts_with(P) || P.starts_with(pSlash); });
            if (p == *subPath || under) return true;
            return anyPattern(leadsTo);
        }
        if (!subPath) {
            if (patterns.empty()) return true;
            if (anyPattern([&](const std::string& P) { return p.starts_with(P) || P == pSlash; })) return true;
            return p.ends_with(".json") || p.ends_with(".txt");
        }
        if (bundleClass(p))
            return under && (patterns.empty() || anyPattern([&](const std::string& P) { return p.starts_with(P); }));
        if (patterns.empty()) return under;
        return under && (anyPattern([&](const std::string& P) { return p.starts_with(P); }) || p.ends_with(".json") ||
                         p.ends_with(".model") || p.ends_with(".bin"));
    };
}

void ModelHub::download(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler,
                        const std::optional<platform::HttpSessionConfig>& configuration) {
    FolderLock lock(directory / folderName(repo));
    downloadUnlocked(repo, directory, variant, additionalModelNames, config, progressHandler, configuration);
}

void ModelHub::downloadUnlocked(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                                const DownloadProgressHandler& progressHandler,
                                const std::optional<platform::HttpSessionConfig>& configuration) {
    const std::string folder = folderName(repo);
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folder + ")");
    downloadLogger().info("Downloading " + folder + " from HuggingFace...");

    const platform::HttpSessionConfig listingSession = configuration ? *configuration : session();
    const fs::path repoFolder = directory / folder;
    const std::string rev = ModelRegistry::mapRevision(remotePath(repo), revision(repo));

    std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const std::optional<std::string> sub = subPath(repo);
    std::vector<std::string> patterns;
    for (const auto& name : required) patterns.push_back(sub ? *sub + "/" + name + "/" : name + "/");

    if (progressHandler) progressHandler(DownloadProgress{0, DownloadPhase::listing()});
    const auto fetch = HFTreeLister::fetch(listingSession);
    std::vector<RemoteFile> files =
        HFTreeLister::listTree(remotePath(repo), rev, sub.value_or(""), repoIncludeRule(sub, patterns), fetch);

    // Root fallback: required plain files that the sub-folder does not hold
    // may lie at the repository root.
    if (sub) {
        std::set<std::string> listedNames;
        for (const auto& f : files) listedNames.insert(lastComponent(f.path));
        std::set<std::string> missing;
        for (const auto& name : required)
            if (!name.ends_with(".mlmodelc") && !name.ends_with(".mlpackage") &&
                !listedNames.count(lastComponent(name)))
                missing.insert(name);
        if (!missing.empty()) {
            auto rootFiles = HFTreeLister::listTree(
                remotePath(repo), rev, "",
                [missing](const std::string& p, bool isDirectory) {
                    return !isDirectory && missing.count(lastComponent(p));
                },
                fetch);
            files.insert(files.end(), rootFiles.begin(), rootFiles.end());
        }
    }

    ModelCache::prepareForDownload(repoFolder, rev);
    const int n = static_cast<int>(files.size());
    downloadLogger().info("Found " + std::to_string(n) + " files to download");

    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += std::max<std::int64_t>(f.size, 0);
    std::int64_t bytesDone = 0;
    const ProgressReporter reporter{progressHandler, 0.5};

    for (int i = 0; i < n; ++i) {
        const RemoteFile& file = files[i];
        std::string local = file.path;
        if (sub && local.starts_with(*sub + "/")) local = local.substr(sub->size() + 1);
        const fs::path destination = joinInside(repoFolder, local);
        const ByteProgressCallback live = reporter.liveBytesCallback(bytesDone, totalBytes, i, n);

        std::error_code ec;
        if (fs::exists(destination, ec)) {
            bytesDone += std::max<std::int64_t>(file.size, 0);
            continue;
        }
        // Checked before anything is created: a link inside the folder must
        // not lead the new folders elsewhere.
        checkStaysInside(repoFolder, destination.parent_path(), file.path);
        ModelCache::createDirectoryRobustly(destination.parent_path(), repoFolder);
        if (file.size == 0) {
            createEmptyFile(destination);
            continue;
        }

        platform::HttpRequest request;
        request.url = FileDownloader::resolveAddress(remotePath(repo), rev, file.path);
        request.timeout = config.timeout;
        HFClient::authorize(request);
        const fs::path complete =
            FileDownloader::download(request, file.path, file.size, FileDownloader::partialFileFor(destination), live,
                                     4, 1.0, config, configuration);
        fs::remove(destination, ec);
        fs::rename(complete, destination);

        bytesDone += std::max<std::int64_t>(file.size, 0);
        if ((i + 1) % 10 == 0 || i == n - 1)
            downloadLogger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
        reporter.report(i + 1, n, bytesDone, totalBytes);
    }

    ModelCache::verifyModelsPresent(repoFolder, required);
    downloadLogger().info("Downloaded all required models for " + folder);
}

void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to,
                                    const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                    const ShouldSkip& shouldSkip,
                                    const std::optional<platform::HttpSessionConfig>& configuration) {
    const std::string folder = folderName(repo);
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folder + "/" + subdirectory + ")");
    const platform::HttpSessionConfig listingSession = configuration ? *configuration : session();
    if (progressHandler) progressHandler(DownloadProgress{0, DownloadPhase::listing()});
    const std::string rev = ModelRegistry::mapRevision(remotePath(repo), revision(repo));

    const std::vector<RemoteFile> files = HFTreeLister::listTree(
        remotePath(repo), rev, subdirectory,
        [shouldSkip](const std::string& p, bool) { return !shouldSkip || !shouldSkip(p); },
        HFTreeLister::fetch(listingSession));

    ModelCache::prepareForDownload(joinInside(to, subdirectory), rev);
    const int n = static_cast<int>(files.size());
    downloadLogger().info("Found " + std::to_string(n) + " files in " + subdirectory);

    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += std::max<std::int64_t>(f.size, 0);
    ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, n);
    if (progressHandler) progressHandler(DownloadProgress{n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n)});

    const int window = n == 0 ? 0 : (config.maxConcurrentFiles < 1 ? 1 : std::min(n, config.maxConcurrentFiles));
    std::mutex logMutex;
    int completedLogged = 0;
    auto runFile = [&](int k) {
        const RemoteFile& file = files[k];
        const fs::path destination = joinInside(to, file.path);
        ByteProgressCallback onBytes = (file.size > 0 && progressHandler) ? progress.liveBytesCallback(k) : nullptr;
        const auto outcome =
            FileDownloader::ensure(file, remotePath(repo), destination, rev, false, config, configuration, onBytes);
        progress.completeFile(k, file.size);
        std::lock_guard lock(logMutex);
        const int completed = ++completedLogged;
        if (outcome != FileDownloader::Outcome::alreadyPresent && (completed % 5 == 0 || completed == n))
            downloadLogger().info("Downloaded " + std::to_string(completed) + "/" + std::to_string(n) + " " +
                                  subdirectory + " files");
    };
    {
        base::TaskGroup<void> group;
        int next = 0;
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
    downloadLogger().info("Downloaded " + subdirectory + " from " + folder);
}

std::vector<std::uint8_t> ModelHub::fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                              double minBackoff) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt);
}

std::pair<std::vector<std::uint8_t>, platform::HttpResponseHead> ModelHub::fetchWithAuth(const std::string& url) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    platform::HttpRequest request;
    request.url = url;
    request.timeout = 1800;
    HFClient::authorize(request);
    auto response = platform::fetchHttp(request, session());
    return {std::move(response.body), std::move(response.head)};
}

}  // namespace ossavin
