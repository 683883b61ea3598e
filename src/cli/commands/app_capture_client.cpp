/*
 * Carries one recording request through a folder shared with the application. record writes the
 * request, makes sure the application runs, then polls for a started marker and for a response
 * bearing the same request ID. A guard object ties the removal of the files to leaving the call,
 * and its two flags decide whether a cancel file is due. After a success answer the recording
 * itself is inspected, and the summary comes from that inspection, not from the answer.
 */
#include "cli/commands/app_capture_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/concurrency/cancellation.h"
#include "base/concurrency/sleep.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/value/uuid.h"
#include "capture/analysis/audio_signal_inspector.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "cli/support/cli_error.h"

namespace vantoril::cli {

namespace fs = std::filesystem;
using capture::AppCaptureBridgeFiles::cancelURL;
using capture::AppCaptureBridgeFiles::requestURL;
using capture::AppCaptureBridgeFiles::responseURL;
using capture::AppCaptureBridgeFiles::startedURL;

namespace {

// The answer file's text: a regular file, not followed through a link, of at
// most kMaximumAnswerSize bytes; nothing while it is absent or unfit.
std::optional<std::string> readAnswer(const fs::path& file) {
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test then
    // refuses. Testing the open descriptor, not the path, means the file examined is the one that
    // is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= AppCaptureClient::kMaximumAnswerSize) {
        // One byte more than the limit of 65536, so that a file which grew after fstat shows
        // itself: a read total of 65537 is refused, while exactly 65536 is accepted.
        std::string buffer(AppCaptureClient::kMaximumAnswerSize + 1, '\0');
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
            // A read interrupted by a signal is repeated; it is neither the end of the file nor a
            // failure.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done <= AppCaptureClient::kMaximumAnswerSize) text = buffer.substr(0, done);
    }
    ::close(fd);
    return text;
}

std::optional<capture::AppCaptureResponse> readResponse(const fs::path& file, const base::UUID& id) {
    const auto text = readAnswer(file);
    if (!text) return std::nullopt;
    try {
        auto response = base::json::decode<capture::AppCaptureResponse>(*text);
        // An answer with another ID counts as no answer, and polling goes on.
        if (response.requestID == id) return response;
    } catch (const std::exception&) {
        // Half written or not an answer: read again at the next poll.
    }
    return std::nullopt;
}

bool isPresent(const fs::path& file) {
    struct stat st {};
    // lstat looks at the entry itself, so a link with a missing target counts as present. Any
    // error, not just a missing file, counts as absent.
    return ::lstat(file.c_str(), &st) == 0;
}

// Removes the request and its answer on every way out. When the call ends
// without an answer, a request the application has already claimed (the
// request file is gone) is cancelled through a cancel file.
class RequestFiles {
public:
    RequestFiles(fs::path folder, const base::UUID& id)
        : request_(requestURL(id, folder)), response_(responseURL(id, folder)), cancel_(cancelURL(id, folder)) {}
    // The destructor deletes files, so a copy going out of scope would remove them while the
    // original still waits.
    RequestFiles(const RequestFiles&) = delete;
    RequestFiles& operator=(const RequestFiles&) = delete;
    ~RequestFiles() {
        // The removal is also the test: success means the request was still unclaimed and is now
        // withdrawn, and ENOENT means it was taken. ENOENT also results when it was never written,
        // which is why written_ is checked below.
        const bool claimed = ::unlink(request_.c_str()) != 0 && errno == ENOENT;
        // A response that is present but unread shows that the application has already answered,
        // so there is nothing left to cancel.
        if (written_ && !answered_ && claimed && !isPresent(response_)) {
            try {
                base::fs::AtomicWriteOptions options;
                options.permissions = fs::perms::owner_read | fs::perms::owner_write;
                options.durable = false;
                // The file is empty; its existence under the name for this request is the whole
                // message.
                base::fs::writeAtomically(cancel_, std::string_view{}, options);
            } catch (const std::exception&) {
                // Nothing more can be done; the application's own length
                // still ends the recording.
            }
        }
        ::unlink(response_.c_str());
    }

