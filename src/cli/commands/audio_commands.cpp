// inputs and audio-info: the capture devices, and one file's signal checked
// without transcribing it.

#include <fmt/format.h>

#include <cmath>
#include <fstream>

#include "capture/analysis/audio_signal_inspector.h"
#include "capture/devices/audio_input_device_catalog.h"
#include "cli/commands/cli_application.h"
#include "cli/commands/file_arguments.h"
#include "cli/support/cli_error.h"
#include "cli/support/cli_json.h"
#include "platform/audio/audio_file_error.h"

namespace vantoril::cli {

namespace {

// Prints the capture devices, or the measured signal of one file, to the command's output stream:
// JSON with --json, text otherwise. audioInfo works in a fixed order: it resolves the file,
// inspects it, applies the signal gate when asked and only then prints, so a rejected file gives
// an error and no report. The two constants here are the lowest levels the gate accepts.
constexpr float kMinimumRMS = 0.0005f;
constexpr float kMinimumPeak = 0.002f;

// The regular-file test is needed because a folder can also be opened as a stream on Linux. The
// error-code form turns a failed lookup into false instead of an exception.
bool isReadableFile(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec) && std::ifstream(file, std::ios::binary).good();
}

// Both limits are inclusive and all four conditions must hold: an RMS of 0.0004 fails even with a
// peak of 0.5. A NaN level fails too, since comparing it with >= gives false.
bool passesSignalGate(const capture::AudioFileSignalInspection& inspection) {
    return inspection.duration > 0 && inspection.rms >= kMinimumRMS && inspection.peak >= kMinimumPeak &&
           inspection.nonFiniteSampleCount == 0;
}

}  // namespace

void CLIApplication::listInputs(const CommandLineInput& input) {
    const auto devices = capture::AudioInputDeviceCatalog::availableDevices();
    if (input.hasFlag("--json")) {
        printPrettyJSON(output_.out, devices);
        return;
    }
    std::string text = "INPUT UID\tDEFAULT\tNAME\n";
    for (const auto& device : devices)
        text += device.uid + "\t" + (device.isDefault ? "yes" : "no") + "\t" + device.name + "\n";
    output_.out << text;
}

void CLIApplication::audioInfo(const CommandLineInput& input) {
    if (input.positionals.size() != 1)
        throw CLIError::usage("Usage: vantoril audio-info AUDIO [--require-signal] [--json]");
    const auto file = existingFile(input.positionals.front());
    capture::AudioFileSignalInspection inspection;
    try {
        inspection = capture::AudioSignalInspector::inspect(file);
    } catch (const capture::AudioSignalInspectionError&) {
        throw CLIError::usage("Audio inspection requires a decodable PCM file");
    } catch (const platform::AudioFileError& error) {
        // A file we can read that the decoders do not recognise is not audio;
        // one we cannot read at all keeps the system's reason.
        if (error.kind() == platform::AudioFileError::Kind::openFailed && isReadableFile(file))
            throw CLIError::usage("Audio inspection requires a decodable PCM file");
        throw;
    }
    // The gate comes before both output forms, so a script that reads the JSON gets none for a
    // file that failed it.
    if (input.hasFlag("--require-signal") && !passesSignalGate(inspection))
        throw CLIError::usage(
            "Audio failed the signal gate: expected finite non-silent samples above the minimum level");
    if (input.hasFlag("--json")) {
        printPrettyJSON(output_.out, inspection);
        return;
    }
    // The clipped share is held as a fraction and shown as a percentage: 0.0125 prints as 1.2500%.
    output_.out << fmt::format("{:.3f} s, {} Hz, {} channel(s), RMS {:.6f}, peak {:.6f}, clipped {:.4f}%\n",
                               inspection.duration, std::llround(inspection.sampleRate), inspection.channels,
                               inspection.rms, inspection.peak, inspection.clippedFraction * 100);
}

}  // namespace vantoril::cli
