#pragma once
// The tool's side of the capture bridge: asks the running application to
// record into a WAV file and waits for its answer.
//
// The request is written into the bridge folder; the application is started
// when it is not running; the answer is polled every 100 ms until the
// recording's length plus 15 s have passed on a monotonic clock. A failure
// answer ends the wait at once. Whatever way the call ends, the request and
// answer files are removed; when it ends without an answer (timeout,
// cancellation) after the application has claimed the request, a cancel
// file tells the application to stop that recording, so none goes on
// unseen.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/time/clock.h"
#include "capture/devices/audio_capture_source.h"
#include "cli/runners/live_capture_summary.h"

namespace vantoril::cli {

class AppCaptureClient {
public:
    static constexpr std::chrono::milliseconds kPollInterval{100};
    static constexpr std::chrono::seconds kStartSlack{15};
    // An answer is a few hundred bytes; anything larger is not one.
    static constexpr std::size_t kMaximumAnswerSize = 64 * 1024;

    // folder: the bridge folder. ensureApplicationRuns: starts the application
    // when needed (ApplicationLauncher::ensureRunning in the tool).
    // checkApplication: called at every poll, throws when the application
    // it started has already failed (ApplicationLauncher::checkStarted).
    // clock: what the deadline and the polling sleeps are measured on.
    AppCaptureClient(std::filesystem::path folder, std::function<void()> ensureApplicationRuns,
                     std::function<void()> checkApplication = {}, base::Clock& clock = base::continuousClock());

    // onStarted is called once, when the application marks the recording's
    // first audio or, at the latest, with its success answer.
    // Throws CLIError::usage with the application's message or the client's
    // own (timeout, no recording, undecodable recording), the file system's
    // error when the request cannot be written, and CancellationError when
    // the current task is cancelled.
    LiveCaptureSummary record(const std::filesystem::path& output, capture::AudioCaptureSource source, double duration,
                              const std::optional<std::string>& inputDeviceUID,
                              const std::function<void()>& onStarted = {});

private:
    std::filesystem::path folder_;
    std::function<void()> ensureApplicationRuns_;
    std::function<void()> checkApplication_;
    base::Clock& clock_;
};

// The summary of a finished recording, from the capture module's inspector.
// Throws CLIError::usage("Audio inspection requires a decodable PCM file")
// when the file is not decodable PCM audio.
LiveCaptureSummary summarizeRecording(const std::filesystem::path& file, capture::AudioCaptureSource source);

}  // namespace vantoril::cli
