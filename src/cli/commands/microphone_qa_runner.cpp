/*
 * Guides a person through recording a suite of prompts and, when a model was chosen, benchmarks
 * the clips. run settles upload consent, models, microphone and output folder first, then asks for
 * LIVE, records prompt by prompt, and writes a digest list and a manifest from which the benchmark
 * reads its cases. One session record is shared by all these stages and rewritten to session.json
 * as they advance, so a session that breaks off still shows what it had reached. For vocabulary
 * suites the scoring passes must keep their order, because the alias results are derived from
 * those of the none pass.
 */
#include "cli/commands/microphone_qa_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <system_error>

#include "base/concurrency/sleep.h"
#include "base/fs/files.h"
#include "base/text/character_set.h"
#include "base/value/date.h"
#include "capture/analysis/audio_signal_inspector.h"
#include "cli/commands/command_options.h"
#include "cli/runners/benchmark_files.h"
#include "cli/runners/benchmark_output.h"
#include "cli/runners/summary_warnings.h"
#include "cli/support/cli_error.h"
#include "cli/support/cli_json.h"
#include "cli/support/doctor_report.h"
#include "cli/support/system_facts.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::cli {

namespace fs = std::filesystem;

namespace {

// The order matters: alias reads the folder that the none pass wrote, so none has to come before
// it.
constexpr VocabularyApplyMode kVocabularyScoringModes[] = {VocabularyApplyMode::none, VocabularyApplyMode::bias,
                                                           VocabularyApplyMode::alias};
constexpr fs::perms kPrivateFolder = fs::perms::owner_all;
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

std::string nowISO8601() { return base::formatISO8601(std::chrono::system_clock::now()); }

// Local time as eight digits, an underscore and six digits. That is 15 characters plus the
// terminator, well within the buffer, and the names sort by time in a listing.
std::string localTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

// Our own evidence files: written aside and renamed into place (a link at
// the name is replaced, never followed), owner-only from the start.
void writePrivate(const fs::path& file, std::string_view text) {
    base::fs::writeAtomically(file, text, {.permissions = kPrivateFile});
}

// The value is encoded completely before the file is touched, so an encoding error leaves the
// earlier contents in place.
template <class T>
void writePrivateJSON(const fs::path& file, const T& value) {
    std::string text = base::json::encode(value, prettyJSONOptions());
    text.push_back('\n');
    writePrivate(file, text);
}

// The application writes the clip; it is narrowed to the owner here without
// following a link someone may have put at its name.
void makeOwnerOnly(const fs::path& file) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and O_NONBLOCK keeps it
    // from hanging on a pipe. From here on the work goes through the descriptor, so the file that
    // is checked is also the file that is changed.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not open " + file.string());
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const int changed = regular ? ::fchmod(fd, 0600) : -1;
    // Saved at once because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Tested before the fchmod result: for something that is not a regular file, changed is -1 as
    // well, although no fchmod was tried and errno would say nothing useful. A failed fstat also
    // ends up here.
    if (!regular) throw CLIError::usage("The recording is not a regular file: " + file.string());
    if (changed != 0) throw std::system_error(error, std::generic_category(), "Could not protect " + file.string());
}

// Creates a folder with 0700 whatever the umask; false when it exists.
bool makePrivateFolder(const fs::path& folder) {
    // mkdir checks and creates in one step, so two sessions cannot both claim the same name. The
    // umask can take bits away (0200 would turn 0700 into 0500), and the chmod puts them back.
    if (::mkdir(folder.c_str(), 0700) == 0) {
        ::chmod(folder.c_str(), 0700);
        return true;
    }
    // Anything already at the name counts as existing, a plain file included; the callers decide
    // what that means.
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "Could not create " + folder.string());
}

// Turns the model identifier into a folder name by replacing dots: "a.b-1.0" becomes "a-b-1-0".
std::string modelFolderName(const core::SpeechModelID& model) {
    std::string name = model.rawValue;
    std::replace(name.begin(), name.end(), '.', '-');
    return name;
}

}  // namespace

HumanMicrophoneQARunner::HumanMicrophoneQARunner(const EngineFactory& factory, CLIOutput output,
                                                 MicrophoneQAServices services)
    : factory_(factory), output_(output), services_(std::move(services)) {}

core::HumanMicrophoneSuite HumanMicrophoneQARunner::suite(const std::string& name) {
    if (name == "release") return core::HumanMicrophoneSuites::releaseV1();
    if (name == "vocabulary") return core::HumanMicrophoneSuites::vocabularyV1();
    throw CLIError::invalidValue("--suite", name);
}

