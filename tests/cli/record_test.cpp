// record end to end: the real tool as a process asks a stand-in application
// (the real capture bridge and capture service in a process of their own,
// started by the tool) to record from a pipe-fed microphone on a private
// PulseAudio server. Also the checks the tool makes before it writes any
// request, which need no application.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json/json.h"
#include "capture/analysis/audio_signal_inspector.h"
#include "cli/cli_test_fixture.h"
#include "cli/runners/benchmark_files.h"
#include "cli/runners/live_capture_summary.h"
#include "cli/runners/microphone_qa_records.h"
#include "platform/desktop/single_instance.h"
#include "support/pulse/pulse_daemon.h"

extern char** environ;

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordCommandLineTest : public testing::CliTest {
protected:
    static std::string readFile(const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path bridgeFolder() const { return dir / "data" / "Vantoril" / "CLIRequests"; }
    // The session's runtime folder, where the application's one-instance
    // lock lives: one of the test's own.
    fs::path runtimeFolder() const {
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        return dir / "run";
    }
    // An application that is not installed.
    std::map<std::string, std::string> noApplication() const {
        return {{"VANTORIL_APP", (dir / "missing" / "vantoril").string()},
                {"XDG_RUNTIME_DIR", runtimeFolder().string()}};
    }
    // What the tool says with noApplication().
    std::string noApplicationError() const {
        return "error: Install and launch vantoril before using the record command. Looked for it at " +
               (dir / "missing" / "vantoril").string() +
               " (VANTORIL_APP); VANTORIL_APP names the application's executable.\n";
    }
};

TEST_F(RecordCommandLineTest, BadArgumentsFailBeforeAnyRequest) {
    const std::string usage =
        "error: Usage: vantoril record OUTPUT.wav [--source system|microphone|mixed] [--duration 10] "
        "[--input-device UID]\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"record"}, usage},
        {{"record", "a.wav", "b.wav"}, usage},
        {{"record", "a.wav", "--source", "Speakers"}, "error: Invalid value for --source: Speakers\n"},
        {{"record", "a.wav", "--duration", "5s"}, "error: Invalid value for --duration: 5s\n"},
        {{"record", "a.wav", "--duration", "0.09"}, "error: Invalid value for --duration: 0.09\n"},
    };
    for (const auto& [arguments, message] : cases) {
        const auto result = run(arguments, noApplication());
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, message);
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(fs::exists(bridgeFolder()));
}

