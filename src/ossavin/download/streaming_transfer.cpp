/*
 * Streams one HTTP body into a file, from the start or from a resume offset. streamDownload builds
 * callbacks that share its local variables: the response callback checks the headers, sets the
 * byte limit and opens the file, the data callback appends within that limit, and the tick
 * callback watches for stalls. A callback that stops the transfer first records why, and the catch
 * block turns that record into the thrown error. A status outside 2xx opens no file and is left to
 * the caller.
 */
#include "ossavin/download/streaming_transfer.h"

#include "base/concurrency/cancellation.h"
#include "base/fs/file_error.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/stall_watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

namespace ossavin {

namespace {

// Accepts one leading "+", which from_chars itself does not, and requires the whole text to be a
// number: empty text, "12a" and a value too large for 64 bits give nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::int64_t value = 0;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// "bytes 400-999/1000": the total after the last "/".
std::optional<std::int64_t> contentRangeTotal(const std::string& value) {
    std::vector<std::string_view> pieces;
    std::string_view rest(value);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto piece = rest.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.empty()) return std::nullopt;
    return parseDecimal(pieces.back());
}

// "bytes 400-999/1000": the first byte.
std::optional<std::int64_t> contentRangeStart(const std::string& value) {
    std::string_view v(value);
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parseDecimal(v.substr(0, dash));
}

// Owns one file descriptor, with -1 for none, and closes it on destruction. Opening overwrites fd_
// without closing it, so close() has to come before a second open. After a failed call errno holds
// the reason, which streamDownload puts into its FileError.
class PartialFile {
public:
    ~PartialFile() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Appends to the regular file at path, never through a link.
    bool openForAppend(const std::filesystem::path& path) {
        // Without O_CREAT a missing file is an error, since there is nothing to resume. O_NONBLOCK
        // keeps the open from hanging on a pipe before fstat can reject it.
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return false;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            close();
            // Set after close(), which may change errno itself.
            errno = EINVAL;
            return false;
        }
        return true;
    }
    // Removes what is at path (a link itself, not its target) and creates a new file there.
    bool create(const std::filesystem::path& path) {
        // A missing file is fine here. O_EXCL below makes the open fail if something else appears
        // at the path after the unlink.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        return fd_ >= 0;
    }
    bool write(const char* data, std::size_t size) {
        // A single write may take only part of the data, so the loop goes on with the rest, and an
        // interrupted call is repeated. A result of 0 counts as failure, or the loop might never
        // end.
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

// Picks the value that identifies this exact version of the file for a later resume. A weak ETag
// ("W/") does not promise identical bytes, so Last-Modified is used in its place; with neither,
// the result is nullopt.
std::optional<std::string> resumeValidator(const platform::HttpResponseHead& response) {
    if (auto etag = response.headers.get("ETag"); etag && !etag->starts_with("W/")) return etag;
    if (auto modified = response.headers.get("Last-Modified")) return modified;
    return std::nullopt;
}

StreamTransferResult streamDownload(const DownloadContext& context, const StreamTransferRequest& t) {
    // Cancelled before the transfer began: the task's own cancellation error.
    base::checkCancellation();

    StallWatchdog watchdog(*context.clock, t.minStallBytes, t.stallWindow);
    PartialFile file;
    StreamTransferResult result;
    std::exception_ptr writeError;
    std::exception_ptr refusal;  // a response or body we do not take
    bool stalled = false;
    std::int64_t limit = context.limits.maxFileBytes;

    // Returns false so that "return refuse(...)" both records the reason and stops the transfer.
    auto refuse = [&](std::string reason) {
        refusal = std::make_exception_ptr(DownloadError::invalidArtifact(t.path, std::move(reason)));
        return false;
    };

    platform::HttpTransferHandlers handlers;
    handlers.onResponse = [&](const platform::HttpResponseHead& head) {
        if (t.onResponse) t.onResponse(head);
        result.response = head;
        if (head.status < 200 || head.status > 299) return true;  // body discarded, status judged by the caller
        // Stays 0 for any success other than 206: the server is sending the whole file, so
        // create() below replaces the partial one.
        std::int64_t offset = 0;
        if (head.status == 206) {
            auto range = head.headers.get("Content-Range");
            auto start = range ? contentRangeStart(*range) : std::nullopt;
            // A missing or unreadable Content-Range compares unequal to the offset and is refused
            // too, because appending at the wrong place would corrupt the file.
            if (start != t.resumeOffset)
                return refuse("server resumed at " + (range ? *range : std::string("no Content-Range")) +
                              " instead of byte " + std::to_string(t.resumeOffset));
            // The remainder may only join bytes of the same version, so the response must carry
            // the validator the request was made with; a missing one on either side is refused.
            const auto served = resumeValidator(head);
            if (!t.ifRange || served != t.ifRange)
                return refuse("server resumed another version (" + served.value_or("no validator") + " instead of " +
                              t.ifRange.value_or("none") + ")");
            offset = t.resumeOffset;
        }
        // Size of the whole file, or -1 when unknown. The content length of a 206 covers only the
        // remainder, so the offset is added: 400 on disk and 600 to come make 1000. The comparison
        // against max minus offset keeps that sum from overflowing.
        std::int64_t total = -1;
        if (auto range = head.headers.get("Content-Range"); range && contentRangeTotal(*range)) {
            total = *contentRangeTotal(*range);
        } else if (head.expectedContentLength >= 0 &&
                   head.expectedContentLength <= std::numeric_limits<std::int64_t>::max() - offset) {
            total = offset + head.expectedContentLength;
        }
        // A size known beforehand becomes the limit, and a larger announced total is refused
        // before any data arrives. Otherwise the smaller of the announced total and the configured
        // maximum applies.
        if (t.expectedSize >= 1) {
            if (total > t.expectedSize)
                return refuse("size mismatch (expected " + std::to_string(t.expectedSize) +
                              " bytes, server announced " + std::to_string(total) + ")");
            limit = t.expectedSize;
        } else if (total >= 0) {
            limit = std::min(total, limit);
        }
        // The file is touched only after all checks have passed, so a refused response leaves an
        // existing partial file as it was.
        if (!(head.status == 206 ? file.openForAppend(t.destination) : file.create(t.destination))) {
            writeError = std::make_exception_ptr(base::fs::FileError::writing(t.destination, errno));
            return false;
        }
        // Counts from the start of the file, not of this response; the limit, the progress and the
        // stall check all rely on that.
        result.bytesWritten = offset;
        result.expectedTotal = total;
        watchdog.countFrom(offset);
        return true;
    };
    handlers.onData = [&](const char* data, std::size_t size) {
        if (!file.isOpen()) return true;  // body of a status the caller judges
        // With a limit of 1000 and 900 bytes written, a block of 150 has room for 100: those are
        // written and reported, then the transfer is refused. The room is held at 0 or more, so
        // the unsigned comparison below is valid.
        const std::int64_t room = std::max<std::int64_t>(limit - result.bytesWritten, 0);
        const bool tooLong = static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(room);
        const std::size_t kept = tooLong ? static_cast<std::size_t>(room) : size;
        if (!file.write(data, kept)) {
            writeError = std::make_exception_ptr(base::fs::FileError::writing(t.destination, errno));
            return false;
        }
        result.bytesWritten += static_cast<std::int64_t>(kept);
        if (t.onProgress) t.onProgress(result.bytesWritten, result.expectedTotal);
        if (tooLong) return refuse("size mismatch (expected " + std::to_string(limit) + " bytes, got more)");
        return true;
    };
    if (watchdog.enabled()) {
        handlers.tickInterval = watchdog.tickInterval();
        handlers.onTick = [&] {
            // Only bytes written to the file count as progress; those of a discarded body do not.
            if (watchdog.check(result.bytesWritten)) return true;
            stalled = true;
            context.downloadLogger().warning("Download of " + t.path + " stalled (<" + std::to_string(t.minStallBytes) +
                                             " bytes in " + wholeSecondsText(t.stallWindow) +
                                             "s); cancelling for retry.");
            return false;
        };
    }

    try {
        result.response =
            platform::performHttp(t.request, t.configuration ? *t.configuration : context.session, handlers);
    } catch (...) {
        file.close();
        // A recorded reason takes precedence over whatever performHttp threw, which would only say
        // that the transfer ended. isRetryable accepts both a stall and a refusal, so either can
        // lead to another attempt. With nothing recorded, the original error passes through
        // unchanged.
        if (stalled) throw DownloadError::stalled(t.path, t.stallWindow);
        if (writeError) std::rethrow_exception(writeError);
        if (refusal) std::rethrow_exception(refusal);
        throw;
    }
    file.close();
    return result;
}

}  // namespace ossavin
