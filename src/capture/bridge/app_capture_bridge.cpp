#include "capture/bridge/app_capture_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <system_error>

#include "base/concurrency/task.h"
#include "base/fs/files.h"
#include "capture/errors/capture_log.h"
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

// Thrown inside a recording when the tool has cancelled it.
struct CaptureCancelled : std::exception {
    const char* what() const noexcept override { return "the requester cancelled the capture"; }
};

// Thrown inside a recording that fails with an answer of its own.
struct CaptureFailedWith : std::exception {
    explicit CaptureFailedWith(const char* answer) : answer(answer) {}
    const char* what() const noexcept override { return answer; }
    const char* answer;
};

// The answer to a failed recording: none for one the tool cancelled.
const char* answerFor(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CaptureCancelled&) {
        return nullptr;
    } catch (const CaptureFailedWith& failed) {
        return failed.answer;
    } catch (...) {
        return AppCaptureBridge::kCaptureFailed;
    }
}

// What the thread that writes the recording has done so far.
struct RecordingProgress {
    std::atomic<std::int64_t> written{0};  // samples in the file
    std::atomic<bool> ended{false};        // the thread has returned
};

// Writes the stream's chunks until `wanted` samples are in the file (the
// last chunk cut there) or the stream ends, whatever the wall clock says:
// a source that starts late still gives the whole length.
void recordUpTo(const CapturedSampleStream& stream, AudioFileWriter& writer, std::int64_t wanted,
                RecordingProgress& progress) {
    struct Ended {
        RecordingProgress& progress;
        ~Ended() { progress.ended = true; }
    } ended{progress};
    std::int64_t written = 0;
    while (written < wanted) {
        const auto chunk = stream.next();
        if (!chunk) return;
        const auto take = std::min<std::int64_t>(static_cast<std::int64_t>(chunk->size()), wanted - written);
        writer.append(std::span<const float>(chunk->data(), static_cast<std::size_t>(take)));
        written += take;
        progress.written = written;
    }
}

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

// Opens the folder at the absolute path `folder` without following a link
// anywhere on the way: each folder is opened through the one above it with
// O_NOFOLLOW, and a missing one is made there with the user's rights (0777
// less the umask). Returns the descriptor, or -1 with errno set (ENOTDIR or
// ELOOP where a link or a file stands on the way).
int openOutputFolder(const fs::path& folder) {
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (const fs::path& part : folder.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        int next = -1;
        int error = 0;
        if (name == "..") {
            error = EINVAL;  // the path comes in normal form: never met
        } else {
            next = ::openat(fd, name.c_str(), kFlags);
            if (next < 0 && errno == ENOENT && (::mkdirat(fd, name.c_str(), 0777) == 0 || errno == EEXIST))
                next = ::openat(fd, name.c_str(), kFlags);
            error = errno;
        }
        ::close(fd);
        if (next < 0) {
            errno = error;
            return -1;
        }
        fd = next;
    }
    return fd;
}

