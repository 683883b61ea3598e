// record: asks the running application to record into a WAV file through
// the capture bridge and prints what was recorded.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "capture/bridge/app_capture_bridge_files.h"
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

// Removes what --force may replace: a file or a link (never followed). A
// folder is refused, so a mistyped path cannot take a folder's contents
// with it.
void removeExistingOutput(const fs::path& output, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) throw CLIError::usage("Output is a folder, not a file: " + output.string());
    if (::unlink(output.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "Could not remove " + output.string());
}

}  // namespace

void CLIApplication::record(const CommandLineInput& input) {
    if (input.positionals.size() != 1) throw CLIError::usage(kRecordUsage);
    const fs::path output = fs::absolute(input.positionals.front()).lexically_normal();
    const auto source = CaptureCommandParser::source(input.value("--source").value_or("microphone"));
    const double duration = CaptureCommandParser::duration(input.value("--duration").value_or("10"));
    std::optional<std::string> device = input.value("--input-device");
    if (device == "default") device.reset();

    struct stat st {};
    if (::lstat(output.c_str(), &st) == 0) {
        if (!input.hasFlag("--force")) throw CLIError::usage("Output already exists; pass --force to replace it");
        removeExistingOutput(output, st);
    }

    output_.notices << fmt::format("Recording {} for {:.1f} seconds...\n", capture::title(source), duration)
                    << std::flush;

    const ApplicationLauncher launcher(environment_);
    AppCaptureClient client(capture::AppCaptureBridgeFiles::directory(), [&launcher] { launcher.ensureRunning(); });
    const LiveCaptureSummary summary = client.record(output, source, duration, device);

    if (input.hasFlag("--json")) {
        printPrettyJSON(output_.out, summary);
        return;
    }
    output_.out << fmt::format("Recorded {:.2f} s at {} Hz mono; RMS {:.4f}; peak {:.4f}\n", summary.duration,
                               summary.sampleRate, summary.rms, summary.peak);
}

}  // namespace vantoril::cli