// Settles on one concrete device. "default" is looked up once, and the session then records by
// that device's uid, so a later change of the system default does not switch microphones between
// clips. Any other text must equal a uid exactly; device names are not matched.
capture::AudioInputDevice HumanMicrophoneQARunner::resolveInputDevice(
    const std::string& raw, const std::vector<capture::AudioInputDevice>& devices) {
    if (raw == "default") {
        for (const auto& device : devices)
            if (device.isDefault) return device;
        throw CLIError::usage("No system-default microphone is available.");
    }
    for (const auto& device : devices)
        if (device.uid == raw) return device;
    throw CLIError::usage("Unknown microphone UID. Run 'vantoril inputs' and pass one exact UID.");
}

// Works out how many uploads the user would be approving. A vocabulary suite has two live passes,
// none and bias, while alias reuses the none transcripts and adds no upload. With 12 clips and 3
// runs that gives 12 x 3 x 2 = 72 uploads, against 36 for a suite with a single pass.
std::string HumanMicrophoneQARunner::cloudApprovalMessage(const core::HumanMicrophoneSuite& suite, int runs) {
    const std::size_t clips = suite.prompts.size();
    const int passes = suite.scoresVocabulary() ? 2 : 1;
    return fmt::format(
        "Cloud microphone QA sends every captured file to the provider once per run and live scoring pass ({} clips "
        "x {} runs x {} pass{} = {} uploads); pass --cloud to approve that upload.",
        clips, runs, passes, suite.scoresVocabulary() ? "es" : "", clips * static_cast<std::size_t>(runs * passes));
}

// Returns a message only for the two states in which biasing could not work. In any other state it
// returns nothing, which the preflight reads as permission to go on.
std::optional<std::string> HumanMicrophoneQARunner::vocabularyCompanionPreflightMessage(
    VocabularyCompanionState state) {
    std::string phrase;
    if (state == VocabularyCompanionState::unusable)
        phrase = "failed to load";
    else if (state == VocabularyCompanionState::notInstalled)
        phrase = "is not installed";
    else
        return std::nullopt;
    return "The Parakeet vocabulary companion " + phrase +
           ", so the bias pass would be a no-op; run 'vantoril download --model " +
           core::VantorilModels::parakeetVocabularyCompanion.rawValue +
           "' first, or pass --capture-only and score the manifest later with 'vantoril benchmark'.";
}

// Builds the benchmark's case list in suite order. Without recordings every prompt becomes a case;
// with them, a prompt that has no recording is left out, so the manifest does not point at a clip
// that was never made. The paths are relative to the session folder and have to match the names
// run gives the files.
core::BenchmarkManifest HumanMicrophoneQARunner::makeManifest(
    const core::HumanMicrophoneSuite& suite, const std::optional<std::vector<HumanMicrophoneQARecording>>& recordings) {
    core::BenchmarkManifest manifest;
    manifest.schemaVersion = 1;
    manifest.name = suite.id;
    manifest.normalization = suite.normalization;
    manifest.fixtureLockPath = "fixtures.sha256";
    manifest.evidenceClass = suite.evidenceClass;
    for (const auto& prompt : suite.prompts) {
        if (recordings && std::none_of(recordings->begin(), recordings->end(),
                                       [&](const HumanMicrophoneQARecording& r) { return r.caseID == prompt.id; }))
            continue;
        core::BenchmarkCase benchmarkCase;
        benchmarkCase.id = prompt.id;
        benchmarkCase.audioPath = "audio/" + prompt.id + ".wav";
        // A prompt without words to say has no reference file, which is expressed as an empty
        // path.
        benchmarkCase.referencePath = prompt.reference.empty() ? "" : "references/" + prompt.id + ".txt";
        benchmarkCase.languages = prompt.languages;
        benchmarkCase.kind = prompt.kind;
        benchmarkCase.notes = prompt.instruction;
        benchmarkCase.vocabulary = prompt.vocabulary;
        manifest.cases.push_back(std::move(benchmarkCase));
    }
    return manifest;
}