// The bridge folder itself, not what a link in its place points at.
bool isOwnedDirectory(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::shared_ptr<AppCaptureBridge> AppCaptureBridge::create(base::Executor& mainExecutor,
                                                           std::shared_ptr<AudioCaptureService> audioCapture,
                                                           fs::path directory, base::Clock& clock,
                                                           std::chrono::milliseconds audioWait) {
    return std::shared_ptr<AppCaptureBridge>(
        new AppCaptureBridge(mainExecutor, std::move(audioCapture), std::move(directory), clock, audioWait));
}

AppCaptureBridge::AppCaptureBridge(base::Executor& mainExecutor, std::shared_ptr<AudioCaptureService> audioCapture,
                                   fs::path directory, base::Clock& clock, std::chrono::milliseconds audioWait)
    : executor_(mainExecutor),
      audioCapture_(std::move(audioCapture)),
      directory_(std::move(directory)),
      clock_(clock),
      audioWait_(audioWait) {}

bool AppCaptureBridge::folderIsOurs() const { return isOwnedDirectory(directory_); }

void AppCaptureBridge::start() {
    if (directoryWatcher_) return;
    try {
        AppCaptureBridgeFiles::prepareDirectory(directory_);
    } catch (const std::exception&) {
        // The checks below leave the bridge idle then.
        captureLogger().warning("Capture bridge: the request folder cannot be prepared: {}",
                                describeForLog(std::current_exception()));
    }
    if (!folderIsOurs()) {
        captureLogger().warning("Capture bridge: not watching: the request folder is not a folder of this user");
        return;
    }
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
    std::vector<fs::path> previous;
    for (;;) {
        std::vector<fs::path> pending = listPendingRequests();
        if (!pending.empty() && pending == previous) {
            // The last pass changed nothing: rather than spin on requests
            // that neither go nor get served, wait for the next change.
            captureLogger().warning(
                "Capture bridge: {} waiting requests cannot be served; waiting for the folder to "
                "change",
                pending.size());
            pending.clear();
        }
        if (pending.empty()) {
            if (rescanRequested_) {
                rescanRequested_ = false;
                continue;
            }
            isDraining_ = false;
            co_return;
        }
        rescanRequested_ = false;  // this listing already sees what the events announced
        previous = pending;
        // One pass over this listing: the newest requests beyond the cap are
        // turned away (answered without being read), then the oldest ones
        // served in order. The executor runs its other jobs after every
        // kRequestsPerBatch requests; a recording suspends the pass anyway.
        // What arrives meanwhile is seen by the next listing.
        std::vector<fs::path> beyondCap;
        if (pending.size() > kMaximumPendingRequests) {
            beyondCap.assign(pending.begin() + static_cast<std::ptrdiff_t>(kMaximumPendingRequests), pending.end());
            pending.resize(kMaximumPendingRequests);
        }
        std::size_t handled = 0;
        for (const fs::path& request : beyondCap) {
            turnAway(request, "too many requests are waiting");
            if (++handled % kRequestsPerBatch == 0) co_await base::yieldAsync();
        }
        for (const fs::path& request : pending) {
            if (!folderIsOurs()) break;
            auto serving = serve(request);
            co_await serving;
            if (++handled % kRequestsPerBatch == 0) co_await base::yieldAsync();
        }
        co_await base::yieldAsync();
    }
}

std::vector<fs::path> AppCaptureBridge::listPendingRequests() {
    std::vector<fs::path> pending;
    try {
        pending = AppCaptureBridgeFiles::pendingRequestURLs(directory_);
    } catch (const std::exception&) {
        captureLogger().warning("Capture bridge: the request folder cannot be listed: {}",
                                describeForLog(std::current_exception()));
        return {};
    }
    // Forget stuck requests that have gone; skip the others.
    std::set<fs::path> stillStuck;
    std::erase_if(pending, [&](const fs::path& p) {
        if (!stuckRequests_.contains(p)) return false;
        stillStuck.insert(p);
        return true;
    });
    stuckRequests_.swap(stillStuck);
    return pending;
}

base::Async<void> AppCaptureBridge::serve(fs::path request) {
    auto self = shared_from_this();
    const fs::path claimed = AppCaptureBridgeFiles::claimedURL(request);
    if (::rename(request.c_str(), claimed.c_str()) != 0) {
        const int error = errno;
        // Gone meanwhile: the tool took it back.
        if (error == ENOENT) co_return;
        // It cannot be claimed (a name too long for the claimed form, a
        // folder in the claimed name's place): answer and remove it rather
        // than meet it first in every later pass.
        turnAway(request, std::strerror(error));
        co_return;
    }
    const ClaimedRequest outcome = readClaimedRequest(claimed);
    if (outcome.request) {
        auto fulfilling = fulfill(*outcome.request);
        try {
            co_await fulfilling;
        } catch (...) {
            captureLogger().error("Capture bridge: request {} ended unexpectedly: {}", outcome.request->id.uuidString(),
                                  describeForLog(std::current_exception()));
        }
    } else if (outcome.unreadableID) {
        answer(*outcome.unreadableID, kInvalidRequest);
    }
    std::error_code ec;
    fs::remove(claimed, ec);
    if (outcome.request) {
        fs::remove(AppCaptureBridgeFiles::cancelURL(outcome.request->id, directory_), ec);
        fs::remove(AppCaptureBridgeFiles::startedURL(outcome.request->id, directory_), ec);
    }
}

void AppCaptureBridge::turnAway(const fs::path& request, const char* reason) {
    captureLogger().warning("Capture bridge: turning away request {}: {}", escapedForLog(request.filename().string()),
                            reason);
    // Answered only when it is the user's own regular file, as for a
    // claimed request that cannot be read.
    struct stat st {};
    const bool answerable = ::lstat(request.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    if (::unlink(request.c_str()) != 0) {
        if (errno != ENOENT) stuckRequests_.insert(request);
        return;
    }
    if (answerable)
        if (const auto id = idFromFileName(request)) answer(*id, kInvalidRequest);
}

base::Async<void> AppCaptureBridge::fulfill(AppCaptureRequest request) {
    auto self = shared_from_this();
    const std::string requestID = request.id.uuidString();
    const std::optional<fs::path> checkedOutput = AppCaptureRequestRules::outputPath(request);
    if (!AppCaptureRequestRules::hasValidDuration(request) || !checkedOutput) {
        answer(request.id, kInvalidRequest);
        co_return;
    }
    const fs::path& output = *checkedOutput;
    struct stat st {};
    if (::lstat(output.c_str(), &st) == 0) {
        answer(request.id, kOutputExists);
        co_return;
    }
    if (audioCapture_->isCapturing()) {
        answer(request.id, kAlreadyRecording);
        co_return;
    }
    // The requester is the user (the folder and the request are theirs), so
    // missing folders are made with the user's rights, wherever the user
    // may make them. No link on the way is followed: one that someone else
    // placed in a shared folder would take the recording where they chose.
    const int folder = openOutputFolder(output.parent_path());
    if (folder < 0) {
        const int error = errno;
        captureLogger().warning("Capture bridge: request {}: the output folder cannot be made or opened: {}", requestID,
                                std::strerror(error));
        answer(request.id, kCannotCreateRecording);
        co_return;
    }
    const std::string name = output.filename().string();
    // Create the file exclusively, readable by the user alone, and record
    // through that very descriptor: nothing that appears at the path
    // meanwhile (a file, a link) is replaced or written through.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        ::close(folder);
        captureLogger().warning("Capture bridge: request {}: the output file cannot be created: {}", requestID,
                                std::strerror(error));
        answer(request.id, error == EEXIST ? kOutputExists : kCannotCreateRecording);
        co_return;
    }
    // What this request made is removed through the same folder.
    const auto removeOutput = [folder, name] { ::unlinkat(folder, name.c_str(), 0); };
    struct FolderCloser {
        int fd;
        ~FolderCloser() { ::close(fd); }
    } closeFolder{folder};
    std::shared_ptr<AudioFileWriter> writer;
    try {
        writer = std::make_shared<AudioFileWriter>(output, fd);
    } catch (const std::exception&) {
        captureLogger().warning("Capture bridge: request {}: the recording cannot be started: {}", requestID,
                                describeForLog(std::current_exception()));
        removeOutput();
        answer(request.id, kCannotCreateRecording);
        co_return;
    }

    bool capturing = false;  // a capture this request started and has not stopped
    std::exception_ptr failure;
    std::optional<base::Task<void>> consumer;
    try {
        auto starting = audioCapture_->start(request.source, request.inputDeviceUID, false);
        CapturedSampleStream stream = co_await starting;
        capturing = true;
        const auto wanted = static_cast<std::int64_t>(std::llround(request.duration * AudioFileWriter::kSampleRate));
        auto progress = std::make_shared<RecordingProgress>();
        consumer.emplace(base::Task<void>::detached(
            [stream, writer, progress, wanted] { recordUpTo(stream, *writer, wanted, *progress); }));
        // The length is counted in samples from the first audio on, not on
        // the clock from the start, so a source that starts late still
        // gives the whole length. The recording is watched in short steps:
        // a cancel file from a tool that gave up stops it within one, and a
        // source silent for audioWait_ fails it.
        const fs::path cancel = AppCaptureBridgeFiles::cancelURL(request.id, directory_);
        std::int64_t seen = 0;
        auto lastAudio = clock_.now();
        while (progress->written < wanted && !progress->ended) {
            if (::lstat(cancel.c_str(), &st) == 0) throw CaptureCancelled();
            if (const std::int64_t written = progress->written; written > seen) {
                if (seen == 0) markStarted(request.id);
                seen = written;
                lastAudio = clock_.now();
            } else if (clock_.now() - lastAudio >= audioWait_) {
                throw CaptureFailedWith(seen == 0 ? kNoAudio : kAudioStopped);
            }
            auto sleeping = base::sleepAsync(kCancelCheckInterval, clock_);
            co_await std::move(sleeping);
        }
        auto stopping = audioCapture_->stop();
        co_await stopping;
        capturing = false;
        co_await *consumer;
        // The stream ended early without an error.
        if (progress->written < wanted) throw CaptureFailedWith(progress->written == 0 ? kNoAudio : kAudioStopped);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        captureLogger().warning("Capture bridge: request {} failed: {}", requestID, describeForLog(failure));
        // Only a capture this request started is stopped, never someone
        // else's (such as a dictation that won the race to start).
        if (capturing) {
            auto stopping = audioCapture_->stop();
            co_await stopping;
        }
        if (consumer) {
            std::exception_ptr consumerFailure;
            try {
                co_await *consumer;
            } catch (...) {
                consumerFailure = std::current_exception();
            }
            // The request fails either way; what the writer or the stream
            // said while it was cleaned up is kept for the log.
            if (consumerFailure && consumerFailure != failure)
                captureLogger().warning("Capture bridge: request {}: writing the recording failed too: {}", requestID,
                                        describeForLog(consumerFailure));
        }
        writer->finish();
        removeOutput();
        // A tool that cancelled has stopped waiting: an answer would only be
        // left behind in the folder.
        if (const char* message = answerFor(failure)) answer(request.id, message);
        co_return;
    }
    if (!writer->finish()) {
        captureLogger().warning("Capture bridge: request {}: the recording could not be completed", requestID);
        removeOutput();
        answer(request.id, kCaptureFailed);
        co_return;
    }
    answer(request.id, nullptr);
}

void AppCaptureBridge::markStarted(const base::UUID& requestID) {
    base::fs::AtomicWriteOptions options;
    options.permissions = fs::perms::owner_read | fs::perms::owner_write;
    options.durable = false;
    try {
        base::fs::writeAtomically(AppCaptureBridgeFiles::startedURL(requestID, directory_), std::string_view{},
                                  options);
    } catch (const std::exception&) {
        // The tool then learns of the start from the answer.
        captureLogger().warning("Capture bridge: request {}: the start cannot be marked: {}", requestID.uuidString(),
                                describeForLog(std::current_exception()));
    }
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
    // The tool reads the answer within seconds; a crash before it reaches
    // the disk loses nothing it would keep. Without an fsync per answer a
    // burst of requests is answered quickly.
    options.durable = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            base::fs::writeAtomically(url, text, options);
            return;
        } catch (const std::exception&) {
            if (attempt == 1) {
                captureLogger().warning("Capture bridge: the response to {} cannot be written: {}",
                                        response.requestID.uuidString(), describeForLog(std::current_exception()));
                return;
            }
            // The folder may have gone: make it again and try once more.
            try {
                AppCaptureBridgeFiles::prepareDirectory(directory_);
            } catch (const std::exception&) {}
        }
    }
}

}  // namespace vantoril::capture
