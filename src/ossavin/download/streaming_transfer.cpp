#include "ossavin/download/streaming_transfer.h"

#include "base/concurrency/cancellation.h"
#include "base/fs/file_error.h"
#include "ossavin/download/download_log.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/hf_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace ossavin {

namespace {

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

class PartialFile {
public:
    ~PartialFile() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Opens for writing; appends when append is set, else truncates.
    bool open(const std::filesystem::path& path, bool append) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return false;
        if (append) return ::lseek(fd_, 0, SEEK_END) >= 0;
        return ::ftruncate(fd_, 0) == 0;
    }
    bool write(const char* data, std::size_t size) {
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

StreamTransferResult streamDownload(const StreamTransferRequest& t) {
    // Cancelled before the transfer began: the task's own cancellation error.
    base::checkCancellation();

    base::Clock& clock = t.clock ? *t.clock : base::continuousClock();
    const bool watchdog = t.minStallBytes >= 1 && t.stallWindow > 0;
    // At least one clock step, so a window too short to measure still moves
    // on; an endless one saturates and never ends.
    const auto window = std::max(base::secondsToDuration(t.stallWindow), base::Clock::Duration(1));

    PartialFile file;
    StreamTransferResult result;
    std::exception_ptr writeError;
    std::exception_ptr rangeError;
    bool stalled = false;
    std::int64_t bytesAtWindowStart = 0;
    base::Clock::Instant nextCheck = base::addSaturating(clock.now(), window);

    platform::HttpTransferHandlers handlers;
    handlers.onResponse = [&](const platform::HttpResponseHead& head) {
        if (t.onResponse) t.onResponse(head);
        result.response = head;
        if (head.status < 200 || head.status > 299) return true;  // body discarded, status judged by the caller
        std::int64_t offset = 0;
        if (head.status == 206) {
            auto range = head.headers.get("Content-Range");
            auto start = range ? contentRangeStart(*range) : std::nullopt;
            if (start != t.resumeOffset) {
                rangeError = std::make_exception_ptr(DownloadError::invalidArtifact(
                    t.path, "server resumed at " + (range ? *range : std::string("no Content-Range")) +
                                " instead of byte " + std::to_string(t.resumeOffset)));
                return false;
            }
            offset = t.resumeOffset;
        }
        if (!file.open(t.destination, head.status == 206)) {
            writeError = std::make_exception_ptr(base::fs::FileError::writing(t.destination, errno));
            return false;
        }
        std::int64_t total = -1;
        if (auto range = head.headers.get("Content-Range"); range && contentRangeTotal(*range)) {
            total = *contentRangeTotal(*range);
        } else if (head.expectedContentLength >= 0) {
            total = offset + head.expectedContentLength;
        }
        result.bytesWritten = offset;
        result.expectedTotal = total;
        // The window counts what arrives from now on, so a resumed transfer is
        // watched in its first window too.
        bytesAtWindowStart = offset;
        return true;
    };
    handlers.onData = [&](const char* data, std::size_t size) {
        if (!file.isOpen()) return true;  // body of a status the caller judges
        if (!file.write(data, size)) {
            writeError = std::make_exception_ptr(base::fs::FileError::writing(t.destination, errno));
            return false;
        }
        result.bytesWritten += static_cast<std::int64_t>(size);
        if (t.onProgress) t.onProgress(result.bytesWritten, result.expectedTotal);
        return true;
    };
    if (watchdog) {
        handlers.tickInterval = std::chrono::milliseconds(
            std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count() / 4, 1, 100));
        handlers.onTick = [&] {
            const auto now = clock.now();
            if (now < nextCheck) return true;
            // The next deadline on the window's grid after now: windows that
            // passed without a tick count as one.
            nextCheck = base::addSaturating(now - (now - nextCheck) % window, window);
            const std::int64_t progressed = result.bytesWritten - bytesAtWindowStart;
            bytesAtWindowStart = result.bytesWritten;
            if (progressed >= t.minStallBytes) return true;
            stalled = true;
            downloadLogger().warning("Download of " + t.path + " stalled (<" + std::to_string(t.minStallBytes) +
                                     " bytes in " + wholeSecondsText(t.stallWindow) + "s); cancelling for retry.");
            return false;
        };
    }

    try {
        result.response =
            platform::performHttp(t.request, t.configuration ? *t.configuration : HFClient::session(), handlers);
    } catch (...) {
        file.close();
        if (stalled) throw DownloadError::stalled(t.path, t.stallWindow);
        if (writeError) std::rethrow_exception(writeError);
        if (rangeError) std::rethrow_exception(rangeError);
        throw;
    }
    file.close();
    return result;
}

}  // namespace ossavin