// One line per file: digest, two spaces, path, the layout sha256sum uses. Sorting by path makes
// the text independent of recording order and puts the audio/ entries ahead of the references/
// ones. A reference is listed only when both its path and its digest are known.
std::string HumanMicrophoneQARunner::fixtureLock(const std::vector<HumanMicrophoneQARecording>& recordings) {
    std::vector<FixtureLockEntry> entries;
    for (const auto& recording : recordings) {
        entries.push_back({recording.audioSHA256, recording.audioPath});
        if (recording.referencePath && recording.referenceSHA256)
            entries.push_back({*recording.referenceSHA256, *recording.referencePath});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FixtureLockEntry& a, const FixtureLockEntry& b) { return a.path < b.path; });
    std::string text;
    for (const auto& entry : entries) text += entry.digest + "  " + entry.path + "\n";
    return text;
}

// Without a path, a fresh folder named by time is made under the default root. With one, the
// folder must be new or empty, so earlier evidence is not mixed with or replaced by this
// session's.
fs::path HumanMicrophoneQARunner::makeOutputDirectory(const std::optional<std::string>& outputPath,
                                                      const fs::path& defaultRoot) {
    if (!outputPath) {
        base::fs::createDirectories(defaultRoot, kPrivateFolder);
        const std::string name = localTimestamp();
        // A second session within the same second gets the suffix "-2", the next one "-3". The
        // loop cannot spin on a real failure, because makePrivateFolder throws for everything
        // except an existing name.
        for (int attempt = 1;; ++attempt) {
            const fs::path folder = defaultRoot / (attempt == 1 ? name : name + "-" + std::to_string(attempt));
            if (makePrivateFolder(folder)) return folder;
        }
    }
    const fs::path folder = fs::absolute(*outputPath).lexically_normal();
    std::error_code error;
    // The error_code form reports a missing path as a status and does not throw, so that case
    // falls through to the creation below.
    const auto status = fs::status(folder, error);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) throw CLIError::usage("Microphone QA output exists and is not a directory.");
        if (!fs::is_empty(folder))
            throw CLIError::usage(
                "Microphone QA output must be a new or empty directory; existing evidence is never overwritten.");
        // An empty folder made by the user may have wider permissions, so it is narrowed before
        // any recording goes in.
        fs::permissions(folder, kPrivateFolder);
        return folder;
    }
    if (folder.has_parent_path()) base::fs::createDirectories(folder.parent_path(), kPrivateFolder);
    // False here means that something appeared at the name after the status check; it is refused
    // rather than adopted.
    if (!makePrivateFolder(folder))
        throw CLIError::usage(
            "Microphone QA output must be a new or empty directory; existing evidence is never overwritten.");
    return folder;
}

// Applies only to a vocabulary suite scored with the one model named here. A capture-only session
// has no modelID, which compares unequal to it, so it too returns without a state and without
// touching an engine.
std::optional<VocabularyCompanionState> HumanMicrophoneQARunner::preflightVocabularyCompanion(
    const MicrophoneQAOptions& options) {
    if (!options.suite.scoresVocabulary() || options.modelID != core::VantorilModels::parakeetTDTSpanishBatch)
        return std::nullopt;
    const auto& companion = core::VantorilModels::parakeetVocabularyCompanion;
    const auto engine = factory_.companionEngine(companion);
    // Preparation comes first so that the state read next reflects the outcome of trying to load
    // the companion.
    engine->prepareCompanion(companion);
    const auto state = BenchmarkRunner::vocabularyCompanionState(*engine, companion);
    if (const auto message = vocabularyCompanionPreflightMessage(state)) throw CLIError::usage(*message);
    return state;
}

// Prepares the model before anyone is asked to speak, so that a failure costs no recording.
// modelID must be set; run checks that before calling. The cloud configuration is passed on only
// for a model whose descriptor places it in the cloud, and a model without a descriptor counts as
// not cloud.
void HumanMicrophoneQARunner::preflightModel(const MicrophoneQAOptions& options) {
    const auto descriptor = core::VantorilModels::descriptor(*options.modelID);
    const bool isCloud = descriptor && descriptor->location == core::ModelLocation::cloud;
    const auto engine =
        factory_.engine(*options.modelID, isCloud ? std::optional(options.cloudConfiguration) : std::nullopt, true);
    ProgressLine* progress = &output_.progress;
    engine->prepare(*options.modelID, [progress](const core::ModelPreparationProgress& report) {
        progress->report(report, "Preparing ");
    });
    output_.progress.finishLine();
}

// Flushed every time because the person has to see the text before the program waits for input,
// counts down or records, even when the output is a pipe.
void HumanMicrophoneQARunner::print(const std::string& text) { output_.out << text << '\n' << std::flush; }

