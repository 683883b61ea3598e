// microphone-qa: the suite, a dry run that only prints it, the options of a
// recorded session checked before the session starts, and what it produced.

#include "base/fs/xdg.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "capture/devices/audio_input_device_catalog.h"
#include "cli/commands/app_capture_client.h"
#include "cli/commands/application_launcher.h"
#include "cli/commands/cli_application.h"
#include "cli/commands/command_options.h"
#include "cli/commands/microphone_qa_runner.h"
#include "cli/support/cli_error.h"
#include "cli/support/cli_json.h"
#include "cli/support/line_reader.h"
#include "cli/support/shared_options.h"
#include "core/benchmarking/benchmark_manifest.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::cli {

void CLIApplication::microphoneQA(const CommandLineInput& input) {
    if (!input.positionals.empty()) throw CLIError::usage("microphone-qa does not accept positional arguments");
    // Resolved ahead of the dry run, so an unknown suite name is an error there too.
    const core::HumanMicrophoneSuite suite = HumanMicrophoneQARunner::suite(input.value("--suite").value_or("release"));
    // The dry run returns before a device is asked for and before the application launcher is
    // built, so it needs neither a microphone nor a model.
    if (input.hasFlag("--dry-run")) {
        if (input.hasFlag("--json")) {
            printPrettyJSON(output_.out, suite);
            return;
        }
        output_.out << suite.name << " \u00b7 " << suite.prompts.size() << " cases\n";
        // One tab-separated row per prompt. The cast cuts the duration to whole seconds, so 7.5
        // shows as 7s.
        for (const auto& prompt : suite.prompts)
            output_.out << prompt.id << '\t' << core::toString(prompt.kind) << '\t'
                        << static_cast<long long>(prompt.duration) << "s\t" << prompt.title << '\n';
        return;
    }
    // There is no silent fallback to the system microphone: the user has to name a device or write
    // "default".
    const auto device = input.value("--input-device");
    if (!device)
        throw CLIError::usage(
            "microphone-qa requires --input-device UID or --input-device default; run 'vantoril inputs' first");

    MicrophoneQAOptions options;
    options.suite = suite;
    options.inputDeviceRaw = *device;
    // Capture-only leaves modelID empty, and the runner takes that as the signal to stop after the
    // recordings. Naming a model as well would contradict it and is refused.
    if (input.hasFlag("--capture-only")) {
        if (input.value("--model")) throw CLIError::usage("--capture-only cannot be combined with --model");
    } else {
        options.modelID =
            parseModel(input.value("--model").value_or(core::VantorilModels::parakeetTDTSpanishBatch.rawValue));
    }
    const auto replay = input.value("--replay");
    // An explicit mode wins. Otherwise the default is chosen from modelID, which is still empty in
    // a capture-only session, so this has to come after the model is settled.
    options.replayMode = replay ? parseReplayMode(*replay) : defaultReplayMode(options.modelID);
    options.outputPath = input.value("--output");
    options.runs = parseRuns(input.value("--runs").value_or("3"));
    options.executionMode = parseExecutionMode(input.value("--execution").value_or("automatic"));
    options.cloudConfiguration = openAIConfiguration(input);
    // Only records the approval; the runner compares it with the chosen model's location before it
    // creates anything.
    options.cloudApproved = input.hasFlag("--cloud");

    // The launcher, the client and the reader are locals declared ahead of the runner because the
    // callbacks below refer to them. They have to stay alive until run returns.
    ApplicationLauncher launcher(environment_);
    AppCaptureClient client(
        capture::AppCaptureBridgeFiles::directory(), [&launcher] { launcher.ensureRunning(); },
        [&launcher] { launcher.checkStarted(); });
    // Descriptor 0 is standard input, from which the runner reads the LIVE attestation and the
    // Return before a recording.
    LineReader standardInput(0);
    MicrophoneQAServices services{
        .devices = [] { return capture::AudioInputDeviceCatalog::availableDevices(); },
        .record =
            [&client](const std::filesystem::path& output, double duration, const std::string& uid) {
                return client.record(output, capture::AudioCaptureSource::microphone, duration, uid);
            },
        .input = standardInput,
        .clock = base::continuousClock(),
        .defaultOutputRoot = base::fs::dataHome(environment_) / "Vantoril" / "QA" / "HumanMicrophone",
    };
    HumanMicrophoneQARunner runner(factory_, output_, std::move(services));
    // A failed session leaves by exception, so the lines below describe only sessions that ran to
    // their end.
    const HumanMicrophoneQAOutcome outcome = runner.run(options);

    if (input.hasFlag("--json")) {
        printPrettyJSON(output_.out, outcome);
        return;
    }
    output_.out << "Session: " << outcome.sessionDirectory << '\n' << "Manifest: " << outcome.manifestPath << '\n';
    // Absent after a capture-only session, which has no benchmark results.
    if (outcome.benchmarkArtifactsPath)
        output_.out << "Benchmark artifacts: " << *outcome.benchmarkArtifactsPath << '\n';
    // Filled only for a suite that scores vocabulary: one line for each scoring mode.
    if (outcome.vocabularyAggregates)
        for (const auto& aggregate : *outcome.vocabularyAggregates) output_.out << aggregate.summaryLine() << '\n';
}

}  // namespace vantoril::cli
