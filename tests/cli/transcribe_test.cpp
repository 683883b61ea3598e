// transcribe through the real executable: the order in which its inputs are
// checked, the engine's own errors, and the streaming replay of a file
// through a session.

#include <gtest/gtest.h>

#include <map>

#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "base/concurrency/task.h"
#include "base/error/error.h"
#include "base/time/manual_clock.h"
#include "cli/cli_test_fixture.h"
#include "cli/commands/drift_fallback_run.h"
#include "cli/commands/streaming_replay.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "core/second_opinion/language_drift_fallback.h"
#include "cli/support/cli_error.h"
#include "ossavin/shared/audio_converter.h"
#include "platform/audio/audio_file_writer.h"

namespace vantoril::cli {
namespace {

class TranscribeCommandTest : public testing::CliTest {
protected:
    // Path of a small WAV file for rows in which the audio argument has to pass, so that a later
    // check is the one that fails.
    std::string audio;
    // The literals carry explicit lengths because they contain zero bytes. Without the counts,
    // std::string would stop at the first zero and the header would come out short.
    TranscribeCommandTest() {
        // 0.25 s of 16 kHz 16-bit silence is enough for argument checks.
        std::string wav =
            std::string("RIFF") + std::string("\x24\x1f\x00\x00", 4) + "WAVEfmt " +
            std::string("\x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00", 20) +
            "data" + std::string("\x00\x1f\x00\x00", 4) + std::string(8000, '\0');
        audio = writeText("a.wav", wav).string();
    }
};

// Rows with several bad values fix the order: a missing file wins over a bad language and model,
// the language over the mode, and the mode over the model. Rows with a single bad value show that
// each later option is checked at all. If checks are moved, the rows with two faults are the ones
// that notice.
TEST_F(TranscribeCommandTest, InputsAreCheckedInOrderAndTheFirstFailureIsReported) {
    // A model id the catalog knows, so rows that pair it with a bad later option get past the
    // --model check and reach that option.
    const std::string parakeet = core::VantorilModels::parakeetTDTSpanishBatch.rawValue;
    const struct {
        std::vector<std::string> args;
        // Holds the message without the "error: " prefix and line end, which the comparison below
        // adds. For the list "en,xx" it names just the refused item, xx; for the relative name
        // missing.wav it holds the path inside the test folder.
        std::string error;
    } cases[] = {
        {{"transcribe", "--model", parakeet}, "Usage: vantoril transcribe AUDIO [--model ID] [--language es]"},
        {{"transcribe", "missing.wav", "--language", "xx", "--model", "bogus"},
         "File does not exist: " + (dir / "missing.wav").string()},
        {{"transcribe", audio, "--language", "en,xx", "--mode", "Meeting"}, "Invalid value for --language: xx"},
        {{"transcribe", audio, "--mode", "Meeting", "--model", "bogus"}, "Invalid value for --mode: Meeting"},
        {{"transcribe", audio, "--model", "bogus"}, "Invalid value for --model: bogus"},
        {{"transcribe", audio, "--model", parakeet, "--cloud-limit-minutes", "500"},
         "Invalid value for --cloud-limit-minutes: 500"},
        {{"transcribe", audio, "--model", parakeet, "--realtime-delay", "fast"},
         "Invalid value for --realtime-delay: fast"},
        {{"transcribe", audio, "--model", "local.cohere-transcribe-03-2026-q8"},
         "Model is not available in this build: local.cohere-transcribe-03-2026-q8"},
        {{"transcribe", audio, "--model", parakeet, "--drift-fallback", "maybe"},
         "Invalid value for --drift-fallback: maybe"},
        // Replay names are read only for models that can only stream.
        {{"transcribe", audio, "--model", "local.parakeet-unified-en-640", "--replay", "fast"},
         "Invalid value for --replay: fast"},
    };
    for (const auto& c : cases) {
        const auto result = testing::runCli(c.args, {environment(), dir.path()});
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "");
        // Standard error is compared as a whole, so a refused argument has to end the command
        // before anything is logged.
        EXPECT_EQ(result.err, "error: " + c.error + "\n");
    }
}

TEST_F(TranscribeCommandTest, EngineErrorsReachTheUserUnchanged) {
    // A batch model ignores "--replay"; without the model installed the
    // local engine's own message ends the command.
    const auto result = run({"transcribe", audio, "--model", "local.parakeet-tdt-v3-es-batch", "--replay", "fast",
                             "--drift-fallback", "off", "--json"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // The download layer logs its retries first; the last line is the error.
    ASSERT_TRUE(result.err.ends_with("\n"));
    // The search starts at size - 2 to step over the final line end. For "a\nerror: x\n", 11
    // characters long, it starts at index 9, finds the line end at 1 and cuts from 2, giving
    // "error: x\n". With a single line rfind returns npos, and npos + 1 wraps to 0, so the whole
    // text is taken.
    const auto lastLine = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    EXPECT_TRUE(lastLine.starts_with("error: ")) << result.err;
    // "fast" is refused as a --replay value for a streaming model, so the absence of this message
    // shows that the option was not even read for the batch model.
    EXPECT_EQ(result.err.find("Invalid value"), std::string::npos) << result.err;
}

// An engine whose sessions record what they receive, for the replay's own
// rules: chunking, waiting, finishing and cancelling.
class RecordingEngine : public core::SpeechEngine {
public:
    // Sessions write into the engine's event list instead of keeping their own, so opening,
    // appending, finishing and cancelling can be compared as one sequence.
    struct Session : core::StreamingTranscriptionSession {
        // A plain reference: the engine has to outlive its sessions. The tests declare the engine
        // before they start the replay and wait for the replay to end before leaving the scope.
        RecordingEngine& engine;
        explicit Session(RecordingEngine& e) : engine(e) {}
        void append(const std::vector<float>& samples) override {
            // Recorded before anything can throw, so a refused append still shows in the list. The
            // cancellation test relies on that to see where the replay stopped.
            engine.events.push_back("append " + std::to_string(samples.size()));
            if (engine.onAppend) engine.onAppend();
            // The index counts from zero and moves on only while failAppendAt is set, because &&
            // stops early otherwise. With failAppendAt = 1 the first append compares 0 and passes,
            // the second compares 1 and throws.
            if (engine.failAppendAt && engine.appends++ == *engine.failAppendAt)
                throw core::SpeechEngineError::invalidAudio("append refused");
        }
        core::TranscriptionResult finish() override {
            engine.events.push_back("finish");
            // The event comes first here too, so a failing finish leaves "finish" in the list,
            // followed by whatever the replay does about the failure.
            if (engine.failFinish) throw core::SpeechEngineError::unavailable("finish failed");
            return core::TranscriptionResult("done", std::nullopt, core::SpeechModelID{"m"}, {}, {}, {}, {});
        }
        void cancel() noexcept override { engine.events.push_back("cancel"); }
    };

    // Filled by the replay, which may run in a task; the tests read it only after that task has
    // been waited for, as there is no lock.
    std::vector<std::string> events;
    // Runs inside each append when set, on the replay's side. A test can use it to note the time
    // or to make an append take time on a manual clock.
    std::function<void()> onAppend;
    std::optional<int> failAppendAt;
    int appends = 0;
    bool failFinish = false;

    const std::string& engineID() const noexcept override { return id_; }
    const std::vector<core::SpeechModelDescriptor>& modelDescriptors() const noexcept override { return none_; }
    bool isInstalled(const core::SpeechModelID&) override { return true; }
    bool isPrepared(const core::SpeechModelID&) override { return true; }
    void prepare(const core::SpeechModelID&, const core::PreparationProgressHandler&) override {}
    void remove(const core::SpeechModelID&) override {}
    // Throws so that a replay which went to batch transcription instead of a session would fail
    // its test rather than pass with a plausible result.
    core::TranscriptionResult transcribe(const core::TranscriptionRequest&) override { throw std::logic_error("no"); }
    std::shared_ptr<core::StreamingTranscriptionSession> makeStreamingSession(
        const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler&) override {
        events.push_back("open " + configuration.modelID.rawValue);
        return std::make_shared<Session>(*this);
    }

private:
    std::string id_ = "recording";
    // The descriptor and id getters return references, so the empty list and the name must be
    // members that live as long as the engine.
    std::vector<core::SpeechModelDescriptor> none_;
};

TEST(StreamingReplayTest, RealtimePacingFollowsAudioTimeFromTheSessionsStart) {
    // 3.25 s: 32 chunks of 1600 samples and one of 800. Each append takes
    // 30 ms of the clock; each chunk after the first is still appended at
    // the audio time where it begins, measured from the session's start,
    // and nothing waits after the last.
    base::ManualClock clock;
    RecordingEngine engine;
    std::vector<double> appendTimes;
    const auto seconds = [&] { return base::durationToSeconds(clock.now().time_since_epoch()); };
    // The time is noted before the clock moves, so it is the moment the append began. The 30 ms
    // then stand for a slow engine: a replay that simply slept 100 ms after each append would
    // start chunk k at 0.13 * k instead of 0.1 * k.
    engine.onAppend = [&] {
        appendTimes.push_back(seconds());
        clock.advance(std::chrono::milliseconds(30));
    };
    const core::TranscriptionRequest request("/x.wav", core::SpeechModelID{"m"}, {},
                                             core::TranscriptionMode::dictation);
    const std::vector<float> samples(52000);
    // The replay needs a task of its own because it blocks on the manual clock, which only moves
    // when this thread or an append advances it. The lambda holds references, so everything it
    // uses is declared before the task.
    base::Task<core::TranscriptionResult> replaying(
        [&] { return replaySamples(engine, request, samples, StreamingReplayMode::realtime, clock); });
    // The clock is pushed only while the replay is waiting on a timer, so these steps do not mix
    // with the 30 ms an append adds. After an append that began at 0.1 * k the clock reads 30 ms
    // more, and seven steps of 10 ms land exactly on the next chunk's time. The 20 ms limit lets
    // the loop look at isDone() again when no timer comes.
    while (!replaying.isDone())
        if (clock.waitForPendingTimers(1, std::chrono::milliseconds(20))) clock.advance(std::chrono::milliseconds(10));
    EXPECT_EQ(replaying.wait().text, "done");
    ASSERT_EQ(appendTimes.size(), 33u);
    for (std::size_t k = 0; k < appendTimes.size(); ++k) EXPECT_NEAR(appendTimes[k], 0.1 * k, 1e-9) << k;
    // The last chunk begins at 3.2 s and its append takes 0.03 s. Waiting for the audio to run out
    // would have ended at 3.25 s.
    EXPECT_NEAR(seconds(), 3.23, 1e-9);  // finished right after the last append
    // Index 0 is the "open" event, so index 32 is the 32nd append, the last full chunk, and index
    // 33 is the short remainder.
    EXPECT_EQ(engine.events[32], "append 1600");
    EXPECT_EQ(engine.events[33], "append 800");
    EXPECT_EQ(engine.events.back(), "finish");

    // Accelerated replay never waits; an empty input appends nothing.
    RecordingEngine fast;
    // This call runs on the test's own thread and nobody advances the clock meanwhile, so a replay
    // that waited for a timer would hang here instead of returning.
    replaySamples(fast, request, std::vector<float>(3200), StreamingReplayMode::accelerated, clock);
    EXPECT_EQ(fast.events, (std::vector<std::string>{"open m", "append 1600", "append 1600", "finish"}));
    RecordingEngine empty;
    // Even with nothing to append the session is opened and finished, so the caller still gets a
    // result from the engine.
    replaySamples(empty, request, {}, StreamingReplayMode::realtime, clock);
    EXPECT_EQ(empty.events, (std::vector<std::string>{"open m", "finish"}));
}

TEST(StreamingReplayTest, AnyFailureCancelsTheSessionBeforeTheErrorGoesOn) {
    const core::TranscriptionRequest request("/x.wav", core::SpeechModelID{"m"}, {},
                                             core::TranscriptionMode::dictation);
    RecordingEngine appendFails;
    // 4800 samples make three chunks and the second is refused. The expected list therefore has
    // two appends, no third one and no "finish" before "cancel".
    appendFails.failAppendAt = 1;
    EXPECT_THROW(replaySamples(appendFails, request, std::vector<float>(4800), StreamingReplayMode::accelerated),
                 core::SpeechEngineError);
    EXPECT_EQ(appendFails.events, (std::vector<std::string>{"open m", "append 1600", "append 1600", "cancel"}));

    RecordingEngine finishFails;
    // A session whose finish has thrown still gets cancelled, so a failed finish must not be
    // treated as having closed the session.
    finishFails.failFinish = true;
    EXPECT_THROW(replaySamples(finishFails, request, std::vector<float>(100), StreamingReplayMode::accelerated),
                 core::SpeechEngineError);
    EXPECT_EQ(finishFails.events, (std::vector<std::string>{"open m", "append 100", "finish", "cancel"}));

    // Cancelled while it waits for the second chunk's time.
    base::ManualClock clock;
    RecordingEngine cancelled;
    const std::vector<float> samples(4800);
    base::Task<void> replaying(
        [&] { replaySamples(cancelled, request, samples, StreamingReplayMode::realtime, clock); });
    // A pending timer proves that the first chunk has been appended and that the replay is now
    // waiting. Cancelling without this check could hit the replay before its session was opened,
    // and the event list would vary between runs.
    ASSERT_TRUE(clock.waitForPendingTimers(1));
    replaying.cancel();
    // The clock is never advanced, so the wait itself has to end on cancellation; wait() then
    // passes the error on to the test.
    EXPECT_THROW(replaying.wait(), base::CancellationError);
    EXPECT_EQ(cancelled.events, (std::vector<std::string>{"open m", "append 1600", "cancel"}));
}

TEST(StreamingReplayTest, AFileIsDecodedInBlocksToWhatTheWholeFileConversionGives) {
    // 20 s of 44.1 kHz stereo: the replay source hands out the same 16 kHz
    // mono samples as converting the whole file, holding about a block at a
    // time.
    test_support::TempDir dir;
    const auto file = dir / "long.wav";
    {
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::float32, 44100,
                                         2);
        // One second of interleaved stereo: left samples sit at even indices and right samples at
        // odd ones, hence twice the frame count.
        std::vector<float> block(2 * 44100);
        for (int second = 0; second < 20; ++second) {
            for (std::size_t i = 0; i < 44100; ++i) {
                // Time runs on from one second to the next, so the sines continue smoothly where
                // the written blocks join. The channels differ in pitch and level, which makes a
                // wrong mix to mono visible in the comparison.
                const double t = second + static_cast<double>(i) / 44100;
                block[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
                block[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * M_PI * 1000 * t));
            }
            // The second argument counts frames, not floats: 44100 frames of two channels use the
            // whole block of 88200 values.
            writer.writeInterleaved(block.data(), 44100);
        }
        writer.close();
    }
    const std::vector<float> whole = ossavin::AudioConverter().resampleAudioFile(file);
    AudioFileReplaySource source(file);
    std::vector<float> streamed;
    std::vector<float> chunk(kReplayChunkSamples);
    std::size_t mostBuffered = 0;
    // read() returns how many samples it put into the chunk, and zero ends the loop. Only the
    // first n values are copied, since the chunk keeps its size and may hold older samples behind
    // them.
    while (const std::size_t n = source.read(chunk)) {
        streamed.insert(streamed.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        // Sampled after each read, so this is the largest amount the source kept between reads,
        // not its peak while it is converting.
        mostBuffered = std::max(mostBuffered, source.bufferedSamples());
    }
    // Block-wise decoding may neither drop nor add samples at block joins or at the end. The check
    // is fatal because the loop below indexes both vectors by the size of one.
    ASSERT_EQ(streamed.size(), whole.size());
    double largest = 0;
    for (std::size_t i = 0; i < whole.size(); ++i)
        largest = std::max(largest, double(std::abs(streamed[i] - whole[i])));
    EXPECT_LT(largest, 1e-4);
    EXPECT_LT(mostBuffered, AudioFileReplaySource::kBlockFrames);
}

// An engine that serves the drift fallback: it can hold the fallback model
// installed or not, load it (or fail to) and answer its rerun.
class FallbackEngine : public core::SpeechEngine {
public:
    // The three flags set the engine's state before a run. Only prepared changes during it, when a
    // load succeeds, so a test that needs a clean state makes a new engine.
    bool installed = true;
    bool loads = true;
    bool prepared = false;
    std::vector<std::string> calls;

    const std::string& engineID() const noexcept override { return id_; }
    const std::vector<core::SpeechModelDescriptor>& modelDescriptors() const noexcept override { return none_; }
    bool isInstalled(const core::SpeechModelID&) override { return installed; }
    bool isPrepared(const core::SpeechModelID&) override { return prepared; }
    void prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler&) override {
        // Noted before the possible failure, so the list shows a load that was tried and did not
        // succeed.
        calls.push_back("prepare " + model.rawValue);
        if (!loads) throw core::SpeechEngineError::unavailable("cannot load");
        prepared = true;
    }
    void remove(const core::SpeechModelID&) override {}
    // Answers without looking at prepared. Whether the model was loaded first is judged from the
    // order of the entries in calls.
    core::TranscriptionResult transcribe(const core::TranscriptionRequest& request) override {
        calls.push_back("transcribe " + request.modelID.rawValue);
        core::TranscriptionMetrics metrics;
        // The processing time, raw text, languages and word list all differ from those of
        // primaryResult, so a merged result shows which side each value came from.
        metrics.audioDuration = 10;
        metrics.processingTime = 0.25;
        core::TranscriptWord word{.text = "el",
                                  .startTime = 0.5,
                                  .endTime = 0.7,
                                  .confidence = std::nullopt,
                                  .sourceModelID = request.modelID};
        const std::string text = "el perro y el gato estaban en la casa de mi amigo";
        return core::TranscriptionResult(text, "raw " + text, request.modelID, {core::SpeechLanguage::spanish}, {},
                                         {word}, metrics);
    }
    std::shared_ptr<core::StreamingTranscriptionSession> makeStreamingSession(
        const core::StreamingSessionConfiguration&, const core::PartialTextHandler&) override {
        throw std::logic_error("no");
    }

private:
    std::string id_ = "fallback";
    std::vector<core::SpeechModelDescriptor> none_;
};

// The result is tagged English whatever the text is. "hola mundo" carries the tag as well and
// yields no report, so the tag alone does not count as drift.
core::TranscriptionResult primaryResult(std::string text) {
    core::TranscriptionMetrics metrics;
    metrics.audioDuration = 10;
    metrics.processingTime = 2;
    metrics.modelConfidence = 0.5;
    return core::TranscriptionResult(std::move(text), std::nullopt, core::VantorilModels::parakeetTDTSpanishBatch,
                                     {core::SpeechLanguage::english}, {}, {}, metrics);
}

const std::string kDrifted = "the dog and the cat were in the house with my friend";
// Has to stay equal to the text FallbackEngine::transcribe returns, because the tests recognise a
// swap by it.
const std::string kSpanish = "el perro y el gato estaban en la casa de mi amigo";

TEST(DriftFallbackRunTest, TheToolLoadsTheFallbackInsideTheRerunAndABenchmarkNeverDoes) {
    const std::string latin = core::VantorilModels::nemotronLatin2240.rawValue;
    using Action = core::DiagnosticFallbackAction;
    const struct {
        std::string name;
        // The first three set up the engine; loadsFallback goes to the function under test. True
        // lets it load the model itself, as transcribe does; false limits it to a model that is
        // already loaded, as in a benchmark.
        bool installed, loads, prepared, loadsFallback;
        core::TranscriptionMode mode;
        std::string text;
        std::vector<std::string> calls;
        // Empty means that no report is made at all, which differs from a report that says the
        // rerun was skipped.
        std::optional<Action> action;
        std::string printed;
    } cases[] = {
        {"not installed",
         false,
         true,
         false,
         true,
         core::TranscriptionMode::dictation,
         kDrifted,
         {},
         Action::skippedNotInstalled,
         kDrifted},
        {"loaded inside the rerun and swapped",
         true,
         true,
         false,
         true,
         core::TranscriptionMode::dictation,
         kDrifted,
         {"prepare " + latin, "transcribe " + latin},
         Action::swapped,
         kSpanish},
        {"a failing load fails the rerun",
         true,
         false,
         false,
         true,
         core::TranscriptionMode::dictation,
         kDrifted,
         {"prepare " + latin},
         Action::failed,
         kDrifted},
        {"benchmark: installed but not loaded is skipped",
         true,
         true,
         false,
         false,
         core::TranscriptionMode::dictation,
         kDrifted,
         {},
         Action::skippedNotResident,
         kDrifted},
        {"benchmark: loaded beforehand is rerun",
         true,
         true,
         true,
         false,
         core::TranscriptionMode::dictation,
         kDrifted,
         {"transcribe " + latin},
         Action::swapped,
         kSpanish},
        {"meeting transcripts pass unchanged",
         true,
         true,
         false,
         true,
         core::TranscriptionMode::meeting,
         kDrifted,
         {},
         std::nullopt,
         kDrifted},
        {"no drift, no report",
         true,
         true,
         false,
         true,
         core::TranscriptionMode::dictation,
         "hola mundo",
         {},
         std::nullopt,
         "hola mundo"},
    };
    for (const auto& c : cases) {
        // A new engine for each row, since a successful load would leave prepared set and the call
        // list filled for the next one.
        FallbackEngine engine;
        engine.installed = c.installed;
        engine.loads = c.loads;
        engine.prepared = c.prepared;
        const core::TranscriptionRequest request("/x.wav", core::VantorilModels::parakeetTDTSpanishBatch,
                                                 {core::SpeechLanguage::spanish}, c.mode);
        base::ManualClock clock;
        const auto run = applyingDriftFallback(engine, request, primaryResult(c.text), c.loadsFallback, clock);
        EXPECT_EQ(engine.calls, c.calls) << c.name;
        EXPECT_EQ(run.report ? std::optional(run.report->action) : std::nullopt, c.action) << c.name;
        if (run.report) {
            EXPECT_EQ(run.report->fallback.rawValue, latin) << c.name;
        }
        EXPECT_EQ(run.result.text, c.printed) << c.name;
        // No row starts from the Spanish text, so finding it in the output means the rerun was
        // swapped in. Skipped and failed passes must leave the time empty.
        EXPECT_EQ(run.rerunProcessingTime.has_value(), c.printed == kSpanish) << c.name;
        // transcribe's line on standard error names the fallback and what the
        // pass did, and is absent when the pass made no attempt.
        const auto notice = driftFallbackNotice(run);
        if (c.action) {
            const std::map<Action, std::string> words = {{Action::skippedNotInstalled, "skippedNotInstalled"},
                                                         {Action::skippedNotResident, "skippedNotResident"},
                                                         {Action::swapped, "swapped"},
                                                         {Action::failed, "failed"}};
            // The id is spelled out rather than taken from the catalog, so a changed id shows up
            // here as a change in what users read. The notice brings its own line end.
            EXPECT_EQ(notice, "Language drift fallback to local.nemotron-multilingual-latin-2240: " +
                                  words.at(*c.action) + "\n")
                << c.name;
        } else {
            EXPECT_FALSE(notice) << c.name;
        }
    }
}

TEST(DriftFallbackRunTest, TheBenchmarkTallyAndCaseResult) {
    BenchmarkDriftFallback tally;
    // A run without any case still lists every counter, as zero, and prints seconds with six
    // decimals.
    EXPECT_EQ(tally.settings(), (std::map<std::string, std::string>{
                                    {"driftFallback", "app"},
                                    {"driftFallbackPreparationSeconds", "0.000000"},
                                    {"driftFallbackSkippedNotInstalledCount", "0"},
                                    {"driftFallbackSkippedNotResidentCount", "0"},
                                    {"driftFallbackKeptCount", "0"},
                                    {"driftFallbackSwappedCount", "0"},
                                    {"driftFallbackFailedCount", "0"},
                                }));

    FallbackEngine engine;
    // The calls below pass false for loading, so without this flag they would be reported as
    // skippedNotResident.
    engine.prepared = true;
    const core::TranscriptionRequest request("/x.wav", core::VantorilModels::parakeetTDTSpanishBatch,
                                             {core::SpeechLanguage::spanish}, core::TranscriptionMode::dictation);
    base::ManualClock clock;
    const auto primary = primaryResult(kDrifted);
    const auto swapped = applyingDriftFallback(engine, request, primary, false, clock);
    tally.record(swapped);
    tally.record(swapped);
    // A case without drift produces no report and must leave the counters alone. In particular it
    // is not counted as kept, as the zero below confirms.
    tally.record(applyingDriftFallback(engine, request, primaryResult("hola mundo"), false, clock));
    // Set directly by the caller; recording runs does not add to it.
    tally.preparationSeconds = 1.5;
    EXPECT_EQ(tally.settings().at("driftFallbackSwappedCount"), "2");
    EXPECT_EQ(tally.settings().at("driftFallbackKeptCount"), "0");
    EXPECT_EQ(tally.settings().at("driftFallbackPreparationSeconds"), "1.500000");

    // A swapped case keeps the benchmarked model's id and adds the rerun's
    // processing time; its words are the fallback's.
    const auto recorded = BenchmarkDriftFallback::caseResult(primary, swapped);
    EXPECT_EQ(recorded.text, kSpanish);
    EXPECT_EQ(recorded.rawText, "raw " + kSpanish);
    EXPECT_EQ(recorded.modelID, core::VantorilModels::parakeetTDTSpanishBatch);
    ASSERT_EQ(recorded.words.size(), 1u);
    EXPECT_EQ(recorded.words[0].text, "el");
    // 2 s from the primary plus 0.25 s from the fallback's metrics. The manual clock never moves
    // here, so the 0.25 cannot be time measured around the call. Both values are exact in binary,
    // which allows a plain equality check.
    EXPECT_EQ(recorded.metrics.processingTime, 2 + 0.25);
    EXPECT_EQ(recorded.metrics.modelConfidence, 0.5);
    // No fallback transcription: the primary as it was.
    EXPECT_EQ(BenchmarkDriftFallback::caseResult(primary, DriftFallbackRun{primary, std::nullopt, std::nullopt}),
              primary);
}

TEST(DriftFallbackRunTest, PreparationLoadsEachInstalledFallbackOnceInIdOrder) {
    FallbackEngine engine;
    // The first and third lists are the same, so a model loaded once per list instead of once per
    // model would appear twice in the calls.
    prepareDriftFallbackModels(engine, {{core::SpeechLanguage::spanish},
                                        {core::SpeechLanguage::english, core::SpeechLanguage::spanish},
                                        {core::SpeechLanguage::spanish}});
    std::vector<std::string> expected;
    for (const auto& languages : std::vector<std::vector<core::SpeechLanguage>>{
             {core::SpeechLanguage::spanish}, {core::SpeechLanguage::english, core::SpeechLanguage::spanish}})
        if (const auto model = core::LanguageDriftFallback::fallbackModel(languages))
            expected.push_back("prepare " + model->rawValue);
    // Sorting comes first because std::unique drops only neighbours that are equal. The shared
    // "prepare " prefix does not affect the order, so this is the order of the ids.
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    // Without this check the comparison below would pass with two empty lists if no language set
    // had a fallback.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(engine.calls, expected);

    FallbackEngine notInstalled;
    // A model that is not installed must not be prepared, so preparation never tries to fetch one.
    notInstalled.installed = false;
    prepareDriftFallbackModels(notInstalled, {{core::SpeechLanguage::spanish}});
    EXPECT_TRUE(notInstalled.calls.empty());
}

TEST(DriftFallbackRunTest, OptionDefaultsDifferByCommand) {
    const CommandLineInput none(std::vector<std::string>{"transcribe"});
    // With the option absent the two commands part ways: transcribe uses the fallback, a benchmark
    // has to ask for it. An explicit value overrides both defaults.
    EXPECT_EQ(driftFallbackForTranscribe(none), DriftFallbackOption::app);
    EXPECT_EQ(driftFallbackForBenchmark(none), DriftFallbackOption::off);
    const CommandLineInput off(std::vector<std::string>{"benchmark", "--drift-fallback", "off"});
    EXPECT_EQ(driftFallbackForTranscribe(off), DriftFallbackOption::off);
    const CommandLineInput app(std::vector<std::string>{"benchmark", "--drift-fallback", "app"});
    EXPECT_EQ(driftFallbackForBenchmark(app), DriftFallbackOption::app);
    const CommandLineInput wrongCase(std::vector<std::string>{"benchmark", "--drift-fallback", "App"});
    // Caught by hand rather than with EXPECT_THROW, because the message is checked too: it repeats
    // the value as typed, and "App" is refused since values are case-sensitive.
    try {
        driftFallbackForBenchmark(wrongCase);
        ADD_FAILURE() << "accepted";
    } catch (const CLIError& error) {
        EXPECT_STREQ(error.what(), "Invalid value for --drift-fallback: App");
    }
}

}  // namespace
}  // namespace vantoril::cli
