// Transcribing a picked file: the gate shared with capture start, the
// failures before and after the engine, what an empty result says about the
// file's signal, and the history entry a transcript becomes.

#include <cmath>

#include "action_fixture.h"
#include "core/catalog/vantoril_models.h"
#include "platform/audio/audio_file_writer.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Models = core::VantorilModels;

// Each test starts from the same working import: a model picked by hand and installed, an engine
// that answers with fixed text, and a readable file on disk. Tests then change one of these before
// calling `transcribe`.
class FileTranscriptionTest : public ActionFixture {
protected:
    const core::SpeechModelID model = Models::parakeetUnifiedEnglishBatch;
    // Only the path is set here, and it relies on `h` from the base class. The file doesn't exist
    // until `SetUp` writes it.
    std::filesystem::path picked = h.scratch.path() / "picked.wav";

    void SetUp() override {
        h.preferences.setUsesAutomaticModel(false);
        h.preferences.setSelectedModelID(model);
        h.engine->install(model, 1000);
        // The outer spaces are deliberate: the history test expects the text without them.
        answer("  the imported words ");
        // 16000 samples at the writer's 16000 Hz mono make one second, matching the
        // `audioDuration` that `answer` reports.
        writeAudio(picked, std::vector<float>(16000, 0.1f));
    }

    void answer(std::string text) {
        // The text is captured by value because the handler runs after `answer` has returned.
        // Echoing `request.modelID` keeps the result consistent with whichever model was asked
        // for.
        h.engine->answerTranscriptions([text](const core::TranscriptionRequest& request) {
            core::TranscriptionMetrics metrics;
            metrics.audioDuration = 1;
            metrics.processingTime = 0.1;
            return core::TranscriptionResult(text, text, request.modelID, {}, {}, {}, metrics);
        });
    }

    static void writeAudio(const std::filesystem::path& path, const std::vector<float>& samples) {
        platform::AudioFileWriter writer(path, platform::AudioContainer::wav, platform::AudioEncoding::float32, 16000,
                                         1);
        // An empty vector skips the write but still opens and closes the file, which gives the "no
        // samples" case its input.
        if (!samples.empty()) writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }

    void transcribe(app::AppStore& store, const std::filesystem::path& file) { run(store.transcribeFile(file)); }
};

TEST_F(FileTranscriptionTest, ATranscriptBecomesTheSelectedHistoryEntry) {
    auto& store = build();
    // Starting from a failed phase shows that an old failure neither blocks an import nor survives
    // it, since the phase must end idle.
    store.setRecordingPhase(RecordingPhase::failed("an earlier dictation"));
    transcribe(store, picked);
    // This has to stop the test on failure, because `front()` on an empty list is undefined.
    ASSERT_EQ(history.entries().size(), 1u);
    const auto& entry = history.entries().front();
    EXPECT_EQ(entry.text, "the imported words");  // presented for dictation
    EXPECT_EQ(entry.languages, std::vector<core::SpeechLanguage>{core::SpeechLanguage::automatic});
    // The entry doesn't claim the user's file as its recording, and the last check confirms that
    // the file is still on disk.
    EXPECT_FALSE(entry.recordingPath.has_value());
    EXPECT_FALSE(entry.bundleIdentifier.has_value());
    EXPECT_EQ(history.selectedID(), entry.id);
    EXPECT_EQ(store.lastTranscript(), entry.text);
    EXPECT_EQ(store.destination(), app::AppDestination::history);
    EXPECT_EQ(store.notice(), "File transcribed");
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
    EXPECT_FALSE(store.isStartPending());
    const auto requests = h.engine->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request's form of "no language chosen".
    EXPECT_EQ(requests[0].languages, std::vector<core::SpeechLanguage>{core::SpeechLanguage::automatic});
    EXPECT_FALSE(requests[0].context.has_value());
    EXPECT_TRUE(std::filesystem::exists(picked));
}

