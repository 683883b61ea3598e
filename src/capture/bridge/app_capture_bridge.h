#pragma once
// The application's side of the command-line capture bridge. It watches the
// bridge folder, takes the waiting requests one at a time, oldest first,
// records each straight through the capture service into the requested file
// and answers every request it can attribute with a response file. It
// changes nothing else in the application: no phase, capsule, cue,
// transcription or history.
//
// A recording holds the requested length in samples, counted from the first
// audio the source delivers, so a source that starts late still gives the
// whole length. The first audio is marked with the "<UUID>.started" file (the
// tool then says that it records); a source silent for kAudioWait, before its
// first audio or between two, fails the request with its own answer.
//
// Safety rules on top of the file protocol:
// - the folder is kept at mode 0700, must belong to the user and must not be
//   a link; a claimed request is served only when it is a regular file owned
//   by the user;
// - the output must be an absolute path without control characters whose
//   normal form, the path then used, ends in ".wav"; missing folders on the
//   way are created with the user's rights; no link on the way is followed
//   (a path through one is refused) and an existing file or link is never
//   replaced (the file is created exclusively before recording, readable
//   and writable by the user alone);
// - on failure the bridge stops only a capture it started itself;
// - a "<UUID>.cancel" file from a tool that gave up stops that request's
//   recording within kCancelCheckInterval and removes its file;
// - a request that cannot be read, or that cannot be claimed, is still
//   answered ("Invalid capture request.") under the id its file name carries
//   and removed, so it never holds up the requests behind it; a response that
//   cannot be written is retried once after the folder is prepared again.
//
// A flood of requests cannot freeze or stall the bridge: each listing of the
// folder is worked through to its end, the executor runs its other jobs
// after every kRequestsPerBatch requests, and at most
// kMaximumPendingRequests wait at a time: newer ones beyond that are
// answered "Invalid capture request." and removed without being read. The
// folder is listed again after each pass, so a request that arrives after a
// flood is served.
//
// All state lives on the main executor; the drain and each capture are
// coroutines there that never block it for long.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>

#include "base/concurrency/coroutine.h"
#include "base/concurrency/executor.h"
#include "base/time/clock.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "capture/bridge/app_capture_request_rules.h"
#include "capture/bridge/directory_watcher.h"
#include "capture/service/audio_capture_service.h"

namespace vantoril::capture {

class AppCaptureBridge : public std::enable_shared_from_this<AppCaptureBridge> {
public:
    static constexpr double kShortestDuration = AppCaptureRequestRules::kShortestDuration;
    static constexpr double kLongestDuration = AppCaptureRequestRules::kLongestDuration;

    // Requests handled between two chances for the executor's other jobs.
    static constexpr std::size_t kRequestsPerBatch = 16;
    // Requests that may wait at once; newer ones are turned away.
    static constexpr std::size_t kMaximumPendingRequests = 1024;

    // The response messages.
    static constexpr const char* kInvalidRequest = "Invalid capture request.";
    static constexpr const char* kOutputExists = "The output file already exists.";
    static constexpr const char* kAlreadyRecording = "Vantoril is already recording.";
    static constexpr const char* kCannotCreateRecording = "Could not create the requested recording.";
    static constexpr const char* kCaptureFailed = "Vantoril could not complete the requested audio capture.";
    static constexpr const char* kNoAudio = "The audio source delivered no audio.";
    static constexpr const char* kAudioStopped = "The audio source stopped delivering audio.";

    // The longest a recording waits for its source's audio, before the first
    // and between two: a source silent that long fails the request
    // (kNoAudio, or kAudioStopped once some audio came).
    static constexpr std::chrono::milliseconds kAudioWait{5000};

    // How often a recording looks for the tool's cancel file. A cancelled
    // recording is stopped and its file removed, without an answer.
    static constexpr std::chrono::milliseconds kCancelCheckInterval{100};

    // directory: AppCaptureBridgeFiles::directory() in the application.
    // clock: what the waits for audio and the cancel checks are measured on.
    static std::shared_ptr<AppCaptureBridge> create(base::Executor& mainExecutor,
                                                    std::shared_ptr<AudioCaptureService> audioCapture,
                                                    std::filesystem::path directory,
                                                    base::Clock& clock = base::continuousClock(),
                                                    std::chrono::milliseconds audioWait = kAudioWait);

    // Watches the folder and serves what already waits; nothing when already
    // watching. When the folder cannot be watched the bridge stays idle.
    void start();
    // Stops watching; a capture in progress is not interrupted.
    void stop();

    bool isWatching() const noexcept { return directoryWatcher_ != nullptr; }
    bool isDraining() const noexcept { return isDraining_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }

private:
    AppCaptureBridge(base::Executor& mainExecutor, std::shared_ptr<AudioCaptureService> audioCapture,
                     std::filesystem::path directory, base::Clock& clock, std::chrono::milliseconds audioWait);

    void directoryChanged(std::uint64_t watchGeneration, unsigned events);
    bool folderIsOurs() const;
    void scheduleDrain();
    base::Async<void> drainPendingRequests();
    std::vector<std::filesystem::path> listPendingRequests();
    base::Async<void> serve(std::filesystem::path request);
    void turnAway(const std::filesystem::path& request, const char* reason);
    base::Async<void> fulfill(AppCaptureRequest request);
    void markStarted(const base::UUID& requestID);
    void answer(const base::UUID& requestID, const char* errorMessage);
    void writeResponse(const AppCaptureResponse& response);

    base::Executor& executor_;
    std::shared_ptr<AudioCaptureService> audioCapture_;
    std::filesystem::path directory_;
    base::Clock& clock_;
    std::chrono::milliseconds audioWait_;
    std::unique_ptr<DirectoryWatcher> directoryWatcher_;
    std::uint64_t watchGeneration_ = 0;  // tells events of an earlier watcher apart
    bool isDraining_ = false;
    bool rescanRequested_ = false;
    // Requests that could neither be claimed nor removed; skipped while they
    // stay, so they cannot stall the ones behind them.
    std::set<std::filesystem::path> stuckRequests_;
};

}  // namespace vantoril::capture