// Ends by asking for LIVE, which run reads right after this call. The extra sentence on vocabulary
// suites explains why a clip is transcribed more than once.
void HumanMicrophoneQARunner::printPrivacyNotice(const core::HumanMicrophoneSuite& suite,
                                                 const capture::AudioInputDevice& device) {
    std::string text = suite.name + "\n\nThis workflow records " + std::to_string(suite.prompts.size()) +
                       " microphone clips and keeps them local unless you explicitly benchmark a cloud model with "
                       "--cloud.";
    if (suite.scoresVocabulary())
        text +=
            " Each clip is transcribed once per run for each live scoring pass (--vocabulary-apply none and bias); the "
            "alias view is derived from the none transcripts without another inference or upload.";
    text += " Close private conversations and media before continuing.\n\nMicrophone: " + device.name +
            "\nType LIVE to attest that a person will speak the prompted phrases now and consents to this local "
            "recording:";
    print(text);
}

// index counts from 0 and is shown from 1, so index 0 of 12 prints as [1/12]. "Say exactly" is
// left out for a prompt without a reference, where the instruction stands alone.
void HumanMicrophoneQARunner::present(const core::HumanMicrophonePrompt& prompt, std::size_t index, std::size_t count) {
    print("\n[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " + prompt.title + " \u00b7 " +
          std::to_string(static_cast<long long>(prompt.duration)) + " seconds");
    print(prompt.instruction);
    if (!prompt.reference.empty()) print("Say exactly: " + prompt.reference);
}

// Prints one line per second: 3 gives "3", "2", "1" and then the start notice. Each wait is
// measured from the current time, so printing delays add up slightly instead of shortening a step.
void HumanMicrophoneQARunner::countdown(int seconds) {
    for (int remaining = seconds; remaining >= 1; --remaining) {
        print("Recording in " + std::to_string(remaining) + "\u2026");
        try {
            base::sleepUntil(services_.clock.now() + std::chrono::seconds(1), services_.clock);
        } catch (const std::exception&) {
            // The count goes on; a cancelled command stops at the capture.
        }
    }
    print("Recording now.");
}