TEST_F(FileTranscriptionTest, AnImportWhileAnythingRunsOnlySaysSo) {
    auto& store = build();
    // Each pass sets just one busy signal: first a `transcribingFile` phase with no pending start,
    // then an idle phase with a pending start. Either alone must refuse the import.
    for (bool pending : {false, true}) {
        store.setRecordingPhase(pending ? RecordingPhase::idle() : RecordingPhase::transcribingFile());
        store.setStartPending(pending);
        transcribe(store, picked);
        EXPECT_EQ(store.notice(), "Finish the current recording before transcribing a file");
        // A refused import must leave the flag as it found it, because a pending start belongs to
        // someone else.
        EXPECT_EQ(store.isStartPending(), pending);
    }
    EXPECT_TRUE(h.engine->requests().empty());
    EXPECT_TRUE(history.entries().empty());
}

TEST_F(FileTranscriptionTest, FailuresLeaveTheFailedPhaseAndReleaseTheGate) {
    struct Case {
        const char* name;
        // Runs inside the loop, not when the table is built, so each case changes the preferences
        // or engine just before its own store is created.
        std::function<void()> setup;
        std::string message;
        // Only the "not installed" case overrides this, as it sends the user to the models page.
        app::AppDestination destination = app::AppDestination::home;
    } cases[] = {
        {"research only", [&] { h.preferences.setSelectedModelID(Models::canary1bV2Benchmark); },
         "The selected model is not available in this build."},
        {"cloud disabled",
         [&] {
             h.preferences.setSelectedModelID(Models::openAITranscribe);
             h.preferences.setCloudAllowed(false);
         },
         "Cloud transcription is disabled."},
        {"not installed", [&] { h.preferences.setSelectedModelID(Models::parakeetUnifiedEnglish640); },
         "Download or configure " + Models::descriptor(Models::parakeetUnifiedEnglish640)->name +
             " before importing audio.",
         app::AppDestination::models},
        {"engine error", [&] { h.engine->answerTranscriptions(nullptr); },
         core::SpeechEngineError::modelNotPrepared(Models::parakeetUnifiedEnglishBatch).what()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case's model choice, which the engine error case needs because it
        // changes only the answer. The cloud setting and the engine's answer aren't restored, so
        // case order matters when adding rows.
        h.preferences.setSelectedModelID(model);
        c.setup();
        auto& store = build();
        transcribe(store, picked);
        EXPECT_EQ(store.recordingPhase(), RecordingPhase::failed(c.message));
        EXPECT_EQ(store.notice(), c.message);
        EXPECT_EQ(store.destination(), c.destination);
        EXPECT_FALSE(store.isStartPending());
        EXPECT_TRUE(history.entries().empty());
        // Must stay last in the loop body, since `store` is a reference to the object destroyed
        // here.
        h.destroyStore();
    }
}

TEST_F(FileTranscriptionTest, AnEmptyResultSaysWhetherTheFileHeldSpeech) {
    // NaN spreads through sums, and ordered comparisons with it are false, so one bad sample can
    // upset a level measurement.
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        // A constant signal has equal peak and RMS, so 0.002 puts both at the same level, and that
        // level still counts as speech.
        std::vector<float> samples;
        std::string notice;
    } cases[] = {
        {"signal at the thresholds", std::vector<float>(1600, 0.002f),
         "Audio contains speech, but the model returned no transcript"},
        {"silence", std::vector<float>(1600, 0.0f), "No speech detected"},
        {"no samples", {}, "No speech detected"},
        {"one NaN",
         [&] {
             std::vector<float> samples(1600, 0.1f);
             // The other 1599 samples are at 0.1, fifty times the level accepted above, yet this
             // single value must turn the notice into "No speech detected".
             samples[800] = nan;
             return samples;
         }(),
         "No speech detected"},
    };
    // Whitespace alone counts as an empty transcript. With the answer fixed, only the file's
    // samples can change the notice.
    answer(" \n ");
    // One store serves all the cases, so each import must return to idle or the next would be
    // refused.
    auto& store = build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = h.scratch.path() / (std::string(c.name) + ".wav");
        writeAudio(file, c.samples);
        transcribe(store, file);
        EXPECT_EQ(store.notice(), c.notice);
        EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
        EXPECT_EQ(store.lastTranscript(), "");
        EXPECT_TRUE(history.entries().empty());
    }
}

}  // namespace
