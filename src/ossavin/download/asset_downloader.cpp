/*
 * Fetches a remote asset over HTTP and either stores it at a destination path or returns its
 * bytes. ensure returns at once when an existing destination may be kept; otherwise the body is
 * held in memory and handed to a data writer, or streamed to a temporary file and handed to a
 * mover. fetchData covers the case without a file. These routes apply the same size limit and
 * status check, and the overloads that take just a session first wrap it in a standard context.
 */
#include "ossavin/download/asset_downloader.h"

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/value/uuid.h"
#include "ossavin/download/download_types.h"
#include "platform/http/url.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// An address that does not parse counts as not HTTP. Callers report a refusal with status -1,
// since no response exists.
bool isHttpAddress(const std::string& url) {
    auto parsed = platform::parseUrl(url);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

// Keeps the body of an error page, such as that of a 404, from being stored or returned as the
// asset.
void requireSuccess(int status, const std::string& description) {
    if (status < 200 || status > 299) throw AssetDownloaderError::invalidResponse(description, status);
}

// Everything but the session, including the size limit and temporary folder, comes from the
// standard context.
DownloadContext withSession(const platform::HttpSessionConfig& session) {
    DownloadContext context = DownloadContext::standard();
    context.session = session;
    return context;
}

// Streams the body into `temporary`, a new file; returns the status. A body
// (or an announced length) over maxBytes ends the transfer with the error a
// body in memory gets: HttpError::dataLengthExceedsMaximum.
int downloadToFile(const std::string& url, const fs::path& temporary, const platform::HttpSessionConfig& session,
                   std::size_t maxBytes) {
    // O_EXCL makes the open fail if the name already exists, so no other file is overwritten, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw base::fs::FileError::writing(temporary, errno);
    // The handlers stop a transfer just by returning false, so they leave the reason in these
    // variables for the catch block to turn into a specific error.
    int writeErrno = 0;
    bool tooLong = false;
    std::size_t received = 0;
    platform::HttpTransferHandlers handlers;
    handlers.onResponse = [&](const platform::HttpResponseHead& head) {
        // A negative length means none was announced. It must be ruled out before the cast, which
        // would make it huge; the limit is then enforced by onData alone.
        tooLong = head.expectedContentLength >= 0 && static_cast<std::uint64_t>(head.expectedContentLength) > maxBytes;
        return !tooLong;
    };
    handlers.onData = [&](const char* data, std::size_t size) {
        // Written as a subtraction because received + size could wrap. received never passes
        // maxBytes, so the difference cannot underflow: with a limit of 100 and 90 received, 10
        // more bytes fit and 11 are refused.
        if (size > maxBytes - received) {
            tooLong = true;
            return false;
        }
        received += size;
        // write may accept only part of the block, or be interrupted by a signal before taking
        // any, so it repeats until the block is stored.
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Zero means no failure to the catch block, so EIO stands in when errno is not
                // set.
                writeErrno = errno ? errno : EIO;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    platform::HttpRequest request;
    request.url = url;
    // The descriptor is closed on both ways out. A partly written file stays on disk after a
    // failure; the caller removes it.
    try {
        auto head = platform::performHttp(request, session, handlers);
        ::close(fd);
        return head.status;
    } catch (...) {
        ::close(fd);
        if (writeErrno) throw base::fs::FileError::writing(temporary, writeErrno);
        if (tooLong)
            throw platform::HttpError(platform::HttpError::Code::dataLengthExceedsMaximum,
                                      "body longer than " + std::to_string(maxBytes) + " bytes");
        throw;
    }
}

// Runs one fetch; a body over the limit becomes an error naming the asset
// and the limit.
template <class Fetch>
auto withinLimit(const std::string& description, std::size_t limit, Fetch&& fetch) {
    try {
        return fetch();
    } catch (const platform::HttpError& e) {
        // Only the size error is translated; other HTTP errors pass on unchanged.
        if (e.kind() != platform::HttpError::Code::dataLengthExceedsMaximum) throw;
        throw DownloadError::invalidArtifact(description, "larger than " + std::to_string(limit) + " bytes");
    }
}

}  // namespace

AssetDownloaderError::AssetDownloaderError(std::string description, int statusCode)
    : base::Error("Ossavin.AssetDownloader.Error", "invalidResponse", 0,
                  "Unexpected response (status " + std::to_string(statusCode) + ") while downloading " + description),
      description_(std::move(description)),
      statusCode_(statusCode) {}

AssetDownloaderError AssetDownloaderError::invalidResponse(std::string description, int statusCode) {
    return AssetDownloaderError(std::move(description), statusCode);
}

const AssetDownloader::DataWriter AssetDownloader::defaultDataWriter = [](const std::vector<std::uint8_t>& data,
                                                                          const fs::path& destination) {
    base::fs::writeAtomically(destination, std::span<const std::uint8_t>(data));
};

const AssetDownloader::FileMover AssetDownloader::defaultFileMover = [](const fs::path& temporary,
                                                                        const fs::path& destination) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link is found and removed, and a
    // link's target is left alone. remove_all also clears a folder, which a file cannot be renamed
    // over.
    if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) fs::remove_all(destination);
    fs::rename(temporary, destination, ec);
    if (!ec) return;
    // Only a move across file systems has the fallback below; other failures are reported
    // directly.
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move file", temporary, destination, ec);
    // The temporary folder is on another file system: copy beside the
    // destination first, so the last step is still a rename.
    const fs::path staged =
        destination.parent_path() / ("." + destination.filename().string() + "." + base::UUID::random().uuidString());
    // A failed copy or rename deletes the staged file, so no hidden leftover stays beside the
    // destination.
    try {
        fs::copy_file(temporary, staged);
        fs::rename(staged, destination);
    } catch (...) {
        fs::remove(staged, ec);
        throw;
    }
    // The copy left the source in place. Failure to delete it is ignored, as the destination is
    // already complete.
    fs::remove(temporary, ec);
};

