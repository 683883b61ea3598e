/*
 * Brings hub files to disk with resumption, and small files into memory. ensure() checks that the
 * target stays inside its folder, then has download() fill a partial file and renames it into
 * place once it has passed validation. Between attempts, download() keeps its state on disk: the
 * partial file and a sidecar with the validator of the version those bytes came from. The two must
 * be kept or cleared together, or a resume could join bytes of different versions. fetchData()
 * shares the retry policy and the HTML checks but keeps nothing between attempts.
 */
#include "ossavin/download/file_downloader.h"

#include "base/fs/files.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "base/value/uuid.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/streaming_transfer.h"
#include "platform/http/url.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// The size of a regular file; 0 for anything else (a link is not followed).
std::int64_t fileSize(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return 0;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Looks at the entry itself, so a dangling link counts as present. A lookup that fails for another
// reason counts as absent.
bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Removes both files, because a validator left behind would describe bytes that are gone. Errors
// are ignored, so this can be called when neither file exists.
void clearPartialDownload(const fs::path& partial) {
    std::error_code ec;
    fs::remove(partial, ec);
    fs::remove(FileDownloader::validatorFileFor(partial), ec);
}

// The validator file as UTF-8 text, trimmed; nothing when it is missing, not
// a regular file or not UTF-8.
std::optional<std::string> readValidator(const fs::path& file) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !base::text::isValidUtf8(text)) return std::nullopt;
    return base::text::trimmed(text);
}

// An HTML page where file bytes were expected.
void rejectHtmlContentType(const platform::HttpResponseHead& response, const std::string& path) {
    if (auto type = response.headers.get("Content-Type")) {
        // Lowercased first because media types are case-insensitive: "Text/HTML; charset=utf-8" is
        // caught too. A response without the header passes.
        const std::string lowered = base::text::lowercased(*type);
        if (lowered.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
    }
}

}  // namespace

// Resolves links in whatever part of both paths exists, then compares whole components. With the
// folder /m/repo, /m/repo/a gives "a" and passes, while /m/repo2 gives "../repo2" and throws. The
// folder itself gives "." and passes, which ensure() needs for files at the top level.
void requireInsideFolder(const fs::path& folder, const fs::path& path, const std::string& name) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(path, ec);
    const auto rel = resolved.lexically_relative(root);
    if (ec || rel.empty() || *rel.begin() == "..")
        throw DownloadError::invalidArtifact(name, "path leaves the repository folder");
}

void createEmptyFile(const fs::path& path) {
    // O_EXCL makes this fail if anything has appeared at the path since the caller looked, so an
    // existing file is not truncated and a link is not followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw base::fs::FileError::writing(path, errno);
    ::close(fd);
}

// The partial file sits beside its destination, which keeps the final rename within one folder.
// For model.bin the names are model.bin.partial and model.bin.partial.etag.
fs::path FileDownloader::partialFileFor(const fs::path& destination) {
    return fs::path(destination.string() + ".partial");
}

fs::path FileDownloader::validatorFileFor(const fs::path& partialFile) {
    return fs::path(partialFile.string() + ".etag");
}

std::string FileDownloader::resolveAddress(const DownloadContext& context, const std::string& repoRemotePath,
                                           const std::string& revision, const std::string& filePath) {
    std::string address = context.baseURL + "/" + ModelRegistry::mapRepoPath(context, repoRemotePath) + "/resolve/" +
                          revision + "/" + platform::percentEncodePath(filePath);
    // Checked here so that a malformed base address or revision is reported with the full address,
    // before a request is made.
    if (!platform::parseUrl(address)) throw ModelRegistryError::invalidURL(address);
    return address;
}

FileDownloader::Outcome FileDownloader::ensure(const DownloadContext& context, const RemoteFile& file,
                                               const std::string& repoRemotePath, const fs::path& destination,
                                               const std::string& revision, bool recoveringBlockedPaths,
                                               const DownloadConfig& config,
                                               const std::optional<platform::HttpSessionConfig>& configuration,
                                               const ByteProgressCallback& onBytes) {
    std::error_code ec;
    if (somethingAt(destination)) return Outcome::alreadyPresent;
    // The folder the listed path is relative to: nothing above it is changed,
    // and no link may lead the new folders and files out of it.
    fs::path root = destination;
    // Climbs one level per component of the listed path: "a/b/c.bin" has two slashes, so three
    // steps lead from /m/repo/a/b/c.bin to /m/repo. The destination must therefore end with
    // file.path.
    for (std::size_t parts = std::count(file.path.begin(), file.path.end(), '/') + 1; parts > 0; --parts)
        root = root.parent_path();
    // Must come before the folders are created, or they could be made on the far side of a link.
    requireInsideFolder(root, destination.parent_path(), file.path);
    if (recoveringBlockedPaths)
        ModelCache::createDirectoryRobustly(context, destination.parent_path(), root);
    else
        fs::create_directories(destination.parent_path());
    // A file listed as empty never reaches download(), whose validation rejects a body of zero
    // bytes.
    if (file.size == 0) {
        createEmptyFile(destination);
        return Outcome::createdEmpty;
    }
    platform::HttpRequest request;
    request.url = resolveAddress(context, repoRemotePath, revision, file.path);
    request.timeout = config.timeout;
    HFClient::authorize(context, request);
    fs::path complete = download(context, request, file.path, file.size, partialFileFor(destination), onBytes, 4, 1.0,
                                 config, configuration);
    fs::remove(destination, ec);
    // The final name appears only after validation, and this matters because the next call takes
    // anything at the destination as already present.
    fs::rename(complete, destination);
    return Outcome::downloaded;
}

