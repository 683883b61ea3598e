// The microphone QA session from the last prompt to its scores: a small
// vocabulary suite of our own, clips taken from a spoken WAV file in place
// of the application (whose real capture path the record tests cover), the
// tiny streaming model from a loopback hub, and the three scoring views.
// Also a session that fails its signal gate, and one whose scoring fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/concurrency/task.h"
#include "base/json/json.h"
#include "base/time/manual_clock.h"
#include "cli/commands/app_capture_client.h"
#include "cli/commands/microphone_qa_runner.h"
#include "cli/runners/benchmark_files.h"
#include "cli/support/cli_error.h"
#include "core/catalog/vantoril_models.h"
#include "ossavin/asr/tdt_fixture.h"
#include "ossavin/download/repo.h"
#include "ossavin/unified/unified_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;
using core::VantorilModels;

// A file that cannot be opened reads as an empty string without an error, so a missing file shows
// up in the caller's comparison or JSON decoding.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two prompts in the same group "pair", which lets the second follow the first without another
// Return. Only the first has a reference text. With speechInSecond false the second prompt expects
// no speech, which exempts its clip from the signal gate.
core::HumanMicrophoneSuite smallSuite(bool speechInSecond = true) {
    core::HumanMicrophoneSuite suite;
    suite.id = "tiny-vocabulary-v1";
    suite.name = "Tiny vocabulary suite";
    suite.normalization = "vantoril-nfkd-word-v1";
    suite.evidenceClass = "human-microphone";
    // The spoken clip says neither "world" nor "whirled". The term is there to make this a
    // vocabulary suite, which is what causes the three scoring views.
    const std::vector<core::BenchmarkVocabularyTerm> terms = {{"world", {"whirled"}}};
    suite.prompts = {
        {"p-one",
         "One",
         "Read it.",
         "hello there general speech",
         {core::SpeechLanguage::english},
         core::BenchmarkCaseKind::short_,
         2.0,
         true,
         "pair",
         terms},
        {"p-two",
         "Two",
         "Read it again.",
         "",
         {core::SpeechLanguage::english},
         core::BenchmarkCaseKind::silence,
         2.0,
         speechInSecond,
         "pair",
         terms},
    };
    return suite;
}