// An application that ends at once (it cannot open its display, a library
// is missing) never answers: the tool says so instead of waiting out the
// recording's deadline. One that fails with a signal is told apart.
TEST_F(RecordCommandLineTest, AnApplicationThatCannotStartIsReportedAtOnce) {
    const struct {
        const char* name;
        const char* script;
        const char* message;
    } cases[] = {
        {"exit status", "#!/bin/sh\nexit 3\n",
         "error: The Vantoril app could not be started (it exited with status 3).\n"},
        {"signal", "#!/bin/sh\nkill -KILL $$\n",
         "error: The Vantoril app could not be started (it ended on signal 9).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto application = writeText(std::string("vantoril-broken-") + std::to_string(::getpid()), c.script);
        fs::permissions(application, fs::perms::owner_all);
        const auto result =
            run({"record", (dir / "take.wav").string(), "--duration", "30"},
                {{"VANTORIL_APP", application.string()}, {"XDG_RUNTIME_DIR", runtimeFolder().string()}});
        EXPECT_EQ(result.status, 2);
        // Nothing was recorded, so the tool never said it records.
        EXPECT_EQ(result.err, c.message);
        EXPECT_FALSE(fs::exists(dir / "take.wav"));
    }
}

TEST_F(RecordCommandLineTest, AnExistingOutputNeedsForceAndForceNeverRemovesAFolder) {
    const auto file = writeText("take.wav", "keep");
    auto result = run({"record", file.string()}, noApplication());
    EXPECT_EQ(result.err, "error: Output already exists; pass --force to replace it\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_FALSE(fs::exists(bridgeFolder()));

    fs::create_directories(dir / "folder.wav" / "inner");
    writeText("folder.wav/inner/precious.txt", "keep");
    result = run({"record", (dir / "folder.wav").string(), "--force"}, noApplication());
    EXPECT_EQ(result.err, "error: Output is a folder, not a file: " + (dir / "folder.wav").string() + "\n");
    EXPECT_TRUE(fs::exists(dir / "folder.wav" / "inner" / "precious.txt"));

    // A link or a file goes on to the application, which is missing here:
    // the recording fails, and what --force would have replaced is still
    // there as it was, with no hidden recording beside it.
    fs::create_symlink(file, dir / "link.wav");
    for (const fs::path& output : {dir / "link.wav", file}) {
        result = run({"record", output.string(), "--force"}, noApplication());
        EXPECT_EQ(result.err, noApplicationError());
        EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
        EXPECT_EQ(readFile(file), "keep");
    }
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vantoril-recording-")) << entry.path();
    // The request written for them is gone again.
    EXPECT_TRUE(fs::is_empty(bridgeFolder()));

    // Only WAV names are recorded.
    result = run({"record", (dir / "take.mp3").string()}, noApplication());
    EXPECT_EQ(result.err, "error: The output must be a .wav file: " + (dir / "take.mp3").string() + "\n");
}

// Only the one-instance lock of this session's application counts as a
// running application: neither a process of the same name (another
// session's, a copy) nor the lock of a QA-isolated instance, neither of
// which serves the bridge folder. With none, a missing application is
// reported at once, not after the recording's deadline.
TEST_F(RecordCommandLineTest, OnlyTheSessionsInstanceLockCountsAsARunningApplication) {
    // A process whose executable bears the application's name.
    fs::create_directories(dir / "elsewhere");
    const fs::path namesake = dir / "elsewhere" / "vantoril";
    fs::copy_file("/bin/sleep", namesake);
    pid_t sleeper = -1;
    char* arguments[] = {const_cast<char*>(namesake.c_str()), const_cast<char*>("600"), nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, namesake.c_str(), nullptr, nullptr, arguments, environ), 0);
    // A QA-isolated instance of this session.
    const auto isolated =
        platform::desktop::SingleInstance::claim(runtimeFolder(), "vantoril-app.vantoril.qa.other", "activate");
    ASSERT_TRUE(isolated.primary);

    const auto result = run({"record", (dir / "take.wav").string(), "--duration", "0.1"}, noApplication());
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, noApplicationError());
}

// Run from a build tree, with VANTORIL_APP unset, the tool finds the
// application the same build made (src/main beside its own src/cli); with
// none there it names every place it looked and the variable.
TEST_F(RecordCommandLineTest, FromABuildTreeTheToolFindsTheApplicationOfTheSameBuild) {
    const fs::path tree = dir / "build" / "src";
    fs::create_directories(tree / "cli");
    const fs::path tool = tree / "cli" / "vantoril-cli";
    std::error_code linked;
    fs::create_hard_link(VANTORIL_CLI_PATH, tool, linked);
    if (linked) fs::copy_file(VANTORIL_CLI_PATH, tool);
    fs::create_directories(dir / "nothing-on-path");
    const auto environment = [&] {
        auto variables = this->environment();
        variables["PATH"] = (dir / "nothing-on-path").string();
        variables["XDG_RUNTIME_DIR"] = runtimeFolder().string();
        return variables;
    };

    auto result = testing::runCli({"record", (dir / "take.wav").string(), "--duration", "30"},
                                  {.environment = environment(), .executable = tool});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "error: Install and launch vantoril before using the record command. Looked for it at " +
                              (tree / "cli" / "vantoril").string() + ", " + (tree / "main" / "vantoril").string() +
                              " and vantoril on PATH; VANTORIL_APP names the application's executable.\n");

    // The build's application, here one that ends at once, is started.
    fs::create_directories(tree / "main");
    const fs::path application = tree / "main" / "vantoril";
    std::ofstream(application) << "#!/bin/sh\nexit 3\n";
    fs::permissions(application, fs::perms::owner_all);
    result = testing::runCli({"record", (dir / "take.wav").string(), "--duration", "30"},
                             {.environment = environment(), .executable = tool});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "error: The Vantoril app could not be started (it exited with status 3).\n");
}

