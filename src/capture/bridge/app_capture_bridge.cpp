#include "capture/bridge/app_capture_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include "base/concurrency/task.h"
#include "base/fs/files.h"
#include "capture/recording/audio_file_writer.h"

namespace vantoril::capture {

namespace fs = std::filesystem;

namespace {

// Largest request file the bridge reads; real requests are a few hundred bytes.
constexpr off_t kMaximumRequestBytes = 64 * 1024;

struct ClaimedRequest {
    std::optional<AppCaptureRequest> request;
    // Set when the file is the user's but does not read as a request: the id
    // its name carries, to answer under.
    std::optional<base::UUID> unreadableID;
};

std::optional<base::UUID> idFromFileName(const fs::path& path) {
    const std::string name = path.filename().string();
    return base::UUID::fromString(name.substr(0, name.find('.')));
}

// Reads a claimed request. Files that are not regular files owned by the
// user are not served and not answered.
ClaimedRequest readClaimedRequest(const fs::path& claimed) {
    ClaimedRequest result;
    const int fd = ::open(claimed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Answered only when it is the user's own regular file (not a link,
        // not someone else's file the user may not read).
        struct stat st {};
        if (::lstat(claimed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            result.unreadableID = idFromFileName(claimed);
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return result;
    }
    std::string text;
    bool readable = st.st_size <= kMaximumRequestBytes;
    if (readable) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        readable = n == 0;
    }
    ::close(fd);
    if (readable) {
        try {
            result.request = base::json::decode<AppCaptureRequest>(text);
            return result;
        } catch (const std::exception&) {}
    }
    result.unreadableID = idFromFileName(claimed);
    return result;
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool isOwnedDirectory(const fs::path& path, bool followLinks) {
    struct stat st {};
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::shared_ptr<AppCaptureBridge> AppCaptureBridge::create(base::Executor& mainExecutor,
                                                           std::shared_ptr<AudioCaptureService> audioCapture,
                                                           fs::path directory, base::Clock& clock) {
    return std::shared_ptr<AppCaptureBridge>(
        new AppCaptureBridge(mainExecutor, std::move(audioCapture), std::move(directory), clock));
}

AppCaptureBridge::AppCaptureBridge(base::Executor& mainExecutor, std::shared_ptr<AudioCaptureService> audioCapture,
                                   fs::path directory, base::Clock& clock)
    : executor_(mainExecutor),
      audioCapture_(std::move(audioCapture)),
      directory_(std::move(directory)),
      clock_(clock) {}

bool AppCaptureBridge::folderIsOurs() const { return isOwnedDirectory(directory_, false); }

void AppCaptureBridge::start() {
    if (directoryWatcher_) return;
    try {
        AppCaptureBridgeFiles::prepareDirectory(directory_);
    } catch (const std::exception&) {
        // Watching below fails too when the folder is missing.
    }
    if (!folderIsOurs()) return;
    const std::uint64_t generation = ++watchGeneration_;
    std::weak_ptr<AppCaptureBridge> weak = weak_from_this();
    directoryWatcher_ = DirectoryWatcher::open(directory_, executor_, [weak, generation](unsigned events) {
        if (auto self = weak.lock()) self->directoryChanged(generation, events);
    });
    if (!directoryWatcher_) return;
    scheduleDrain();
}

void AppCaptureBridge::stop() { directoryWatcher_.reset(); }

void AppCaptureBridge::directoryChanged(std::uint64_t watchGeneration, unsigned events) {
    if (!directoryWatcher_ || watchGeneration != watchGeneration_) return;
    if (events & DirectoryWatcher::folderGone) {
        // The folder was removed or moved: make it again and watch the new one.
        directoryWatcher_.reset();
        start();
        return;
    }
    scheduleDrain();
}

void AppCaptureBridge::scheduleDrain() {
    if (isDraining_) {
        rescanRequested_ = true;
        return;
    }
    isDraining_ = true;
    auto drain = drainPendingRequests();
    drain.start(executor_);  // keeps itself alive until it ends
}

base::Async<void> AppCaptureBridge::drainPendingRequests() {
    auto self = shared_from_this();
    rescanRequested_ = false;
    for (;;) {
        bool served = false;
        std::vector<fs::path> pending;
        try {
            pending = AppCaptureBridgeFiles::pendingRequestURLs(directory_);
        } catch (const std::exception&) {
            pending.clear();
        }
        if (!pending.empty() && folderIsOurs()) {
            const fs::path claimed = AppCaptureBridgeFiles::claimedURL(pending.front());
            std::error_code ec;
            fs::rename(pending.front(), claimed, ec);
            if (!ec) {
                const ClaimedRequest outcome = readClaimedRequest(claimed);
                if (outcome.request) {
                    auto fulfilling = fulfill(*outcome.request);
                    try {
                        co_await fulfilling;
                    } catch (...) {
                        // fulfill answers every outcome itself
                    }
                } else if (outcome.unreadableID) {
                    answer(*outcome.unreadableID, kInvalidRequest);
                }
                fs::remove(claimed, ec);
                served = true;
            }
        }
        if (served) continue;
        if (rescanRequested_) {
            rescanRequested_ = false;
            continue;
        }
        isDraining_ = false;
        co_return;
    }
}

base::Async<void> AppCaptureBridge::fulfill(AppCaptureRequest request) {
    auto self = shared_from_this();
    const fs::path requested(request.outputPath);
    const bool durationValid = request.duration >= kShortestDuration && request.duration <= kLongestDuration;
    if (!durationValid || !requested.is_absolute() || lowercased(requested.extension().string()) != ".wav") {
        answer(request.id, kInvalidRequest);
        co_return;
    }
    const fs::path output = requested.lexically_normal();
    struct stat st {};
    if (::lstat(output.c_str(), &st) == 0) {
        answer(request.id, kOutputExists);
        co_return;
    }
    if (audioCapture_->isCapturing()) {
        answer(request.id, kAlreadyRecording);
        co_return;
    }
    if (!isOwnedDirectory(output.parent_path(), true)) {
        answer(request.id, kCannotCreateRecording);
        co_return;
    }
    // Create the file exclusively and record through that very descriptor:
    // nothing that appears at the path meanwhile (a file, a link) is
    // replaced or written through.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        answer(request.id, errno == EEXIST ? kOutputExists : kCannotCreateRecording);
        co_return;
    }
    std::error_code ec;
    std::shared_ptr<AudioFileWriter> writer;
    try {
        writer = std::make_shared<AudioFileWriter>(output, fd);
    } catch (const std::exception&) {
        fs::remove(output, ec);
        answer(request.id, kCannotCreateRecording);
        co_return;
    }

    bool capturing = false;  // a capture this request started and has not stopped
    bool failed = false;
    std::optional<base::Task<void>> consumer;
    try {
        auto starting = audioCapture_->start(request.source, request.inputDeviceUID, false);
        CapturedSampleStream stream = co_await starting;
        capturing = true;
        consumer.emplace(base::Task<void>::detached([stream, writer] {
            while (auto chunk = stream.next()) writer->append(*chunk);
        }));
        const auto milliseconds = static_cast<std::int64_t>(std::llround(request.duration * 1000.0));
        auto sleeping = base::sleepAsync(std::chrono::milliseconds(milliseconds), clock_);
        co_await std::move(sleeping);
        auto stopping = audioCapture_->stop();
        co_await stopping;
        capturing = false;
        co_await *consumer;
    } catch (...) {
        failed = true;
    }
    if (failed) {
        // Only a capture this request started is stopped, never someone
        // else's (such as a dictation that won the race to start).
        if (capturing) {
            auto stopping = audioCapture_->stop();
            co_await stopping;
        }
        if (consumer) {
            try {
                co_await *consumer;
            } catch (...) {}
        }
        writer->finish();
        fs::remove(output, ec);
        answer(request.id, kCaptureFailed);
        co_return;
    }
    if (!writer->finish()) {
        fs::remove(output, ec);
        answer(request.id, kCaptureFailed);
        co_return;
    }
    answer(request.id, nullptr);
}

void AppCaptureBridge::answer(const base::UUID& requestID, const char* errorMessage) {
    AppCaptureResponse response;
    response.requestID = requestID;
    response.succeeded = errorMessage == nullptr;
    if (errorMessage) response.errorMessage = errorMessage;
    writeResponse(response);
}

void AppCaptureBridge::writeResponse(const AppCaptureResponse& response) {
    std::string text;
    try {
        text = base::json::encode(response);
    } catch (const std::exception&) {
        return;
    }
    const fs::path url = AppCaptureBridgeFiles::responseURL(response.requestID, directory_);
    base::fs::AtomicWriteOptions options;
    options.permissions = fs::perms::owner_read | fs::perms::owner_write;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            base::fs::writeAtomically(url, text, options);
            return;
        } catch (const std::exception&) {
            // The folder may have gone: make it again and try once more.
            try {
                AppCaptureBridgeFiles::prepareDirectory(directory_);
            } catch (const std::exception&) {}
        }
    }
}

}  // namespace vantoril::capture
