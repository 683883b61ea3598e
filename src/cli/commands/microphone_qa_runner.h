#pragma once
// An attended microphone QA session: a person attests with "LIVE" and reads
// the prompts of a built-in suite into one microphone; each clip is recorded
// through the running application, checked for usable signal, hashed and
// kept in a new session folder with a manifest and a fixture lock; with a
// model the captured set is then scored by the benchmark run driver (three
// views for the vocabulary suite, the alias view derived without another
// transcription). "session.json" is rewritten at every stage, so a session
// that stops half way keeps its clips and, where possible, the reason.
//
// Everything that could waste the person's time is checked before anything
// is recorded: the cloud consent, the vocabulary companion, the model itself
// (prepared, so the scoring after the last prompt will run),
// the microphone and the output folder. Session folders are 0700 and the
// files in them 0600: they hold a person's voice.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "capture/devices/audio_input_device.h"
#include "cli/commands/benchmark_runner.h"
#include "cli/commands/cli_application.h"
#include "cli/runners/live_capture_summary.h"
#include "cli/runners/microphone_qa_records.h"
#include "cli/support/engine_factory.h"
#include "cli/support/line_reader.h"
#include "core/benchmarking/benchmark_manifest.h"
#include "core/benchmarking/human_microphone_suite.h"

namespace vantoril::cli {

struct MicrophoneQAOptions {
    core::HumanMicrophoneSuite suite;
    std::optional<std::string> outputPath;
    // A device UID, or "default".
    std::string inputDeviceRaw;
    // None: capture only.
    std::optional<core::SpeechModelID> modelID;
    int runs = 3;
    StreamingReplayMode replayMode = StreamingReplayMode::accelerated;
    BenchmarkExecutionMode executionMode = BenchmarkExecutionMode::automatic;
    cloud::OpenAIConfiguration cloudConfiguration = cloud::OpenAIConfiguration::standard();
    bool cloudApproved = false;
};

// What the session uses of the world around it.
struct MicrophoneQAServices {
    std::function<std::vector<capture::AudioInputDevice>()> devices;
    // Records `duration` seconds from the device into `output` (which must
    // not exist yet) as mono 16 kHz float WAV; the capture's own errors.
    std::function<LiveCaptureSummary(const std::filesystem::path& output, double duration,
                                     const std::string& deviceUID)>
        record;
    LineReader& input;
    // Paces the countdown.
    base::Clock& clock;
    // Where sessions go without an output path: a timestamped folder inside.
    std::filesystem::path defaultOutputRoot;
};

class HumanMicrophoneQARunner {
public:
    // Prompts and results go to output.out.
    HumanMicrophoneQARunner(const EngineFactory& factory, CLIOutput output, MicrophoneQAServices services);

    HumanMicrophoneQAOutcome run(const MicrophoneQAOptions& options);

    // "release" or "vocabulary", exactly; CLIError::invalidValue("--suite").
    static core::HumanMicrophoneSuite suite(const std::string& name);
    static capture::AudioInputDevice resolveInputDevice(const std::string& raw,
                                                        const std::vector<capture::AudioInputDevice>& devices);
    static std::string cloudApprovalMessage(const core::HumanMicrophoneSuite& suite, int runs);
    static std::optional<std::string> vocabularyCompanionPreflightMessage(VocabularyCompanionState state);
    // Cases of the prompts, of only the recorded ones when recordings are given.
    static core::BenchmarkManifest makeManifest(
        const core::HumanMicrophoneSuite& suite,
        const std::optional<std::vector<HumanMicrophoneQARecording>>& recordings);
    static std::string fixtureLock(const std::vector<HumanMicrophoneQARecording>& recordings);
    // With a path: a new folder, or an existing empty one; anything else is
    // refused. Without: a new timestamped folder below the root ("-2", "-3"
    // when that second's name is taken). The folder ends up 0700.
    static std::filesystem::path makeOutputDirectory(const std::optional<std::string>& outputPath,
                                                     const std::filesystem::path& defaultRoot);

private:
    std::optional<VocabularyCompanionState> preflightVocabularyCompanion(const MicrophoneQAOptions& options);
    // Makes and prepares the model's engine (installing it when needed), so
    // a model that cannot run is found before anyone speaks.
    void preflightModel(const MicrophoneQAOptions& options);
    void printPrivacyNotice(const core::HumanMicrophoneSuite& suite, const capture::AudioInputDevice& device);
    void present(const core::HumanMicrophonePrompt& prompt, std::size_t index, std::size_t count);
    void countdown(int seconds);
    void print(const std::string& text);

    const EngineFactory& factory_;
    CLIOutput output_;
    MicrophoneQAServices services_;
};

}  // namespace vantoril::cli
