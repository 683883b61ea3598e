#pragma once
// Single files from the model hub onto disk (resumable, validated, retried)
// and into memory.
//
// Beside each destination D the download keeps D.partial (bytes so far) and
// D.partial.etag (the validator of the response that started it). A partial
// file is continued only with its validator: the request carries Range and
// If-Range; a 206 carrying that validator appends, 200 restarts and records
// the new validator, 416 clears both files. Nothing is moved into place
// before it validates.

#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/progress_reporter.h"
#include "ossavin/download/retry_policy.h"
#include "platform/http/http_client.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ossavin {

class FileDownloader {
public:
    enum class Outcome { alreadyPresent, createdEmpty, downloaded };

    // Makes sure the listed file exists at destination, fetching it when not.
    // The folders on the way must stay, links resolved, inside the folder the
    // listed path is relative to.
    static Outcome ensure(const DownloadContext& context, const RemoteFile& file, const std::string& repoRemotePath,
                          const std::filesystem::path& destination, const std::string& revision,
                          bool recoveringBlockedPaths, const DownloadConfig& config,
                          const std::optional<platform::HttpSessionConfig>& configuration,
                          const ByteProgressCallback& onBytes);
    static Outcome ensure(const RemoteFile& file, const std::string& repoRemotePath,
                          const std::filesystem::path& destination, const std::string& revision,
                          bool recoveringBlockedPaths, const DownloadConfig& config,
                          const std::optional<platform::HttpSessionConfig>& configuration,
                          const ByteProgressCallback& onBytes) {
        return ensure(DownloadContext::standard(), file, repoRemotePath, destination, revision, recoveringBlockedPaths,
                      config, configuration, onBytes);
    }

    // The resumable fetch; returns the complete, validated partial file.
    static std::filesystem::path download(const DownloadContext& context, const platform::HttpRequest& request,
                                          const std::string& path, std::int64_t expectedSize,
                                          const std::optional<std::filesystem::path>& partialFile,
                                          const ByteProgressCallback& onProgress, int maxAttempts, double minBackoff,
                                          const DownloadConfig& config,
                                          const std::optional<platform::HttpSessionConfig>& configuration);
    static std::filesystem::path download(const platform::HttpRequest& request, const std::string& path,
                                          std::int64_t expectedSize,
                                          const std::optional<std::filesystem::path>& partialFile,
                                          const ByteProgressCallback& onProgress, int maxAttempts, double minBackoff,
                                          const DownloadConfig& config,
                                          const std::optional<platform::HttpSessionConfig>& configuration) {
        return download(DownloadContext::standard(), request, path, expectedSize, partialFile, onProgress, maxAttempts,
                        minBackoff, config, configuration);
    }

    // A small file into memory (at most limits.maxFetchedBytes), with the
    // same retries and HTML checks.
    static std::vector<std::uint8_t> fetchData(const DownloadContext& context, const std::string& url,
                                               const std::string& description, int maxAttempts, double minBackoff,
                                               const std::optional<platform::HttpSessionConfig>& configuration);
    static std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                               double minBackoff,
                                               const std::optional<platform::HttpSessionConfig>& configuration) {
        return fetchData(DownloadContext::standard(), url, description, maxAttempts, minBackoff, configuration);
    }

    // Content-Type, emptiness, HTML markup and size, in that order.
    static void validateDownloadedArtifact(const std::filesystem::path& file,
                                           const platform::HttpResponseHead* response, const std::string& path,
                                           std::int64_t expectedSize);

    // The resolve address of a repository file, its path percent-encoded.
    static std::string resolveAddress(const DownloadContext& context, const std::string& repoRemotePath,
                                      const std::string& revision, const std::string& filePath);
    static std::string resolveAddress(const std::string& repoRemotePath, const std::string& revision,
                                      const std::string& filePath) {
        return resolveAddress(DownloadContext::standard(), repoRemotePath, revision, filePath);
    }

    // The partial and validator files of a destination.
    static std::filesystem::path partialFileFor(const std::filesystem::path& destination);
    static std::filesystem::path validatorFileFor(const std::filesystem::path& partialFile);
};

// Throws DownloadError::invalidArtifact naming `name` unless `path` lies
// inside `folder` once every link on the way is resolved.
void requireInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& path,
                         const std::string& name);

// Creates an empty file at path; refuses to go through a link or to replace
// anything already there.
void createEmptyFile(const std::filesystem::path& path);

}  // namespace ossavin