fs::path AssetDownloader::ensure(const Descriptor& d, const platform::HttpSessionConfig& session,
                                 const AppLogger& logger) {
    return ensure(withSession(session), d, logger);
}

std::vector<std::uint8_t> AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                                     const platform::HttpSessionConfig& session,
                                                     const AppLogger& logger) {
    return fetchData(withSession(session), url, description, logger);
}

fs::path AssetDownloader::ensure(const DownloadContext& context, const Descriptor& d, const AppLogger& appLogger) {
    const DownloadLogger logger = context.logger(appLogger.category());
    const platform::HttpSessionConfig& session = context.session;
    platform::HttpFetchOptions options;
    options.maxBodyBytes = context.limits.maxFetchedBytes;
    std::error_code ec;
    // Presence alone decides, and a symbolic link counts even if its target is gone. This exit
    // comes before any folder is made or request sent.
    if (d.skipIfExists && fs::symlink_status(d.destinationURL, ec).type() != fs::file_type::not_found)
        return d.destinationURL;
    // The parent folder must exist before a writer or mover can place the file there.
    fs::create_directories(d.destinationURL.parent_path());
    logger.info("Downloading " + d.description + "\u2026");
    if (!isHttpAddress(d.remoteURL)) throw AssetDownloaderError::invalidResponse(d.description, -1);

    if (const auto* writer = std::get_if<DataWriter>(&d.transferMode.handler)) {
        platform::HttpRequest request;
        request.url = d.remoteURL;
        auto response = withinLimit(d.description, options.maxBodyBytes,
                                    [&] { return platform::fetchHttp(request, session, options); });
        // Checked before the writer runs, so a failed response leaves the destination untouched.
        requireSuccess(response.head.status, d.description);
        (*writer)(response.body, d.destinationURL);
    } else {
        const auto& mover = std::get<FileMover>(d.transferMode.handler);
        // A random name keeps parallel downloads from meeting in the shared temporary folder.
        const fs::path temporary = context.temporaryDirectory / (base::UUID::random().uuidString() + ".download");
        // The body is already on disk when its status is checked, so the catch block also discards
        // the saved body of an error response.
        try {
            requireSuccess(
                withinLimit(d.description, options.maxBodyBytes,
                            [&] { return downloadToFile(d.remoteURL, temporary, session, options.maxBodyBytes); }),
                d.description);
            mover(temporary, d.destinationURL);
        } catch (...) {
            fs::remove(temporary, ec);
            throw;
        }
        // The default mover leaves nothing here, but a supplied one may copy instead. Removing a
        // file that is already gone is not an error.
        fs::remove(temporary, ec);
    }
    logger.info("Cached " + d.description + " to " + d.destinationURL.string());
    return d.destinationURL;
}

std::vector<std::uint8_t> AssetDownloader::fetchData(const DownloadContext& context, const std::string& url,
                                                     const std::string& description, const AppLogger& appLogger) {
    context.logger(appLogger.category()).debug("Fetching " + description + " from " + url);
    if (!isHttpAddress(url)) throw AssetDownloaderError::invalidResponse(description, -1);
    platform::HttpRequest request;
    request.url = url;
    platform::HttpFetchOptions options;
    options.maxBodyBytes = context.limits.maxFetchedBytes;
    auto response = withinLimit(description, options.maxBodyBytes,
                                [&] { return platform::fetchHttp(request, context.session, options); });
    requireSuccess(response.head.status, description);
    // A member of a local is not moved implicitly on return; without std::move the whole body
    // would be copied.
    return std::move(response.body);
}

}  // namespace ossavin