// Runs one lambda under the retry policy, up to maxAttempts times. Each run looks at the disk
// afresh and decides whether to resume, start over or accept what is there. Returns the path of
// the validated partial file, which the caller must move into place.
fs::path FileDownloader::download(const DownloadContext& context, const platform::HttpRequest& baseRequest,
                                  const std::string& path, std::int64_t expectedSize,
                                  const std::optional<fs::path>& partialFileURL, const ByteProgressCallback& onProgress,
                                  int maxAttempts, double minBackoff, const DownloadConfig& config,
                                  const std::optional<platform::HttpSessionConfig>& configuration) {
    // The random name is chosen once, outside the lambda, so attempts of this call can resume each
    // other, though a later call cannot.
    const fs::path partial = partialFileURL
                                 ? *partialFileURL
                                 : context.temporaryDirectory / (base::UUID::random().uuidString() + ".partial");
    const fs::path validatorFile = validatorFileFor(partial);
    const DownloadLogger logger = context.downloadLogger();

    auto attempt = [&](int n) -> fs::path {
        if (context.offline) throw DownloadError::networkDisabled("download(" + path + ")");
        // A fresh copy for each attempt, so Range headers set by an earlier one do not carry over.
        platform::HttpRequest request = baseRequest;
        // Anything but a regular file where the partial file belongs (a link
        // planted there, say) is removed rather than followed.
        if (somethingAt(partial) && fs::symlink_status(partial).type() != fs::file_type::regular)
            clearPartialDownload(partial);
        const std::int64_t existing = fileSize(partial);
        const std::optional<std::string> validator = readValidator(validatorFile);

        std::int64_t offset = 0;
        std::optional<std::string> ifRange;
        if (existing > 0) {
            // Without a validator there is no way to tell whether the server still has the version
            // these bytes came from, so the offset stays 0 and the whole file is fetched.
            if (!validator || validator->empty()) {
                clearPartialDownload(partial);
            } else if (expectedSize < 1 || existing < expectedSize) {
                request.headers.set("Range", "bytes=" + std::to_string(existing) + "-");
                // If-Range makes the server send the whole file with status 200 instead of a 206
                // when its version no longer matches.
                request.headers.set("If-Range", *validator);
                ifRange = validator;
                logger.info("Resuming " + path + " from byte " + std::to_string(existing) + " (attempt " +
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
                    // Also reached when the partial file is too long, such as 1200 bytes of an
                    // expected 1000. The same attempt then goes on to fetch the file from the
                    // start.
                    clearPartialDownload(partial);
                }
            }
        }

        StreamTransferRequest transfer;
        transfer.request = request;
        transfer.destination = partial;
        transfer.resumeOffset = offset;
        transfer.ifRange = ifRange;
        transfer.expectedSize = expectedSize;
        transfer.path = path;
        transfer.minStallBytes = config.minStallBytes;
        transfer.stallWindow = config.stallWindow;
        transfer.configuration = configuration;
        transfer.onProgress = onProgress;
        transfer.onResponse = [&](const platform::HttpResponseHead& head) {
            // A 206 continues the version already recorded, and an error response says nothing
            // about the file, so neither touches the validator. Other successes bring a new body
            // and need a new one.
            if (head.status < 200 || head.status > 299 || head.status == 206) return;
            std::error_code ec;
            if (auto v = resumeValidator(head)) {
                try {
                    base::fs::writeAtomically(validatorFile, std::string_view(*v));
                } catch (...) {
                    // The transfer goes on; without its validator a later
                    // attempt starts over instead of resuming.
                    logger.warning("Could not record the resume validator of " + path + ": " +
                                   base::describe(std::current_exception()));
                }
            } else {
                // A validator from an earlier response would not belong to the body now arriving.
                fs::remove(validatorFile, ec);
            }
        };

        StreamTransferResult result;
        try {
            result = streamDownload(context, transfer);
        } catch (const DownloadError& e) {
            // A 206 that does not continue where we asked or belongs to
            // another version, or a body longer than expected: start over.
            if (e.kind() == DownloadError::Kind::invalidArtifact) clearPartialDownload(partial);
            throw;
        }
        if (result.response.status == 416) {
            // Keeping the partial file would make the next attempt ask for the same rejected
            // range.
            clearPartialDownload(partial);
            throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
        }
        if (auto failure = RetryPolicy::statusFailure(result.response, path, "downloading " + path))
            std::rethrow_exception(failure);

        // A body that ended before its announced length (or before the listed
        // size, when the server announced none) was cut off, not wrong: keep
        // the partial file so the next attempt resumes it.
        const std::int64_t written = fileSize(partial);
        // A negative expectedTotal means the server announced none. With 700 of 1000 bytes
        // written, the error below leaves the file alone and the next attempt can resume at 700.
        // When nothing was written, validation reports an empty file instead.
        const bool endedEarly =
            result.expectedTotal >= 0 ? written < result.expectedTotal : (expectedSize >= 1 && written < expectedSize);
        if (endedEarly && written > 0)
            throw platform::HttpError(platform::HttpError::Code::networkConnectionLost,
                                      "body ended after " + std::to_string(written) + " bytes");
        // With no size from the listing or the server, only a body whose end
        // is marked (chunked coding) is known to be whole; one that just
        // stopped may have been cut, so it is resumed or fetched again.
        if (expectedSize < 1 && result.expectedTotal < 0 && !result.response.chunked && written > 0)
            throw platform::HttpError(platform::HttpError::Code::networkConnectionLost,
                                      "body of unknown length ended after " + std::to_string(written) + " bytes");

        try {
            validateDownloadedArtifact(partial, &result.response, path, expectedSize);
        } catch (...) {
            // Here the body is complete but wrong, so resuming it could not help. Clearing it
            // makes a further attempt begin at byte 0.
            clearPartialDownload(partial);
            throw;
        }
        std::error_code ec;
        // The validator only serves resumption. Left in place, it would stay beside the
        // destination after ensure() renames the partial file.
        fs::remove(validatorFile, ec);
        return partial;
    };
    return RetryPolicy::withRetry(context, path, maxAttempts, minBackoff, attempt);
}