// Runs a whole session in process. SetUp serves the model from the loopback hub, writes the two
// clips and opens a pipe in place of standard input; a test then types its answers, adjusts the
// options and calls run, which supplies a fake device, a recorder that copies clips and a clock
// moved by hand. What the session wrote is read back from the temporary folder, which the members
// below use in their initialisers and which must therefore stay declared first.
class MicrophoneQARunnerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Speech is synthesised once and shared by the tests of this class. The vector comes back
        // empty when the speech tools are not installed, which SetUp turns into a skip.
        speech_ = new std::vector<float>(ossavin::testing::spokenWords({"hello", "there", "general", "speech"}));
    }
    static void TearDownTestSuite() { delete speech_; }

    test_support::TempDir dir;
    test_support::HubServer hub;
    fs::path speechFile = dir / "speech.wav";
    fs::path silenceFile = dir / "silence.wav";
    // Optional because it needs the hub's address and the temporary folder, so SetUp builds it.
    std::optional<EngineFactory> factory;
    std::ostringstream out, notices;
    ProgressLine progress{-1, false};
    base::ManualClock clock;
    // -1 marks an end that is not open. TearDown closes only the others, which matters when SetUp
    // skips before the pipe exists, since TearDown runs even then.
    int inputPipe[2] = {-1, -1};
    std::optional<LineReader> input;
    // One entry for each recording, holding the device and the file name. Its size also selects
    // the next clip, so it must grow only after the copy.
    std::vector<std::string> recorded;
    // Called with the session folder at each recording.
    std::function<void(const fs::path&)> whileRecording;

    void SetUp() override {
        if (speech_->empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
        // The model files are written first, then offered under the revision constant that belongs
        // to this model, so the download finds them at the address it asks for.
        ossavin::testing::writeUnifiedModelSet(dir / "unified", {{ossavin::UnifiedConfig::standard(70, 2, 2)}});
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetUnified), VantorilModels::unifiedCoreMLRevision,
                           "", (dir / "unified").string());
        writeWav(speechFile, *speech_);
        // 32000 zero samples at 16000 a second make a two-second clip, as long as the prompts ask
        // for, with no signal in it.
        writeWav(silenceFile, std::vector<float>(32000));
        // The registry address leads to the loopback hub, and the home and data folders lie in the
        // temporary folder, so the session does not use those of the person running the tests.
        factory.emplace(dir / "models", base::fs::Environment::fromMap({{"REGISTRY_URL", hub.baseUrl()},
                                                                        {"HOME", (dir / "home").string()},
                                                                        {"XDG_DATA_HOME", (dir / "data").string()}}));
        ASSERT_EQ(::pipe(inputPipe), 0);
        input.emplace(inputPipe[0]);
    }
    void TearDown() override {
        if (inputPipe[0] >= 0) ::close(inputPipe[0]);
        if (inputPipe[1] >= 0) ::close(inputPipe[1]);
    }

    // Mono 32-bit float at 16 kHz, so the samples reach the file without conversion to integers.
    // The writer is closed before anyone copies the file.
    static void writeWav(const fs::path& file, const std::vector<float>& samples) {
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::float32, 16000,
                                         1);
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }

    // Standard input as the person types it, then its end.
    void type(const std::string& text) {
        // The text is written before the session starts reading. That works because a few bytes
        // fit in the pipe's buffer; a text larger than the buffer would block here with no reader
        // running.
        ASSERT_EQ(::write(inputPipe[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(inputPipe[1]);
        // With the write end closed, a read past the typed text meets the end of input instead of
        // waiting for ever. Resetting the descriptor keeps TearDown from closing it a second time.
        inputPipe[1] = -1;
    }

    // Clip k of the session is clips[k], or the last one.
    HumanMicrophoneQAOutcome run(const MicrophoneQAOptions& options, const std::vector<fs::path>& clips) {
        // The callbacks capture this function's locals by reference. That holds because the
        // session has ended on both ways out of the function.
        MicrophoneQAServices services{
            .devices =
                [] {
                    // The only device is marked as the system default, so the option "default"
                    // resolves to mic-1, the name the recordings are then checked for.
                    return std::vector<capture::AudioInputDevice>{{"mic-1", "Desk microphone", true}};
                },
            .record =
                [&](const fs::path& output, double, const std::string& uid) {
                    // With clips {speech, silence} the first call finds recorded empty and takes
                    // index 0, the second takes index 1. With a single clip the second call
                    // computes min(1, 0) and uses it again. The list must not be empty. The copy
                    // throws if the target already exists, so a clip cannot overwrite an earlier
                    // one.
                    fs::copy_file(clips[std::min(recorded.size(), clips.size() - 1)], output);
                    recorded.push_back(uid + " " + output.filename().string());
                    // The output is audio/<name>.wav inside the session, so two parents up is the
                    // session folder.
                    if (whileRecording) whileRecording(output.parent_path().parent_path());
                    // The summary is computed from the copied file, so the signal gate judges the
                    // real samples of the clip.
                    return summarizeRecording(output, capture::AudioCaptureSource::microphone);
                },
            .input = *input,
            .clock = clock,
            .defaultOutputRoot = dir / "sessions",
        };
        HumanMicrophoneQARunner runner(*factory, {out, progress, notices}, std::move(services));
        // The countdown's seconds pass as soon as it waits for them.
        std::atomic<bool> done{false};
        // Waits up to 20 ms of real time for the session to wait on a timer, then moves the clock
        // by one second. The bounded wait lets the loop notice done even when no further timer is
        // set.
        std::thread ticker([&] {
            while (!done)
                if (clock.waitForPendingTimers(1, std::chrono::milliseconds(20)))
                    clock.advance(std::chrono::seconds(1));
        });
        // The session runs as a task while the ticker moves its clock; without the ticker the
        // countdown would wait for ever on a clock that stands still.
        base::Task<HumanMicrophoneQAOutcome> session([&] { return runner.run(options); });
        try {
            auto outcome = session.wait();
            // The flag has to be set before the join, or the ticker would never leave its loop.
            done = true;
            ticker.join();
            return outcome;
        } catch (...) {
            // The failing path needs the same two steps: destroying a thread that was not joined
            // ends the whole process, and the tests that expect an exception would never see it.
            done = true;
            ticker.join();
            throw;
        }
    }

    // The common starting point is the default device, the tiny streaming model and one run. Tests
    // reset the model for a capture-only session.
    MicrophoneQAOptions options(core::HumanMicrophoneSuite suite) const {
        MicrophoneQAOptions o;
        o.suite = std::move(suite);
        o.inputDeviceRaw = "default";
        o.modelID = VantorilModels::parakeetUnifiedEnglish320;
        o.runs = 1;
        return o;
    }

    // A pointer, because the samples are made and freed by the suite's own setup and teardown, not
    // with each test object.
    static inline std::vector<float>* speech_ = nullptr;
};

TEST_F(MicrophoneQARunnerTest, AVocabularySessionIsCapturedLockedAndScoredInThreeViews) {
    // The first line is the consent, the empty one answers the single Return that the first prompt
    // waits for.
    type("LIVE\n\n");
    const auto outcome = run(options(smallSuite()), {speechFile});
    const fs::path session = outcome.sessionDirectory;
    EXPECT_EQ(session.parent_path(), dir / "sessions");
    EXPECT_EQ(outcome.manifestPath, (session / "manifest.json").string());
    const fs::path artifacts = session / "results" / "local-parakeet-unified-en-320";
    EXPECT_EQ(outcome.benchmarkArtifactsPath, artifacts.string());
    // Both prompts were recorded from the device that "default" resolved to, in suite order.
    EXPECT_EQ(recorded, (std::vector<std::string>{"mic-1 p-one.wav", "mic-1 p-two.wav"}));

    // The second prompt continues the first one's group: one second of
    // countdown, no Return asked.
    const std::string text = out.str();
    const auto second = text.find("[2/2] Two \u00b7 2 seconds\nRead it again.\nRecording in 1\u2026\nRecording now.\n");
    ASSERT_NE(second, std::string::npos) << text;
    // The first and the last occurrence being the same position means there is no second one.
    EXPECT_EQ(text.find("Press Return"), text.rfind("Press Return"));

    // Lock lines sorted by path; the prompt without a reference has none.
    const auto audioDigest = fileDigestText(session / "audio" / "p-one.wav").value();
    const auto referenceDigest = fileDigestText(session / "references" / "p-one.txt").value();
    // Both recordings are copies of the same clip, so the line for p-two carries the digest of
    // p-one. Each path is relative to the session folder and separated from its digest by two
    // spaces.
    EXPECT_EQ(readFile(session / "fixtures.sha256"), audioDigest + "  audio/p-one.wav\n" + audioDigest +
                                                         "  audio/p-two.wav\n" + referenceDigest +
                                                         "  references/p-one.txt\n");
    const auto manifest = readManifest(session / "manifest.json");
    ASSERT_EQ(manifest.cases.size(), 2u);
    EXPECT_EQ(manifest.cases[1].referencePath, "");
    EXPECT_EQ(manifest.fixtureLockPath, "fixtures.sha256");

    const auto record = base::json::decode<HumanMicrophoneQASession>(readFile(session / "session.json"));
    EXPECT_EQ(record.status, "complete");
    // The record stores this path relative to the session folder, while the outcome above reports
    // it with the session folder in front.
    EXPECT_EQ(record.benchmarkArtifactsPath, "results/local-parakeet-unified-en-320");
    ASSERT_TRUE(record.vocabularyAggregates);
    ASSERT_EQ(outcome.vocabularyAggregates, record.vocabularyAggregates);
    const auto& aggregates = *record.vocabularyAggregates;
    ASSERT_EQ(aggregates.size(), 3u);
    // The order matters: alias comes last because it is derived from the finished none pass.
    const char* modes[] = {"none", "bias", "alias"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(aggregates[i].vocabularyApply, modes[i]);
        EXPECT_EQ(aggregates[i].artifactsPath, std::string("results/local-parakeet-unified-en-320/") + modes[i]);
        EXPECT_TRUE(fs::exists(artifacts / modes[i] / "results.tsv"));
        // Two prompts with one run each give two runs in every view, the derived one included.
        EXPECT_EQ(aggregates[i].runCount, 2);
    }
    EXPECT_EQ(aggregates[2].view, "aliased");
    EXPECT_EQ(aggregates[2].source, "derived-from-none");
    // The alias view was derived: its summary names the none pass.
    const auto alias = readSummary(artifacts / "alias" / "summary.json");
    EXPECT_EQ(alias.settings.at("derivedFrom"), "none");
}

// The gate acts right after a clip is recorded, so the session stops at the first prompt. The clip
// stays on disk as evidence but is not listed in the record, and no manifest is written for a
// suite that is incomplete.
TEST_F(MicrophoneQARunnerTest, AClipWithoutSignalFailsTheSessionAndKeepsWhatWasRecorded) {
    type("LIVE\n\n");
    auto o = options(smallSuite());
    // Without a model the session only captures, so the failure can come only from the capture
    // side.
    o.modelID.reset();
    try {
        run(o, {silenceFile});
        // Reached only if run returned normally. It ends the test by returning, not by throwing,
        // so the handler below does not catch it.
        FAIL() << "accepted";
    } catch (const CLIError& error) {
        EXPECT_STREQ(error.what(),
                     "p-one did not contain usable speech signal; keep the partial session and rerun with a working "
                     "microphone.");
    }
    ASSERT_EQ(recorded.size(), 1u);
    // The folder name is chosen by the runner, so the test takes the first entry under the
    // sessions root, the only session this test starts. The entry is copied, so it outlives the
    // iterator.
    const auto session = *fs::directory_iterator(dir / "sessions");
    const auto record = base::json::decode<HumanMicrophoneQASession>(readFile(session.path() / "session.json"));
    EXPECT_EQ(record.status, "failed");
    EXPECT_EQ(record.failureCaseID, "p-one");
    EXPECT_EQ(record.failure, "Capture failed before the suite completed.");
    EXPECT_TRUE(record.recordings.empty());
    EXPECT_TRUE(fs::exists(session.path() / "audio" / "p-one.wav"));
    EXPECT_FALSE(fs::exists(session.path() / "manifest.json"));
}

TEST_F(MicrophoneQARunnerTest, ACaptureOnlySessionEndsCapturedAndAPromptWithoutSpeechIsNotGated) {
    type("LIVE\n\n");
    auto o = options(smallSuite(false));
    o.modelID.reset();
    // A given output path is used as the session folder itself, not as a parent for a generated
    // name.
    o.outputPath = (dir / "given").string();
    // The second prompt expects no speech: its silent clip is accepted.
    const auto outcome = run(o, {speechFile, silenceFile});
    EXPECT_EQ(outcome.sessionDirectory, (dir / "given").string());
    EXPECT_FALSE(outcome.benchmarkArtifactsPath);
    EXPECT_FALSE(outcome.vocabularyAggregates);
    const auto record = base::json::decode<HumanMicrophoneQASession>(readFile(dir / "given" / "session.json"));
    // A session without scoring ends as "captured"; "complete" is kept for one whose scoring has
    // finished.
    EXPECT_EQ(record.status, "captured");
    EXPECT_EQ(record.recordings.size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "given" / "results"));
}

TEST_F(MicrophoneQARunnerTest, AScoringPassThatFailsKeepsTheEvidenceAndTheAggregatesBeforeIt) {
    type("LIVE\n\n");
    // Evidence already where the bias pass would write: that pass is refused.
    whileRecording = [](const fs::path& session) {
        // This is planted during the capture because the session folder has no known name before
        // that. It runs again for the second clip, which is harmless: existing folders are
        // accepted and the file is simply rewritten.
        fs::create_directories(session / "results" / "local-parakeet-unified-en-320" / "bias");
        std::ofstream(session / "results" / "local-parakeet-unified-en-320" / "bias" / "keep.txt") << "keep";
    };
    // The error still reaches the caller, although the record has been updated to describe the
    // failure.
    EXPECT_THROW(run(options(smallSuite()), {speechFile}), CLIError);
    const auto session = *fs::directory_iterator(dir / "sessions");
    const auto record = base::json::decode<HumanMicrophoneQASession>(readFile(session.path() / "session.json"));
    EXPECT_EQ(record.status, "benchmark-failed");
    EXPECT_EQ(record.failure, "Capture completed, but the requested benchmark failed.");
    // The overall path stays unset because the scoring as a whole did not finish, even though the
    // none pass left its own results.
    EXPECT_FALSE(record.benchmarkArtifactsPath);
    ASSERT_TRUE(record.vocabularyAggregates);
    // The passes run in the order none, bias, alias. The second is refused, so only the first has
    // an aggregate and the third is never reached.
    ASSERT_EQ(record.vocabularyAggregates->size(), 1u);
    EXPECT_EQ(record.vocabularyAggregates->front().vocabularyApply, "none");
    EXPECT_EQ(record.recordings.size(), 2u);
    EXPECT_TRUE(fs::exists(session.path() / "manifest.json"));
}

// The model is prepared before the consent is asked for. A failure there therefore leaves no
// recording, no session folder and not even the LIVE question in the output.
TEST_F(MicrophoneQARunnerTest, AModelThatCannotRunStopsTheSessionBeforeAnyoneSpeaks) {
    type("LIVE\n\n");
    auto o = options(smallSuite());
    // With its vocabulary left in, this batch model could be refused for its missing companion
    // instead, and the test would no longer reach the model preparation.
    for (auto& prompt : o.suite.prompts) prompt.vocabulary.reset();
    // The hub serves no such model set: preparing it fails.
    o.modelID = VantorilModels::parakeetTDTSpanishBatch;
    EXPECT_ANY_THROW(run(o, {speechFile}));
    EXPECT_TRUE(recorded.empty());
    EXPECT_FALSE(fs::exists(dir / "sessions"));
    EXPECT_EQ(out.str().find("Type LIVE"), std::string::npos);
}

}  // namespace
}  // namespace vantoril::cli