class RecordEndToEndTest : public RecordCommandLineTest {
protected:
    test_support::PulseDaemon daemon;
    fs::path pidsFile = dir / "host.pids";

    // The stand-in holds its one-instance lock in the daemon's runtime
    // folder, which is this test's own: tests that run side by side never
    // take each other's application for their own.
    RecordEndToEndTest() {
        daemon.loadPipeSource("mic", 48000, 1, "Test Microphone");
        daemon.setDefaultSource("mic");
    }
    ~RecordEndToEndTest() override {
        // The listener goes only after the tone has stopped.
        daemon.stopFeeds();
        if (listener > 0) {
            ::kill(listener, SIGTERM);
            ::waitpid(listener, nullptr, 0);
        }
        // The tool started the stand-in application in a session of its own;
        // end each one it started, by its id, and wait until it has gone.
        for (const pid_t pid : hostPids()) {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
        }
    }

    std::map<std::string, std::string> pulseEnvironment() const {
        auto env = environment();
        env["PULSE_SERVER"] = std::getenv("PULSE_SERVER");
        env["XDG_RUNTIME_DIR"] = daemon.runtimeDir().string();
        env["VANTORIL_APP"] = VANTORIL_CAPTURE_HOST_PATH;
        env["VANTORIL_CAPTURE_HOST_PIDS"] = pidsFile.string();
        return env;
    }
    std::vector<pid_t> hostPids() const {
        std::vector<pid_t> pids;
        std::ifstream in(pidsFile);
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    // Recording streams other than the listener's.
    std::string recordingStreams() {
        std::string streams;
        std::istringstream lines(daemon.pactl("list short source-outputs"));
        for (std::string line; std::getline(lines, line);)
            if (line.find("parec") == std::string::npos) streams += line + "\n";
        return streams;
    }
    bool waitUntilRecording(const std::function<bool()>& also) {
        for (int i = 0; i < 200; ++i) {
            if (!recordingStreams().empty() && also()) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    // The microphone plays a 440 Hz tone at a device's pace until the test
    // ends, however long a loaded machine takes to start the tool and the
    // application. A listener keeps the source reading all the time, so the
    // tone never waits in the pipe and arrives at once when a recording
    // starts.
    void playTone() {
        const std::string device = "--device=mic";
        char* arguments[] = {const_cast<char*>("parec"), const_cast<char*>(device.c_str()), const_cast<char*>("--raw"),
                             nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawnp(&listener, "parec", &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        // One second holds 440 whole periods: the loop joins without a step.
        daemon.loopInRealTime("mic", test_support::sineS16(440, 1, 48000, 0.5));
    }
    pid_t listener = -1;
};

TEST_F(RecordEndToEndTest, RecordsAWavOfTheRequestedLengthAndStartsTheApplicationOnce) {
    playTone();
    const auto output = dir / "take.wav";
    auto result = testing::runCli({"record", output.string(), "--duration", "1.5", "--json"}, {pulseEnvironment()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "Recording Microphone for 1.5 seconds...\n");

    const auto summary = base::json::decode<LiveCaptureSummary>(result.out);
    const auto inspection = capture::AudioSignalInspector::inspect(output);
    EXPECT_EQ(summary, (LiveCaptureSummary{"microphone", inspection.duration, inspection.frameCount, 16000, 1,
                                           inspection.rms, inspection.peak}));
    EXPECT_EQ(summary.sampleCount, 24000);  // the length asked, counted in audio
    EXPECT_NEAR(summary.rms, 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_EQ(hostPids().size(), 1u);
    EXPECT_TRUE(fs::is_empty(bridgeFolder()));

    // With the application running, the tool does not start another. --force
    // replaces an earlier file with the complete recording.
    const auto second = dir / "second.wav";
    writeText("second.wav", "earlier take");
    result = testing::runCli({"record", second.string(), "--duration", "0.5", "--source", "MIC", "--force"},
                             {pulseEnvironment()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out,
                                 std::regex(R"(Recorded 0\.50 s at 16000 Hz mono; RMS 0\.3\d{3}; peak 0\.\d{4}\n)")))
        << result.out;
    EXPECT_EQ(capture::AudioSignalInspector::inspect(second).frameCount, 8000);
    EXPECT_EQ(hostPids().size(), 1u);
    EXPECT_TRUE(fs::is_empty(bridgeFolder()));
}

// The microphone's stream delivers nothing for a while after the recording
// starts (a device still waking): the recording waits for its audio and
// holds the whole length, and the tool says it records only once audio
// comes. A source that never delivers fails with a reason.
TEST_F(RecordEndToEndTest, ASourceThatStartsLateGivesTheWholeLengthAndASilentOneFails) {
    const auto silent =
        testing::runCli({"record", (dir / "silent.wav").string(), "--duration", "0.5"}, {pulseEnvironment()});
    EXPECT_EQ(silent.status, 2);
    EXPECT_EQ(silent.err, "error: The audio source delivered no audio.\n");
    EXPECT_FALSE(fs::exists(dir / "silent.wav"));

    const auto output = dir / "late.wav";
    testing::CliProcess tool({"record", output.string(), "--duration", "0.5"}, {pulseEnvironment()});
    ASSERT_TRUE(waitUntilRecording([] { return true; })) << tool.errorSoFar();
    std::this_thread::sleep_for(1500ms);  // the source's silence, longer than the recording
    EXPECT_EQ(tool.errorSoFar(), "");
    playTone();
    const auto result = tool.wait();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "Recording Microphone for 0.5 seconds...\n");
    const auto inspection = capture::AudioSignalInspector::inspect(output);
    EXPECT_EQ(inspection.frameCount, 8000);
    EXPECT_NEAR(inspection.rms, 0.5 / std::sqrt(2.0), 0.03);  // the tone throughout
}

TEST_F(RecordEndToEndTest, InterruptingTheToolStopsTheRecordingAndKeepsTheEarlierFile) {
    const auto output = dir / "long.wav";
    writeText("long.wav", "earlier take");
    // The files in the output's folder other than the earlier take.
    const auto others = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.is_regular_file() && entry.path().extension() == ".wav" && entry.path() != output)
                found.push_back(entry.path());
        return found;
    };
    // The source stays silent, and the application waits for its audio for
    // longer than the test can take: only the interrupt ends the recording,
    // however long a loaded machine takes to see it start and to signal.
    auto environment = pulseEnvironment();
    environment["VANTORIL_CAPTURE_HOST_AUDIO_WAIT_MS"] = "600000";
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        testing::CliProcess tool({"record", output.string(), "--duration", "600", "--force"}, {environment});
        ASSERT_TRUE(waitUntilRecording([&] { return !others().empty(); })) << tool.errorSoFar();
        tool.signal(signal);
        const auto result = tool.wait();
        EXPECT_EQ(result.status, 2);
        // The source delivered nothing yet: the tool never said it records.
        EXPECT_EQ(result.err, "error: The operation was cancelled.\n");

        // The application stops recording and its hidden file goes; the
        // earlier take is untouched and nothing is left in the bridge folder.
        bool stopped = false;
        for (int i = 0; i < 300 && !stopped; ++i) {
            std::this_thread::sleep_for(100ms);
            stopped = recordingStreams().empty() && others().empty() && fs::is_empty(bridgeFolder());
        }
        EXPECT_TRUE(stopped) << recordingStreams();
        EXPECT_EQ(readFile(output), "earlier take");
    }
}

// microphone-qa records its prompts through the same application: the
// attestation, the session folder and its private files, and a session that
// stops at the end of standard input keeping what it recorded.
TEST_F(RecordEndToEndTest, MicrophoneQARecordsAttestedPromptsIntoAPrivateSession) {
    const auto qa = [&](const std::vector<std::string>& extra, const std::string& input) {
        std::vector<std::string> args = {"microphone-qa", "--capture-only"};
        args.insert(args.end(), extra.begin(), extra.end());
        testing::CliOptions options{pulseEnvironment()};
        options.standardInput = input;
        return testing::runCli(args, options);
    };
    const auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
    const fs::path qaRoot = dir / "data" / "Vantoril" / "QA";

    auto result = qa({"--input-device", "no-such-microphone"}, "LIVE\n");
    EXPECT_EQ(result.err, "error: Unknown microphone UID. Run 'vantoril inputs' and pass one exact UID.\n");
    EXPECT_FALSE(fs::exists(qaRoot));

    // Anything but the exact word stops before a recording or a record.
    const fs::path refused = dir / "refused";
    result = qa({"--input-device", "default", "--output", refused.string()}, "live\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.ends_with("error: Microphone QA cancelled before recording; LIVE was not entered.\n"))
        << result.err;
    EXPECT_NE(result.out.find("Type LIVE to attest"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(refused / "audio"));
    EXPECT_TRUE(fs::is_empty(refused / "references"));
    EXPECT_FALSE(fs::exists(refused / "session.json"));
    EXPECT_EQ(mode(refused), fs::perms::owner_all);

    // "LIVE" with spaces and a carriage return, one Return for the first
    // prompt, then the input ends before the second.
    playTone();
    const fs::path session = dir / "session";
    result = qa({"--input-device", "mic", "--output", session.string()}, " LIVE \r\n\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.ends_with("error: Microphone QA cancelled before human-en-short.\n")) << result.err;
    EXPECT_NE(result.out.find("\n[1/13] Spanish short \u00b7 5 seconds\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Say exactly: Ma\u00f1ana revisamos el informe.\n"), std::string::npos);
    EXPECT_NE(result.out.find("Press Return when ready. The countdown begins immediately.\nRecording in 3\u2026\n"
                              "Recording in 2\u2026\nRecording in 1\u2026\nRecording now.\nCaptured "),
              std::string::npos)
        << result.out;

    const auto record = base::json::decode<HumanMicrophoneQASession>(readFile(session / "session.json"));
    EXPECT_EQ(record.status, "capturing");
    EXPECT_EQ(record.inputDevice.uid, "mic");
    EXPECT_FALSE(record.requestedModelID.has_value());
    EXPECT_EQ(record.benchmarkRuns, 3);
    EXPECT_EQ(record.streamingReplay, "accelerated");
    ASSERT_EQ(record.recordings.size(), 1u);
    const auto& clip = record.recordings[0];
    EXPECT_EQ(clip.audioPath, "audio/human-es-short.wav");
    EXPECT_EQ(clip.referencePath, "references/human-es-short.txt");
    EXPECT_EQ(readFile(session / "references" / "human-es-short.txt"), "Ma\u00f1ana revisamos el informe.\n");
    EXPECT_EQ(clip.audioSHA256, fileDigestText(session / clip.audioPath));
    // A loaded sound server may hold back the last hundredth of a second.
    EXPECT_NEAR(clip.signal.duration, 5, 0.1);
    EXPECT_NEAR(clip.signal.rms, 0.5 / std::sqrt(2.0), 0.05);
    // Voice recordings and everything about them are the owner's alone.
    for (const fs::path& folder : {session, session / "audio", session / "references"})
        EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
    for (const fs::path& file :
         {session / "session.json", session / clip.audioPath, session / "references" / "human-es-short.txt"})
        EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write) << file;

    // A session folder is never reused.
    result = qa({"--input-device", "mic", "--output", session.string()}, "LIVE\n");
    EXPECT_EQ(result.err,
              "error: Microphone QA output must be a new or empty directory; existing evidence is never "
              "overwritten.\n");
}

}  // namespace
}  // namespace vantoril::cli