HumanMicrophoneQAOutcome HumanMicrophoneQARunner::run(const MicrophoneQAOptions& options) {
    const auto& suite = options.suite;
    // Before anything is created: consent to upload, the model's companion,
    // the microphone, the folder.
    if (options.modelID && !options.cloudApproved) {
        // Comes ahead of the preflights, so a cloud model is not even prepared until the upload
        // has been approved.
        const auto descriptor = core::VantorilModels::descriptor(*options.modelID);
        if (descriptor && descriptor->location == core::ModelLocation::cloud)
            throw CLIError::usage(cloudApprovalMessage(suite, options.runs));
    }
    const auto companionState = preflightVocabularyCompanion(options);
    if (options.modelID) preflightModel(options);
    // The device list is fetched only after the model checks have passed, and an unknown
    // microphone still fails before a folder is made.
    const auto device = resolveInputDevice(options.inputDeviceRaw, services_.devices());
    const fs::path session = makeOutputDirectory(options.outputPath, services_.defaultOutputRoot);
    // The results can be ignored because the session folder was just created or found to be empty,
    // so neither name is expected to exist.
    makePrivateFolder(session / "audio");
    makePrivateFolder(session / "references");

    printPrivacyNotice(suite, device);
    // End of input counts as a refusal. Surrounding blanks are trimmed but case matters: " LIVE "
    // is accepted, "live" is not. A refusal leaves the new folders behind without a session.json.
    const auto attestation = services_.input.readLine();
    if (!attestation || base::text::trimmed(*attestation) != "LIVE")
        throw CLIError::usage("Microphone QA cancelled before recording; LIVE was not entered.");

    HumanMicrophoneQASession record;
    record.schemaVersion = 1;
    record.suiteID = suite.id;
    record.createdAt = nowISO8601();
    record.status = "capturing";
    record.hardware = SystemFacts::hardware();
    record.operatingSystem = SystemFacts::operatingSystem();
    record.ossavinRevision = kOssavinRevision;
    std::error_code linkError;
    // On Linux this link names the running program. Its digest ties the evidence to the exact
    // build, and "unavailable" is recorded when the link or the file cannot be read.
    const fs::path executable = fs::read_symlink("/proc/self/exe", linkError);
    record.executableSHA256 = linkError ? "unavailable" : fileDigestText(executable).value_or("unavailable");
    record.liveHumanAttested = true;
    record.inputDevice = {device.uid, device.name, device.isDefault};
    if (options.modelID) record.requestedModelID = options.modelID->rawValue;
    record.benchmarkRuns = options.runs;
    record.benchmarkExecution = std::string(rawValue(options.executionMode));
    record.streamingReplay = std::string(rawValue(options.replayMode));
    record.cloudUploadApproved = options.cloudApproved;
    if (companionState) record.vocabularyCompanionState = std::string(rawValue(*companionState));
    const fs::path sessionFile = session / "session.json";
    // Written before the first clip, so a process that is killed early leaves a record with the
    // status "capturing".
    writePrivateJSON(sessionFile, record);

    // Puts the final failure into the session file on the way out. It does not throw for a failed
    // write, so the callers can rethrow the original exception right after it.
    const auto endWith = [&](const std::string& status, const std::string& failure) {
        record.status = status;
        record.completedAt = nowISO8601();
        record.failure = failure;
        try {
            writePrivateJSON(sessionFile, record);
        } catch (const std::exception&) {
            // The error that led here is the one reported.
        }
    };

    const std::size_t count = suite.prompts.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& prompt = suite.prompts[i];
        present(prompt, i, count);
        // A prompt in the same group as the one before it follows on without a Return and with a
        // one-second countdown. For groups A, A, B and none, the first, third and fourth prompts
        // wait for Return and the second does not. The first prompt of a suite always waits.
        const bool continuesGroup = i > 0 && prompt.sequenceGroup && suite.prompts[i - 1].sequenceGroup &&
                                    *prompt.sequenceGroup == *suite.prompts[i - 1].sequenceGroup;
        if (continuesGroup) {
            countdown(1);
        } else {
            print("Press Return when ready. The countdown begins immediately.");
            if (!services_.input.readLine()) throw CLIError::usage("Microphone QA cancelled before " + prompt.id + ".");
            countdown(3);
        }
        try {
            const fs::path audio = session / "audio" / (prompt.id + ".wav");
            // The steps below depend on this order: the clip must exist before it is narrowed to
            // the owner, and it is inspected and accepted before its digest goes into the record.
            const LiveCaptureSummary capture = services_.record(audio, prompt.duration, device.uid);
            makeOwnerOnly(audio);
            capture::AudioFileSignalInspection signal;
            try {
                signal = capture::AudioSignalInspector::inspect(audio);
            } catch (const capture::AudioSignalInspectionError&) {
                throw CLIError::usage("Audio inspection requires a decodable PCM file");
            }
            // Clips that are not meant to contain speech skip the level check, since silence is a
            // valid result for them.
            if (prompt.expectsSpeech) {
                // All four conditions must hold. An rms of 0.0004 is rejected even with a peak of
                // 0.01, and a single non-finite sample is enough to reject an otherwise loud clip.
                const bool usable = signal.duration > 0 && signal.rms >= 0.0005f && signal.peak >= 0.002f &&
                                    signal.nonFiniteSampleCount == 0;
                if (!usable)
                    throw CLIError::usage(prompt.id +
                                          " did not contain usable speech signal; keep the partial session and "
                                          "rerun with a working microphone.");
            }
            HumanMicrophoneQARecording recording;
            recording.caseID = prompt.id;
            recording.audioPath = "audio/" + prompt.id + ".wav";
            if (!prompt.reference.empty()) {
                recording.referencePath = "references/" + prompt.id + ".txt";
                const fs::path reference = session / *recording.referencePath;
                // The digest is taken from the file after it is written, so it covers the newline
                // added here as well.
                writePrivate(reference, prompt.reference + "\n");
                recording.referenceSHA256 = fileDigestText(reference);
            }
            recording.audioSHA256 = fileDigestText(audio).value_or("unavailable");
            recording.capture = capture;
            recording.signal = signal;
            record.recordings.push_back(recording);
            // Saved after every clip, so a failure on the fifth prompt still leaves four complete
            // entries on disk.
            writePrivateJSON(sessionFile, record);
            print(fmt::format("Captured {} s; RMS {}; peak {}\n", fixedDecimal(signal.duration, 2),
                              fixedDecimal(signal.rms, 5), fixedDecimal(signal.peak, 5)));
        } catch (const std::exception&) {
            // Names the prompt that broke off; the recordings accepted before it stay in the
            // record. The bare throw passes on the original exception with its type and message,
            // while the session file gets only a general sentence.
            record.failureCaseID = prompt.id;
            endWith("failed", "Capture failed before the suite completed.");
            throw;
        }
    }

    const fs::path manifestFile = session / "manifest.json";
    // The file name has to match the fixtureLockPath set in makeManifest. The digest list is
    // written first, so the manifest never refers to one that is not there yet.
    writePrivate(session / "fixtures.sha256", fixtureLock(record.recordings));
    writePrivateJSON(manifestFile, makeManifest(suite, record.recordings));
    // "captured" is the final status of a capture-only session; "benchmarking" stays in the file
    // until the scoring below succeeds or fails.
    record.status = options.modelID ? "benchmarking" : "captured";
    record.completedAt = nowISO8601();
    writePrivateJSON(sessionFile, record);

    HumanMicrophoneQAOutcome outcome;
    outcome.sessionDirectory = session.string();
    outcome.manifestPath = manifestFile.string();
    if (!options.modelID) return outcome;

    // The session record keeps this relative form, so it still holds after the folder is moved.
    // The outcome returned to the caller gets the path under the session folder instead.
    const std::string relativeArtifacts = "results/" + modelFolderName(*options.modelID);
    const fs::path artifacts = session / relativeArtifacts;
    BenchmarkRunner runner(factory_, output_);
    // Shared by the passes below; only the output path and the vocabulary mode are changed from
    // one to the next, so the scores differ by mode alone.
    BenchmarkRunOptions pass;
    pass.manifest = manifestFile;
    pass.modelID = *options.modelID;
    pass.runs = options.runs;
    pass.replayMode = options.replayMode;
    pass.executionMode = options.executionMode;
    pass.cloudConfiguration = options.cloudConfiguration;
    pass.driftFallback = DriftFallbackOption::off;
    try {
        // Other suites need a single pass, and its results go straight into the model's folder
        // with no subfolder per mode.
        if (!suite.scoresVocabulary()) {
            pass.outputPath = artifacts.string();
            pass.vocabularyApply = VocabularyApplyMode::bias;
            const fs::path written = runner.run(pass);
            record.status = "complete";
            record.benchmarkArtifactsPath = relativeArtifacts;
            record.completedAt = nowISO8601();
            writePrivateJSON(sessionFile, record);
            outcome.benchmarkArtifactsPath = written.string();
            return outcome;
        }
        std::vector<HumanMicrophoneQAAggregate> aggregates;
        for (const auto mode : kVocabularyScoringModes) {
            const std::string modeName(rawValue(mode));
            fs::path written;
            // No inference happens here: the summary is computed from the none pass's folder,
            // together with the number of false alias hits the suite expects.
            if (mode == VocabularyApplyMode::alias) {
                written = deriveAliasSummary(artifacts / "none", manifestFile, (artifacts / "alias").string(),
                                             core::HumanMicrophoneSuites::expectedAliasFalseFires(suite),
                                             std::chrono::system_clock::now(), fs::current_path());
            } else {
                pass.outputPath = (artifacts / modeName).string();
                pass.vocabularyApply = mode;
                written = runner.run(pass);
            }
            const auto summary = readSummary(written / "summary.json");
            aggregates.emplace_back(mode, relativeArtifacts + "/" + modeName, summary);
            // A state reported by a pass replaces the one from the preflight, so the record shows
            // what the scoring itself saw. A pass that reports none leaves the earlier value.
            if (aggregates.back().vocabularyCompanionState)
                record.vocabularyCompanionState = aggregates.back().vocabularyCompanionState;
            // The list so far is saved after each mode, so the none scores survive when the bias
            // pass fails.
            record.vocabularyAggregates = aggregates;
            writePrivateJSON(sessionFile, record);
        }
        record.status = "complete";
        record.benchmarkArtifactsPath = relativeArtifacts;
        record.completedAt = nowISO8601();
        writePrivateJSON(sessionFile, record);
        outcome.benchmarkArtifactsPath = artifacts.string();
        outcome.vocabularyAggregates = aggregates;
        return outcome;
    } catch (const std::exception&) {
        // The clips and the manifest stay usable, so the status differs from a failed capture, and
        // completedAt moves to the time of this failure.
        endWith("benchmark-failed", "Capture completed, but the requested benchmark failed.");
        throw;
    }
}

}  // namespace vantoril::cli
