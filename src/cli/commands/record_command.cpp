// record: asks the running application to record into a WAV file through
// the capture bridge and prints what was recorded. The application records
// into a hidden file beside the output, which takes the output's name only
// once the recording is complete: an earlier file that --force replaces
// stays whole until then, and a failed, timed-out or cancelled recording
// leaves it as it was.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text/ascii.h"
#include "base/value/uuid.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "capture/bridge/app_capture_request_rules.h"
#include "cli/commands/app_capture_client.h"
#include "cli/commands/application_launcher.h"
#include "cli/commands/cli_application.h"
#include "cli/support/capture_command_parser.h"
#include "cli/support/cli_error.h"
#include "cli/support/cli_json.h"

namespace vantoril::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordUsage =
    "Usage: vantoril record OUTPUT.wav [--source system|microphone|mixed] [--duration 10] [--input-device UID]";

CLIError outputExists() { return CLIError::usage("Output already exists; pass --force to replace it"); }
CLIError outputIsFolder(const fs::path& output) {
    return CLIError::usage("Output is a folder, not a file: " + output.string());
}

// The hidden file beside the output that the application records into; it
// is removed on every way out until it has taken the output's name.
class PendingRecording {
public:
    explicit PendingRecording(const fs::path& output)
        : path_(output.parent_path() / (".vantoril-recording-" + base::UUID::random().uuidString() +
                                        capture::AppCaptureRequestRules::kOutputExtension)) {}
    ~PendingRecording() {
        if (!placed_) ::unlink(path_.c_str());
    }
    PendingRecording(const PendingRecording&) = delete;
    PendingRecording& operator=(const PendingRecording&) = delete;

    const fs::path& path() const { return path_; }

    // Gives the complete recording the output's name in one step. With
    // replace, a file or a link there is replaced itself (a link's target
    // is never touched); without, anything that appeared there meanwhile
    // is kept and the call fails.
    void place(const fs::path& output, bool replace) {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, output.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
            const int error = errno;
            if (error == EEXIST) throw outputExists();
            if (error == EISDIR) throw outputIsFolder(output);
            throw std::system_error(error, std::generic_category(),
                                    "Could not move the recording to " + output.string());
        }
        placed_ = true;
    }

private:
    fs::path path_;
    bool placed_ = false;
};

}  // namespace

void CLIApplication::record(const CommandLineInput& input) {
    if (input.positionals.size() != 1) throw CLIError::usage(kRecordUsage);
    const fs::path output = fs::absolute(input.positionals.front()).lexically_normal();
    const auto source = CaptureCommandParser::source(input.value("--source").value_or("microphone"));
    const double duration = CaptureCommandParser::duration(input.value("--duration").value_or("10"));
    std::optional<std::string> device = input.value("--input-device");
    if (device == "default") device.reset();

    // The application takes only WAV names; the hidden file it records
    // into always has one, so the output's own name is checked here.
    if (base::text::asciiLowercased(output.extension().string()) != capture::AppCaptureRequestRules::kOutputExtension)
        throw CLIError::usage("The output must be a .wav file: " + output.string());
    const bool replace = input.hasFlag("--force");
    struct stat st {};
    if (::lstat(output.c_str(), &st) == 0) {
        if (!replace) throw outputExists();
        // A folder is refused even with --force, so a mistyped path cannot
        // take a folder's contents with it.
        if (S_ISDIR(st.st_mode)) throw outputIsFolder(output);
    }

    ApplicationLauncher launcher(environment_);
    AppCaptureClient client(
        capture::AppCaptureBridgeFiles::directory(), [&launcher] { launcher.ensureRunning(); },
        [&launcher] { launcher.checkStarted(); });
    PendingRecording pending(output);
    // Said once the application has the first audio, not before: a start
    // that fails, or an application that never answers, records nothing.
    const auto announce = [&] {
        output_.notices << fmt::format("Recording {} for {:.1f} seconds...\n", capture::title(source), duration)
                        << std::flush;
    };
    const LiveCaptureSummary summary = client.record(pending.path(), source, duration, device, announce);
    pending.place(output, replace);

    if (input.hasFlag("--json")) {
        printPrettyJSON(output_.out, summary);
        return;
    }
    output_.out << fmt::format("Recorded {:.2f} s at {} Hz mono; RMS {:.4f}; peak {:.4f}\n", summary.duration,
                               summary.sampleRate, summary.rms, summary.peak);
}

}  // namespace vantoril::cli
