#include "ossavin/download/file_downloader.h"

#include "base/fs/files.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "base/value/uuid.h"
#include "ossavin/download/download_log.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/streaming_transfer.h"
#include "platform/http/url.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

namespace ossavin {

namespace fs = std::filesystem;

namespace {

std::mutex& sleeperMutex() {
    static std::mutex m;
    return m;
}

RetryPolicy::Sleeper& sleeperSlot() {
    static RetryPolicy::Sleeper sleeper;
    return sleeper;
}

std::atomic<base::Clock*>& stallClockSlot() {
    static std::atomic<base::Clock*> clock{nullptr};
    return clock;
}

std::int64_t fileSize(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

void clearPartialDownload(const fs::path& partial) {
    std::error_code ec;
    fs::remove(partial, ec);
    fs::remove(FileDownloader::validatorFileFor(partial), ec);
}

std::optional<std::string> resumeValidator(const platform::HttpResponseHead& response) {
    if (auto etag = response.headers.get("ETag"); etag && !etag->starts_with("W/")) return etag;
    if (auto modified = response.headers.get("Last-Modified")) return modified;
    return std::nullopt;
}

// The validator file as UTF-8 text, trimmed; nothing when it is missing or not UTF-8.
std::optional<std::string> readValidator(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !base::text::isValidUtf8(text)) return std::nullopt;
    return base::text::trimmed(text);
}

// An HTML page where file bytes were expected.
void rejectHtmlContentType(const platform::HttpResponseHead& response, const std::string& path) {
    if (auto type = response.headers.get("Content-Type")) {
        const std::string lowered = base::text::lowercased(*type);
        if (lowered.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
    }
}

std::exception_ptr rateLimitError(int status, const std::string& message, const platform::HttpResponseHead& head) {
    auto error = std::make_exception_ptr(DownloadError::rateLimited(status, message));
    if (auto wait = HFClient::retryAfter(head)) return std::make_exception_ptr(RetryAfterHint(error, *wait));
    return error;
}

}  // namespace

void FileDownloader::setRetrySleeperForTesting(RetryPolicy::Sleeper sleeper) {
    std::lock_guard lock(sleeperMutex());
    sleeperSlot() = std::move(sleeper);
}

RetryPolicy::Sleeper FileDownloader::retrySleeper() {
    std::lock_guard lock(sleeperMutex());
    return sleeperSlot();
}

void FileDownloader::setStallClockForTesting(base::Clock* clock) { stallClockSlot().store(clock); }

fs::path FileDownloader::partialFileFor(const fs::path& destination) {
    return fs::path(destination.string() + ".partial");
}

fs::path FileDownloader::validatorFileFor(const fs::path& partialFile) {
    return fs::path(partialFile.string() + ".etag");
}

std::string FileDownloader::resolveAddress(const std::string& repoRemotePath, const std::string& revision,
                                           const std::string& filePath) {
    std::string address = ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(repoRemotePath) + "/resolve/" +
                          revision + "/" + platform::percentEncodePath(filePath);
    if (!platform::parseUrl(address)) throw ModelRegistryError::invalidURL(address);
    return address;
}

FileDownloader::Outcome FileDownloader::ensure(const RemoteFile& file, const std::string& repoRemotePath,
                                               const fs::path& destination, const std::string& revision,
                                               bool recoveringBlockedPaths, const DownloadConfig& config,
                                               const std::optional<platform::HttpSessionConfig>& configuration,
                                               const ByteProgressCallback& onBytes) {
    std::error_code ec;
    if (fs::exists(destination, ec)) return Outcome::alreadyPresent;
    if (recoveringBlockedPaths) {
        // Blocking files are replaced only inside the folder the listed path
        // is relative to, never above it.
        fs::path root = destination;
        for (std::size_t parts = std::count(file.path.begin(), file.path.end(), '/') + 1; parts > 0; --parts)
            root = root.parent_path();
        ModelCache::createDirectoryRobustly(destination.parent_path(), root);
    } else
        fs::create_directories(destination.parent_path());
    if (file.size == 0) {
        std::ofstream(destination, std::ios::binary);
        if (!fs::exists(destination)) throw base::fs::FileError::writing(destination, errno);
        return Outcome::createdEmpty;
    }
    platform::HttpRequest request;
    request.url = resolveAddress(repoRemotePath, revision, file.path);
    request.timeout = config.timeout;
    HFClient::authorize(request);
    fs::path complete =
        download(request, file.path, file.size, partialFileFor(destination), onBytes, 4, 1.0, config, configuration);
    fs::remove(destination, ec);
    fs::rename(complete, destination);
    return Outcome::downloaded;
}

fs::path FileDownloader::download(const platform::HttpRequest& baseRequest, const std::string& path,
                                  std::int64_t expectedSize, const std::optional<fs::path>& partialFileURL,
                                  const ByteProgressCallback& onProgress, int maxAttempts, double minBackoff,
                                  const DownloadConfig& config,
                                  const std::optional<platform::HttpSessionConfig>& configuration) {
    const fs::path partial =
        partialFileURL ? *partialFileURL : fs::temp_directory_path() / (base::UUID::random().uuidString() + ".partial");
    const fs::path validatorFile = validatorFileFor(partial);

    auto attempt = [&](int n) -> fs::path {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
        platform::HttpRequest request = baseRequest;
        const std::int64_t existing = fileSize(partial);
        const std::optional<std::string> validator = readValidator(validatorFile);

        std::int64_t offset = 0;
        if (existing > 0) {
            if (!validator || validator->empty()) {
                clearPartialDownload(partial);
            } else if (expectedSize < 1 || existing < expectedSize) {
                request.headers.set("Range", "bytes=" + std::to_string(existing) + "-");
                request.headers.set("If-Range", *validator);
                downloadLogger().info("Resuming " + path + " from byte " + std::to_string(existing) + " (attempt " +
                                      std::to_string(n) + ")");
                offset = existing;
            } else {
                // Already the expected size: check it locally, without a request.
                try {
                    validateDownloadedArtifact(partial, nullptr, path, expectedSize);
                    std::error_code ec;
                    fs::remove(validatorFile, ec);
                    return partial;
                } catch (const DownloadError&) {
                    clearPartialDownload(partial);
                }
            }
        }

        StreamTransferRequest transfer;
        transfer.request = request;
        transfer.destination = partial;
        transfer.resumeOffset = offset;
        transfer.path = path;
        transfer.minStallBytes = config.minStallBytes;
        transfer.stallWindow = config.stallWindow;
        transfer.configuration = configuration;
        transfer.onProgress = onProgress;
        transfer.clock = stallClockSlot().load();
        transfer.onResponse = [&](const platform::HttpResponseHead& head) {
            if (head.status < 200 || head.status > 299 || head.status == 206) return;
            std::error_code ec;
            if (auto v = resumeValidator(head)) {
                try {
                    base::fs::writeAtomically(validatorFile, std::string_view(*v));
                } catch (...) {}
            } else {
                fs::remove(validatorFile, ec);
            }
        };

        StreamTransferResult result;
        try {
            result = streamDownload(transfer);
        } catch (const DownloadError& e) {
            // A 206 that does not continue where we asked: start over.
            if (e.kind() == DownloadError::Kind::invalidArtifact) clearPartialDownload(partial);
            throw;
        }
        const int status = result.response.status;
        if (status == 429 || status == 503) {
            std::rethrow_exception(rateLimitError(
                status, "Rate limited while downloading " + path + " (HTTP " + std::to_string(status) + ")",
                result.response));
        }
        if (status == 416) {
            clearPartialDownload(partial);
            throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
        }
        if (status < 200 || status > 299)
            throw DownloadError::downloadFailed(path, std::make_exception_ptr(HttpStatusError(status)));

        // A body that ended before its announced length (or before the listed
        // size, when the server announced none) was cut off, not wrong: keep
        // the partial file so the next attempt resumes it.
        const std::int64_t written = fileSize(partial);
        const bool endedEarly =
            result.expectedTotal >= 0 ? written < result.expectedTotal : (expectedSize >= 1 && written < expectedSize);
        if (endedEarly && written > 0)
            throw platform::HttpError(platform::HttpError::Code::networkConnectionLost,
                                      "body ended after " + std::to_string(written) + " bytes");

        try {
            validateDownloadedArtifact(partial, &result.response, path, expectedSize);
        } catch (...) {
            clearPartialDownload(partial);
            throw;
        }
        std::error_code ec;
        fs::remove(validatorFile, ec);
        return partial;
    };
    return RetryPolicy::withRetry(path, maxAttempts, minBackoff, downloadLogger(), attempt, retrySleeper());
}

void FileDownloader::validateDownloadedArtifact(const fs::path& file, const platform::HttpResponseHead* response,
                                                const std::string& path, std::int64_t expectedSize) {
    if (response) rejectHtmlContentType(*response, path);
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    if (std::ifstream in{file, std::ios::binary}) {
        std::string head(512, '\0');
        in.read(head.data(), 512);
        head.resize(static_cast<std::size_t>(in.gcount()));
        if (HFClient::looksLikeHTML(bytesOf(head)))
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize)
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
}

std::vector<std::uint8_t> FileDownloader::fetchData(const std::string& url, const std::string& description,
                                                    int maxAttempts, double minBackoff,
                                                    const std::optional<platform::HttpSessionConfig>& configuration) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    platform::HttpRequest request;
    request.url = url;
    request.timeout = 1800;
    HFClient::authorize(request);
    const platform::HttpSessionConfig session = configuration ? *configuration : HFClient::session();

    auto attempt = [&](int) -> std::vector<std::uint8_t> {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
        auto response = platform::fetchHttp(request, session);
        const int status = response.head.status;
        if (status == 429 || status == 503)
            std::rethrow_exception(rateLimitError(
                status, "Rate limited while fetching " + description + " (HTTP " + std::to_string(status) + ")",
                response.head));
        if (status < 200 || status > 299)
            throw DownloadError::downloadFailed(description, std::make_exception_ptr(HttpStatusError(status)));
        rejectHtmlContentType(response.head, description);
        if (response.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(response.body))
            throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        return std::move(response.body);
    };
    return RetryPolicy::withRetry(description, maxAttempts, minBackoff, downloadLogger(), attempt, retrySleeper());
}

}  // namespace ossavin