// Throws invalidArtifact at the first check that fails. The HTML test precedes the size test, so
// an error page is reported as HTML and not as a size mismatch. Pass a null response for a file
// checked without a request, and an expected size below 1 to skip the comparison.
void FileDownloader::validateDownloadedArtifact(const fs::path& file, const platform::HttpResponseHead* response,
                                                const std::string& path, std::int64_t expectedSize) {
    if (response) rejectHtmlContentType(*response, path);
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    if (std::ifstream in{file, std::ios::binary}) {
        std::string head(512, '\0');
        in.read(head.data(), 512);
        // A file shorter than 512 bytes would otherwise leave padding zeros in the text being
        // examined.
        head.resize(static_cast<std::size_t>(in.gcount()));
        if (HFClient::looksLikeHTML(bytesOf(head)))
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize)
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
}

std::vector<std::uint8_t> FileDownloader::fetchData(const DownloadContext& context, const std::string& url,
                                                    const std::string& description, int maxAttempts, double minBackoff,
                                                    const std::optional<platform::HttpSessionConfig>& configuration) {
    if (context.offline) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    platform::HttpRequest request;
    request.url = url;
    request.timeout = 1800;
    HFClient::authorize(context, request);
    const platform::HttpSessionConfig session = configuration ? *configuration : context.session;
    platform::HttpFetchOptions options;
    // Bounds the memory one response can take, since the whole body is held at once.
    options.maxBodyBytes = context.limits.maxFetchedBytes;

    // Each attempt fetches the full body again. The checks mirror validateDownloadedArtifact() on
    // memory, without a size comparison because the caller gives no expected size.
    auto attempt = [&](int) -> std::vector<std::uint8_t> {
        if (context.offline) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
        auto response = platform::fetchHttp(request, session, options);
        if (auto failure = RetryPolicy::statusFailure(response.head, description, "fetching " + description))
            std::rethrow_exception(failure);
        rejectHtmlContentType(response.head, description);
        if (response.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(response.body))
            throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        // The explicit move is needed because a member of a local object is not moved implicitly
        // on return; without it the body would be copied.
        return std::move(response.body);
    };
    return RetryPolicy::withRetry(context, description, maxAttempts, minBackoff, attempt);
}

}  // namespace ossavin