    const fs::path& request() const { return request_; }
    const fs::path& response() const { return response_; }
    void markWritten() { written_ = true; }
    void markAnswered() { answered_ = true; }

private:
    fs::path request_, response_, cancel_;
    bool written_ = false;
    bool answered_ = false;
};

}  // namespace

AppCaptureClient::AppCaptureClient(fs::path folder, std::function<void()> ensureApplicationRuns,
                                   std::function<void()> checkApplication, base::Clock& clock)
    : folder_(std::move(folder)),
      ensureApplicationRuns_(std::move(ensureApplicationRuns)),
      checkApplication_(std::move(checkApplication)),
      clock_(clock) {}

LiveCaptureSummary AppCaptureClient::record(const fs::path& output, capture::AudioCaptureSource source, double duration,
                                            const std::optional<std::string>& inputDeviceUID,
                                            const std::function<void()>& onStarted) {
    capture::AppCaptureBridgeFiles::prepareDirectory(folder_);
    const capture::AppCaptureRequest request{base::UUID::random(), output.string(), source, duration, inputDeviceUID};
    // Created before the write, so the cleanup also covers a write that throws. markWritten
    // follows only on success, so a failed write leaves no cancel file.
    RequestFiles files(folder_, request.id);

    base::fs::AtomicWriteOptions options;
    options.permissions = fs::perms::owner_read | fs::perms::owner_write;
    base::fs::writeAtomically(files.request(), base::json::encode(request), options);
    files.markWritten();

    ensureApplicationRuns_();

    // Taken after ensureApplicationRuns_ returns, so the time spent in that call is not charged to
    // the recording. A duration of 10 s gives a limit of 25 s from here.
    const auto deadline = clock_.now() + std::chrono::duration_cast<base::Clock::Duration>(
                                             std::chrono::duration<double>(duration) + kStartSlack);
    const fs::path started = startedURL(request.id, folder_);
    bool announced = false;
    const auto announce = [&] {
        if (announced) return;
        announced = true;
        if (onStarted) onStarted();
    };
    while (true) {
        if (clock_.now() >= deadline)
            throw CLIError::usage("Timed out waiting for the Vantoril app to complete the recording.");
        base::checkCancellation();
        if (checkApplication_) checkApplication_();
        if (!announced && isPresent(started)) announce();
        if (const auto response = readResponse(files.response(), request.id)) {
            // Marked before the outcome is looked at: a failure answer also ends the request, and
            // the throw below must not leave a cancel file behind.
            files.markAnswered();
            if (!response->succeeded)
                throw CLIError::usage(response->errorMessage.value_or("Vantoril could not complete the capture."));
            // A short recording can start and finish between two polls, or its marker can be
            // missed; announcing here still calls onStarted, and the flag prevents a second call.
            announce();
            if (!isPresent(output)) throw CLIError::usage("Vantoril completed without producing a recording.");
            return summarizeRecording(output, source);
        }
        base::sleepFor(kPollInterval, clock_);
    }
}

LiveCaptureSummary summarizeRecording(const fs::path& file, capture::AudioCaptureSource source) {
    capture::AudioFileSignalInspection inspection;
    try {
        inspection = capture::AudioSignalInspector::inspect(file);
    } catch (const capture::AudioSignalInspectionError&) {
        throw CLIError::usage("Audio inspection requires a decodable PCM file");
    }
    // The values are given by position, so their order must match the fields of
    // LiveCaptureSummary. The rate is rounded to the nearest whole number: 47999.6 becomes 48000,
    // where a plain cast would give 47999.
    return {capture::toString(source),
            inspection.duration,
            inspection.frameCount,
            static_cast<std::int64_t>(std::llround(inspection.sampleRate)),
            static_cast<std::int64_t>(inspection.channels),
            inspection.rms,
            inspection.peak};
}

}  // namespace vantoril::cli
