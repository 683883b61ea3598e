// Finalisation of a stopped dictation: the roads a transcript takes by its
// text, the keep-recording choice and the signal; why a text is only copied;
// the metrics; and what a failed or given-up capture leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "app/delivery/dictation_copy_reason.h"
#include "base/fs/files.h"
#include "base/text/character_set.h"
#include "capture_road_harness.h"
#include "core/engines/speech_engine_error.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Kind = RecordingPhase::Kind;
using DeliveryOutcome = app::DictationDeliveryOutcome;
using Reason = app::DictationCopyReason;
namespace ev = core::diagnostic_events;

// At 16000 samples a second, the rate by which 4800 samples are 0.3 s further down, this is one
// second. That is long enough to reach the engine, so a silent row is judged by its signal and not
// turned away as a tap.
std::vector<float> silence() { return std::vector<float>(16000, 0.0f); }

// Half a second of one sample at the peak in every `period`.
std::vector<float> onePeakIn(std::size_t period) {
    // The length is a whole number of periods, so the share of peaks is exactly one in `period`
    // and the RMS is 0.002 / sqrt(period). For 16 that is 16 * 501 = 8016 samples and 0.002 / 4 =
    // 0.0005; for 17 it is 17 * 471 = 8007 samples and about 0.000485.
    std::vector<float> samples(period * (8000 / period + 1), 0.0f);
    for (std::size_t i = 0; i < samples.size(); i += period) samples[i] = 0.002f;
    return samples;
}

// RMS exactly 0.0005 and peak exactly 0.002: one sample in sixteen at the peak.
std::vector<float> atThresholds() { return onePeakIn(16); }

// The same peak, one sample in seventeen: RMS just under the threshold.
std::vector<float> rmsJustUnder() { return onePeakIn(17); }

// Every sample is 0.0019, so the RMS is 0.0019 too, far above the 0.0005 of the RMS threshold. The
// peak alone falls short of 0.002, which shows that a usable signal needs both values and not
// either of them.
std::vector<float> peakJustUnder() { return std::vector<float>(8000, 0.0019f); }

// Ordinary speech with a single bad sample in it. Comparisons with NaN are false and a sum that
// takes one in becomes NaN, so the expected result is no usable signal, although the other samples
// are loud enough.
std::vector<float> speechWithOneNaN() {
    auto samples = speech();
    samples[8000] = std::numeric_limits<float>::quiet_NaN();
    return samples;
}

// One row of the table: the first three values after the name are what goes in, the rest is what
// must come out. The entry and the recording have separate flags because a delivered text may
// leave an entry without a file.
struct Road {
    const char* name;
    std::string transcript;
    bool keepRecording;
    std::vector<float> samples;
    DeliveryOutcome outcome;
    std::string notice;
    bool entryWritten;
    bool recordingKept;
    // Expected verdict on the samples alone. It does not depend on the text: the row of kept
    // silence is saved and still reports no usable signal.
    bool usableSignal;
};

// Runs each row through a whole dictation and checks the same facts from several sides: the
// notice, the metrics, the insertion, the history entry and the files on disk. A change that moves
// one of them without the others shows up here.
TEST(FinalizationTest, TheTranscriptTakesItsRoadByTextKeepRecordingAndSignal) {
    // The row with the signal exactly at the thresholds has keep-recording off and still expects a
    // kept file: when there was sound but no words, the audio is all the user has left. It also
    // fixes both thresholds as inclusive, since RMS 0.0005 and peak 0.002 count as usable.
    const std::vector<Road> roads = {
        {"text, recording not kept", "hello from the road", false, speech(), DeliveryOutcome::inserted,
         "Inserted in Editor", true, false, true},
        {"text, recording kept", "hello from the road", true, speech(), DeliveryOutcome::inserted, "Inserted in Editor",
         true, true, true},
        {"blank text kept with a signal", " \n ", true, speech(), DeliveryOutcome::saved,
         "Audio saved; transcription unavailable", true, true, true},
        {"blank text kept in silence", " \n", true, silence(), DeliveryOutcome::saved,
         "Recording saved; no speech detected", true, true, false},
        {"empty text, signal exactly at the thresholds", "", false, atThresholds(), DeliveryOutcome::saved,
         "Audio saved; transcription unavailable", true, true, true},
        {"empty text, RMS just under", "", false, rmsJustUnder(), DeliveryOutcome::noSpeech, "No speech detected",
         false, false, false},
        {"empty text, peak just under", "", false, peakJustUnder(), DeliveryOutcome::noSpeech, "No speech detected",
         false, false, false},
        {"empty text, one NaN in speech", "", false, speechWithOneNaN(), DeliveryOutcome::noSpeech,
         "No speech detected", false, false, false},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // A new harness for each row gives it its own history, folder and metrics, so the counts
        // below can be exact instead of differences from the row before.
        CaptureRoadHarness h;
        h.h.preferences.setKeepRecordings(road.keepRecording);
        h.h.engine->answer(road.transcript);
        // What is on disk when the entry is saved: a process ended right
        // after the save must not leave a recording the user does not keep.
        std::optional<std::size_t> onDiskAtSave;
        // Counts the files at the moment the history announces its change, before the road goes
        // on. Looking only after the road has settled would miss a recording that was deleted too
        // late.
        h.history.setEntriesObserver([&] { onDiskAtSave = h.recordingsOnDisk().size(); });
        h.build();
        h.recordAndStop(road.samples);
        ASSERT_TRUE(h.settleIdle());
        // The observer writes to a local that is declared after the harness and therefore
        // destroyed before it. Taking the observer away here keeps a later change of the entries
        // from writing to a variable that is gone.
        h.history.setEntriesObserver({});
        // An observer that never ran leaves the optional empty, and an empty optional equals
        // neither 0 nor 1. The check therefore also proves that the change was announced at all.
        if (road.entryWritten) EXPECT_EQ(onDiskAtSave, road.recordingKept ? 1u : 0u);
        EXPECT_EQ(h.store().notice(), road.notice);
        ASSERT_EQ(h.metrics.size(), 1u);
        const auto& metrics = h.metrics[0];
        EXPECT_EQ(metrics.outcome, road.outcome);
        EXPECT_EQ(metrics.hadUsableSignal, road.usableSignal);
        // In this table the inserted rows are exactly those with words, so the outcome can serve
        // as the expected value. Blanks such as \" \\n \" count as an empty transcript.
        EXPECT_EQ(metrics.transcriptWasEmpty, road.outcome != DeliveryOutcome::inserted);
        EXPECT_EQ(h.insertion.texts.size(), road.outcome == DeliveryOutcome::inserted ? 1u : 0u);
        EXPECT_EQ(h.recordingsOnDisk().size(), road.recordingKept ? 1u : 0u);
        ASSERT_EQ(h.history.entries().size(), road.entryWritten ? 1u : 0u);
        // With no speech there is nothing to save and nothing to insert. The time for history is
        // then zero, while the insertion time is absent, which keeps a call that never happened
        // apart from one that took no time.
        if (road.outcome == DeliveryOutcome::noSpeech) {
            EXPECT_EQ(metrics.historyPersistenceTime, 0);
            EXPECT_FALSE(metrics.insertionCallTime);
        }
        // Rows without an entry end here; the code below takes the front of the list, which must
        // not be done on an empty one.
        if (!road.entryWritten) continue;
        const auto& entry = h.history.entries().front();
        // Both sides are trimmed, so the test does not settle whether a blank transcript is stored
        // with its blanks or as an empty text. It does settle that no words are lost or added.
        EXPECT_EQ(base::text::trimmed(entry.text), base::text::trimmed(road.transcript));
        EXPECT_EQ(entry.recordingPath.has_value(), road.recordingKept);
        if (road.recordingKept) {
            // The kept file holds the audio: not an empty header.
            platform::AudioFileReader reader(*entry.recordingPath);
            // The length is compared in samples: the row of silence must give back 16000. A file
            // cut short would fail here even though it exists and is named by the entry.
            EXPECT_EQ(reader.length(), static_cast<std::int64_t>(road.samples.size()));
        }
    }
}

// One way for a delivery to go. The `before` step sets up the harness, `stalled` lets the
// transcription run long, and the last two fields give the application in front at delivery and
// the expected reason.
struct CopyCase {
    const char* name;
    std::function<void(CaptureRoadHarness&)> before;  // before the store is built
    bool stalled;
    // Absent means that no external application is known when the text arrives. For a stalled
    // capture that is treated like a changed front: the text is copied, not pasted blindly.
    std::optional<std::string> frontAtDelivery;  // the last external application then
    std::optional<Reason> reason;                // absent: pasted
};

// Checks that each obstacle leads to its own reason and that the target and the diagnostics agree
// with it. The front application matters after a stall; without one, the target remembered from
// the start is used whatever is in front by then.
TEST(FinalizationTest, ATranscriptIsPastedIntoItsWindowOrCopiedForOneReason) {
    // Rules are set on the store itself, so this case needs a second step after the build. The
    // preference is switched on first, which leaves the rule for the Editor as the one thing that
    // can stop the insertion.
    auto ruleOff = [](CaptureRoadHarness& h) {
        h.h.preferences.setAutomaticallyInsert(true);
        h.afterBuild = [](app::AppStore& store) {
            app::AppRule rule;
            rule.id = base::UUID::random();
            rule.bundleIdentifier = "org.example.Editor";
            rule.applicationName = "Editor";
            rule.automaticallyInsert = false;
            store.setRules({rule});
        };
    };
    const std::vector<CopyCase> cases = {
        {"never stalled: the target of the start, whatever is in front", {}, false, "org.example.Other", std::nullopt},
        {"stalled, target still in front", {}, true, "org.example.Editor", std::nullopt},
        {"stalled, another application in front", {}, true, "org.example.Other", Reason::frontmostChanged},
        {"stalled, no application known", {}, true, std::nullopt, Reason::frontmostChanged},
        {"meeting", [](CaptureRoadHarness& h) { h.h.preferences.setMode(core::TranscriptionMode::meeting); }, false,
         "org.example.Editor", Reason::meetingMode},
        {"insertion off by the application's rule", ruleOff, false, "org.example.Editor", Reason::ruleInsertionOff},
        {"insertion off in the preferences",
         [](CaptureRoadHarness& h) { h.h.preferences.setAutomaticallyInsert(false); }, false, "org.example.Editor",
         Reason::insertionOff},
        {"paste keystroke failed",
         [](CaptureRoadHarness& h) { h.insertion.outcome = app::DictationInserting::Outcome::pasteFailed; }, false,
         "org.example.Editor", Reason::pasteFailed},
        {"modifier keys still held",
         [](CaptureRoadHarness& h) { h.insertion.outcome = app::DictationInserting::Outcome::modifiersHeld; }, false,
         "org.example.Editor", Reason::modifiersHeld},
        {"a terminal without a paste key",
         [](CaptureRoadHarness& h) { h.insertion.outcome = app::DictationInserting::Outcome::noPasteShortcut; }, false,
         "org.example.Editor", Reason::noPasteShortcut},
        {"nothing read the clipboard after the chord",
         [](CaptureRoadHarness& h) { h.insertion.outcome = app::DictationInserting::Outcome::pasteNotRead; }, false,
         "org.example.Editor", Reason::pasteNotRead},
        {"this application was in front",
         [](CaptureRoadHarness& h) { h.front.bundleIdentifier = "org.vantoril.Vantoril"; }, false, "org.example.Editor",
         Reason::noTarget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRoadHarness h;
        if (c.before) c.before(h);
        h.build();
        if (h.afterBuild) h.afterBuild(h.store());
        // Holds the engine's answer back, so that the test can let time pass and change the front
        // application between the end of the recording and the delivery.
        h.h.engine->transcribeReleased = false;
        // Meetings are heard from the microphone here too.
        h.h.preferences.setMeetingAudioSource(capture::AudioCaptureSource::microphone);
        h.recordAndStop(speech());
        // The clock may move only once the engine has been asked. Moving it earlier would let the
        // time pass before the transcription that is meant to stall.
        ASSERT_TRUE(h.h.runUntil([&] { return h.h.engine->transcribeCalls == 1; }));
        if (c.stalled) {
            // Thirty seconds on the test clock without an answer are enough for the store to
            // report a stall. The check after it makes sure that the stalled rows really test that
            // state.
            h.h.advance(std::chrono::seconds(30));
            ASSERT_TRUE(h.store().captureStall());
        }
        // The front application changes here, long after the recording began with the Editor. In
        // the first row another application is in front by now, and the text must still go to the
        // Editor because nothing stalled.
        h.front.external.reset();
        if (c.frontAtDelivery) h.front.external = app::ExternalApplicationIdentity{"Front", *c.frontAtDelivery};
        h.h.engine->transcribeReleased = true;
        ASSERT_TRUE(h.settleIdle());
        // The insertion is called once on every road, also when the text is merely copied; a
        // missing target is what tells it not to paste. The list of targets therefore has one
        // element in all rows.
        ASSERT_EQ(h.insertion.targets.size(), 1u);
        const auto completed = h.h.events<ev::InsertionCompleted>();
        ASSERT_EQ(completed.size(), 1u);
        if (!c.reason) {
            // The target is more than the application: it carries the window as well, so a paste
            // into another window of the Editor would fail this check.
            EXPECT_EQ(h.insertion.targets[0], (app::InsertionTarget{"org.example.Editor", h.insertion.window}));
            EXPECT_EQ(h.store().notice(), "Inserted in Editor");
            EXPECT_EQ(completed[0].outcome, core::DiagnosticInsertionOutcome::inserted);
            continue;
        }
        // A reason decided before the insertion sends no target: only copied.
        const bool insertionsOwn = *c.reason == Reason::pasteFailed || *c.reason == Reason::modifiersHeld ||
                                   *c.reason == Reason::noPasteShortcut || *c.reason == Reason::pasteNotRead;
        // For the four reasons that the insertion reports itself, a target had to be handed over
        // first, so nothing is demanded of it here. For all others a target would mean that a
        // paste was attempted against the decision.
        if (!insertionsOwn) EXPECT_FALSE(h.insertion.targets[0]);
        // The wording is not spelled out: app::notice and app::diagnosticReason turn the expected
        // reason into the notice and the skip reason. The test pins which reason was chosen and
        // that the user and the diagnostics are told the same one.
        EXPECT_EQ(h.store().notice(), app::notice(*c.reason, std::string("Editor")));
        EXPECT_EQ(completed[0].outcome, core::DiagnosticInsertionOutcome::copied);
        EXPECT_EQ(completed[0].skipReason, app::diagnosticReason(*c.reason));
        EXPECT_EQ(h.metrics.at(0).outcome, DeliveryOutcome::copied);
    }
}

// A paste is watched for the user's corrections only while learning from
// edits is on; an outcome without a paste is never watched.
TEST(FinalizationTest, APasteIsWatchedForCorrectionsOnlyWhileLearningFromEditsIsOn) {
    // The third row keeps learning on but changes the outcome, and the second does the reverse.
    // Together with the first they show that both conditions are needed for a watch.
    struct Case {
        bool learn;
        app::DictationInserting::Outcome outcome;
        std::size_t watches;
    };
    const Case cases[] = {
        {true, app::DictationInserting::Outcome::pasted, 1},
        {false, app::DictationInserting::Outcome::pasted, 0},
        {true, app::DictationInserting::Outcome::pasteNotRead, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.learn) + " " + std::to_string(static_cast<int>(c.outcome)));
        CaptureRoadHarness h;
        h.h.preferences.setLearnFromEdits(c.learn);
        h.insertion.outcome = c.outcome;
        std::vector<std::string> watched;
        // The watcher is replaced while the store is being built, since it is one of the
        // dependencies handed to the store. The replacement records the calls and watches nothing.
        h.build([&](app::AppStoreDependencies& deps) {
            deps.observeInsertionEdits = [&](const std::string& text, const std::string& bundle,
                                             const std::optional<std::string>&) {
                watched.push_back(bundle + ": " + text);
            };
        });
        h.recordAndStop(speech());
        ASSERT_TRUE(h.settleIdle());
        ASSERT_EQ(watched.size(), c.watches);
        // The watch gets the very text that was pasted and the application it went to. Comparing a
        // later edit with any other text would teach corrections the user never made.
        if (c.watches) EXPECT_EQ(watched[0], "org.example.Editor: hello from the road");
    }
}

// Time stands still on the test clock unless the test moves it, so each duration can be checked as
// an exact value. The two seconds fall between the request to the engine and its answer.
TEST(FinalizationTest, MetricsTimeTheRoadFromTheReleaseOnTheStoresClock) {
    CaptureRoadHarness h;
    h.build();
    h.h.engine->transcribeReleased = false;
    h.recordAndStop(speech());
    ASSERT_TRUE(h.h.runUntil([&] { return h.h.engine->transcribeCalls == 1; }));
    // The one step of the clock in this test. A duration that spans the wait for the engine must
    // read 2, one that lies before or after it must read 0.
    h.h.advance(std::chrono::seconds(2));
    h.h.engine->transcribeReleased = true;
    ASSERT_TRUE(h.settleIdle());
    ASSERT_EQ(h.metrics.size(), 1u);
    const auto& m = h.metrics[0];
    EXPECT_EQ(m.modelID, h.history.entries().at(0).modelID);
    EXPECT_DOUBLE_EQ(m.audioDuration, 1.5);
    // The clock moved by two seconds, so 0.25 cannot have been measured on it. The model's own
    // processing time and the wall time of the transcription are separate values and must not be
    // mixed up.
    EXPECT_DOUBLE_EQ(m.modelProcessingTime, 0.25);
    EXPECT_DOUBLE_EQ(m.captureStopTime, 0);
    EXPECT_DOUBLE_EQ(m.transcriptionWallTime, 2);
    // Counted from the release: 0 for stopping the capture, 2 for the transcription and nothing
    // after it. The time to idle comes to the same 2 because delivery and clean-up take no time on
    // this clock.
    EXPECT_DOUBLE_EQ(m.releaseToDeliveryTime, 2);
    EXPECT_DOUBLE_EQ(m.releaseToIdleTime, 2);
    // Present with the value 0, unlike in the rows without speech, where it is absent. The
    // insertion did take place; it merely took no time on the test clock.
    ASSERT_TRUE(m.insertionCallTime);
    EXPECT_DOUBLE_EQ(*m.insertionCallTime, 0);
    EXPECT_EQ(m.outcome, DeliveryOutcome::inserted);
    EXPECT_FALSE(m.transcriptWasEmpty);
    EXPECT_TRUE(m.hadUsableSignal);
    // What the store hands to its listener and what it remembers as the last dictation must be the
    // same, field by field.
    EXPECT_EQ(h.store().lastDictationMetrics(), m);
    // The history entry is the capture's own.
    EXPECT_EQ(h.history.entries().at(0).text, "hello from the road");
    const auto completed = h.h.events<ev::TranscriptionCompleted>();
    ASSERT_EQ(completed.size(), 1u);
    // The diagnostics count in whole milliseconds where the metrics count in seconds: 2 s becomes
    // 2000 and 1.5 s becomes 1500.
    EXPECT_EQ(completed[0].wallMs, 2000);
    EXPECT_EQ(completed[0].audioMs, 1500);
}

// One failing transcription: the user's choice, the state of the history, and then what must be
// left. `entry` and `fileKept` are separate because audio can survive without an entry when the
// history cannot be read.
struct Failure {
    const char* name;
    bool keepRecording;
    // Where history.json stops working: not at all, after it was read (the
    // write fails later), or before (it cannot even be read).
    enum class Broken { no, forWriting, forReading } history;
    // The end of the failure message, which tells what became of the audio. It is empty when the
    // recording was discarded, since then there is nothing to point the user to.
    std::string suffix;
    bool entry;
    bool fileKept;
};

// The transcription fails in every row; what varies is the keep-recording choice and how far the
// history works. The message must never promise an entry that the history refused.
TEST(FinalizationTest, AFailedTranscriptionKeepsOrDiscardsTheAudioAndSaysSo) {
    const std::vector<Failure> cases = {
        {"recordings kept", true, Failure::Broken::no, "; audio saved to History", true, true},
        {"recordings not kept", false, Failure::Broken::no, "", false, false},
        {"recordings kept, history write fails", true, Failure::Broken::forWriting, "; audio saved to History", true,
         true},
        {"recordings kept, history cannot be read", true, Failure::Broken::forReading,
         "; audio preserved; History save failed", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRoadHarness h;
        h.h.preferences.setKeepRecordings(c.keepRecording);
        h.h.engine->transcribeFails = true;
        // A link at its name is never read; a write may fail after the
        // history was read.
        if (c.history == Failure::Broken::forReading) {
            std::filesystem::create_directories(h.root);
            // The link leads to a file that is never made, so the history cannot be read at the
            // start. The folder has to exist before that, because the store has not been built yet
            // and a link needs a place to stand in.
            std::filesystem::create_symlink(h.root / "elsewhere.json", h.root / "history.json");
        }
        h.build();
        // Set after the build, so that the start sees a working history. The entry then appears in
        // the list and the message still says it was saved; the failed write is reported
        // separately.
        if (c.history == Failure::Broken::forWriting) h.historyStore->failWrites = true;
        h.recordAndStop(speech());
        // This road ends in the failed phase, not in idle, so the test waits for the phase itself.
        ASSERT_TRUE(h.h.runUntil([&] { return h.phaseIs(Kind::failed); }));
        const std::string message = h.phase().message();
        // The engine's own description, then what became of the audio.
        EXPECT_TRUE(message.ends_with(c.suffix)) << message;
        // Where the suffix is empty, ends_with is true for any text. This line makes sure that the
        // engine's own description is there as well and that the message is not just the suffix.
        EXPECT_GT(message.size(), c.suffix.size());
        EXPECT_EQ(h.store().notice(), message);
        // A history that could not be saved is a lasting warning naming the
        // file, never a line in the passing notice.
        if (c.history != Failure::Broken::no) {
            // Only the common start of the warning is compared, because the two kinds of broken
            // history go on differently after the file name.
            const std::string told = "History could not be saved to " + (h.root / "history.json").string();
            // The write may fail after the phase has already become failed, so the warning is
            // waited for. The notice is compared once more afterwards, since the late report must
            // not replace the message about the dictation.
            ASSERT_TRUE(h.h.runUntil([&] {
                const auto& warnings = h.store().warnings();
                return std::any_of(warnings.begin(), warnings.end(),
                                   [&](const std::string& warning) { return warning.starts_with(told); });
            }));
            EXPECT_EQ(h.store().notice(), message);
        }
        EXPECT_EQ(h.history.entries().size(), c.entry ? 1u : 0u);
        EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "capsule.fail"), 1);
        EXPECT_TRUE(h.insertion.texts.empty());
        EXPECT_EQ(h.recordingsOnDisk().size(), c.fileKept ? 1u : 0u);
        ASSERT_EQ(h.history.entries().size(), c.entry ? 1u : 0u);
        if (c.entry) {
            // The entry holds no text but names the recording. That is what makes it worth
            // keeping: the audio can be transcribed again from the History page.
            EXPECT_TRUE(h.history.entries()[0].text.empty());
            EXPECT_TRUE(h.history.entries()[0].recordingPath);
        }
        const auto errors = h.h.events<ev::ErrorEvent>();
        // One failed save gives one event, for either kind of broken history. A count of two would
        // mean that the same failure was reported on two roads.
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [](const ev::ErrorEvent& e) { return e.kind.rawValue == "HistoryStore.saveFailed"; }),
                  c.history == Failure::Broken::no ? 0 : 1);
        const auto completed = h.h.events<ev::TranscriptionCompleted>();
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0].outcome, core::DiagnosticOutcome::failed);
    }
}

// Takes the samples by value, so the caller's audio is not touched. The count should not exceed
// the length: resize would fill the rest with zeros and quietly turn the end into silence.
std::vector<float> first(std::vector<float> samples, std::size_t count) {
    samples.resize(count);
    return samples;
}

// A tap of the shortcut holds less audio than a recognition needs: it is no
// failure (no "Needs attention", no failed capsule), only a hint, and no
// engine is asked. Exactly the shortest dictation is transcribed.
TEST(FinalizationTest, ATapOfTheShortcutEndsQuietlyWithAHint) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        bool transcribed;
    };
    // The limit is 0.3 s * 16000 = 4800 samples. With 4799 the dictation is a tap, with 4800 it is
    // transcribed, so an off-by-one in the comparison fails one of the two rows.
    const Case cases[] = {
        {"nothing recorded", {}, false},
        {"speech one sample short of 0.3 s", first(speech(), 4799), false},
        {"speech of 0.3 s", first(speech(), 4800), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRoadHarness h;
        // Keeping recordings is switched on to show that a tap leaves no file and no entry even
        // then.
        h.h.preferences.setKeepRecordings(true);
        // The engine has words ready. If it were asked in spite of the short recording, they would
        // be inserted and the checks below would see them.
        h.h.engine->answer("hello from the road");
        h.build();
        // Taken before the dictation and compared after it: a tap must leave the label as it was,
        // without having to repeat its wording here.
        const std::string status = h.store().statusLabel();
        h.recordAndStop(c.samples);
        ASSERT_TRUE(h.settleIdle());
        EXPECT_EQ(h.store().statusLabel(), status);
        EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "capsule.fail"), 0);
        EXPECT_EQ(h.h.events<ev::TranscriptionCompleted>().size(), c.transcribed ? 1u : 0u);
        if (c.transcribed) {
            EXPECT_EQ(h.insertion.texts.size(), 1u);
            continue;
        }
        EXPECT_EQ(h.store().notice(), "Hold the shortcut while you speak");
        EXPECT_TRUE(h.history.entries().empty());
        EXPECT_TRUE(h.recordingsOnDisk().empty());
        EXPECT_TRUE(h.insertion.texts.empty());
        // A tap still closes with one set of metrics, filed as no speech. Whoever counts
        // dictations sees it end like any other.
        ASSERT_EQ(h.metrics.size(), 1u);
        EXPECT_EQ(h.metrics[0].outcome, DeliveryOutcome::noSpeech);
    }
}

// The engine reports a cancellation though neither the user nor the store asked for one. Treating
// it as a wanted cancel would throw the dictation away without a word.
TEST(FinalizationTest, ACancellationNobodyAskedForIsAFailureThatKeepsTheDictation) {
    CaptureRoadHarness h;
    // Recordings are not to be kept, and an ordinary failure discards the audio under this
    // setting. Here it must survive all the same, with an entry that leads to it.
    h.h.preferences.setKeepRecordings(false);
    h.h.engine->transcribeCancels = true;
    h.build();
    h.recordAndStop(speech());
    ASSERT_TRUE(h.h.runUntil([&] { return h.phaseIs(Kind::failed); }));
    EXPECT_EQ(h.phase().message(), "Transcription was interrupted before it finished; audio saved to History");
    ASSERT_EQ(h.history.entries().size(), 1u);
    ASSERT_TRUE(h.history.entries()[0].recordingPath);
    EXPECT_TRUE(std::filesystem::exists(*h.history.entries()[0].recordingPath));
    const auto completed = h.h.events<ev::TranscriptionCompleted>();
    ASSERT_EQ(completed.size(), 1u);
    // The diagnostics name what the engine reported, a cancellation, while the user sees a
    // failure. The two are meant to differ here.
    EXPECT_EQ(completed[0].outcome, core::DiagnosticOutcome::cancelled);
}

// The user gives up a stalled capture, and the engine answers afterwards. By then the store is
// idle and the user may be elsewhere, so the words may go to the history but must not be pasted.
TEST(FinalizationTest, ATranscriptThatOutlivesItsAbandonedCaptureGoesToHistoryAlone) {
    struct Case {
        const char* name;
        std::string transcript;
        bool saved;
    };
    for (const Case& c : {Case{"words", "hello from the road", true}, Case{"blanks only", " \n\t ", false}}) {
        SCOPED_TRACE(c.name);
        CaptureRoadHarness h;
        auto& store = h.build();
        h.h.engine->answer(c.transcript);
        // The answer is held back past the point where the capture is given up; otherwise the
        // dictation would end on its normal road.
        h.h.engine->transcribeReleased = false;
        h.recordAndStop(speech());
        ASSERT_TRUE(h.h.runUntil([&] { return h.h.engine->transcribeCalls == 1; }));
        h.h.advance(std::chrono::seconds(30));
        ASSERT_TRUE(store.captureStall());
        store.cancelCapture();  // Escape gives up the stalled capture
        ASSERT_TRUE(h.h.runUntil([&] { return h.phaseIs(Kind::idle); }));
        EXPECT_EQ(store.notice(), "Transcription took too long; recording discarded");
        // The recording is gone as soon as the capture is given up, before the engine has
        // answered. That is why the late entry further down has no recording to name.
        EXPECT_TRUE(h.recordingsOnDisk().empty());
        h.h.engine->transcribeReleased = true;
        // The late transcript is handled right after its completion is logged.
        ASSERT_TRUE(h.h.runUntil([&] {
            // Looks for a success among all completions instead of taking the first, so that an
            // event of the abandoned capture cannot end the wait too early.
            const auto completed = h.h.events<ev::TranscriptionCompleted>();
            return std::any_of(completed.begin(), completed.end(), [](const ev::TranscriptionCompleted& e) {
                return e.outcome == core::DiagnosticOutcome::succeeded;
            });
        }));
        // The event is logged before the transcript is handled, so the rest of the work has to run
        // out first. Without this the checks for things that must not happen could pass merely
        // because they came too soon.
        h.h.executor.runUntilIdle();
        EXPECT_TRUE(h.insertion.texts.empty());
        // The given-up capture is not a finished dictation, so its late answer must not add any
        // metrics.
        EXPECT_TRUE(h.metrics.empty());
        const auto completed = h.h.events<ev::InsertionCompleted>();
        if (!c.saved) {
            EXPECT_TRUE(h.history.entries().empty()) << "a transcript of blanks is no entry";
            EXPECT_EQ(store.notice(), "Transcription took too long; recording discarded");
            EXPECT_TRUE(completed.empty());
            continue;
        }
        ASSERT_EQ(h.history.entries().size(), 1u);
        EXPECT_EQ(h.history.entries()[0].text, c.transcript);
        // An entry with a path here would point to the recording that was discarded when the
        // capture was given up.
        EXPECT_FALSE(h.history.entries()[0].recordingPath);
        EXPECT_EQ(store.notice(), "A late transcript was saved to History");
        ASSERT_EQ(completed.size(), 1u);
        // The late transcript is reported as an insertion that was skipped because of the stall,
        // so the diagnostics can account for words that were never pasted.
        EXPECT_EQ(completed[0].skipReason, core::DiagnosticInsertionSkipReason::stalled);
    }
}

// The delivery and the saving of the entry fail independently. The text reaches the Editor, so the
// dictation counts as a success, and the trouble with the file is told beside it.
TEST(FinalizationTest, APastedDictationWhoseHistorySaveFailsSaysSoAndKeepsNoRecording) {
    CaptureRoadHarness h;
    h.h.preferences.setKeepRecordings(false);
    h.build();
    // Switched on after the build, which leaves the start untouched and makes the write of this
    // dictation's entry the one that fails.
    h.historyStore->failWrites = true;
    h.recordAndStop(speech());
    ASSERT_TRUE(h.settleIdle());
    EXPECT_EQ(h.insertion.texts, std::vector<std::string>{"hello from the road"});
    // The entry is shown; its write failed on the history's thread afterwards:
    // a lasting warning names the file, the notice says only what happened.
    ASSERT_TRUE(h.h.runUntil([&] { return !h.store().warnings().empty(); }));
    // The whole list is compared, so a second warning about the same file would fail as well.
    EXPECT_EQ(h.store().warnings(),
              std::vector<std::string>{"History could not be saved to " + (h.root / "history.json").string() +
                                       "; recent changes are not saved yet"});
    EXPECT_EQ(h.store().notice(), "Inserted in Editor");
    const auto errors = h.h.events<ev::ErrorEvent>();
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const ev::ErrorEvent& e) { return e.kind.rawValue == "HistoryStore.saveFailed"; }),
              1);
    // The entry stays in the list although it is not on disk. The recording is removed regardless,
    // since the failed write does not override the user's choice not to keep it.
    EXPECT_EQ(h.history.entries().size(), 1u);
    EXPECT_TRUE(h.recordingsOnDisk().empty());
}

// history.json is a link that leads to nothing when the application starts;
// the user then makes the file it leads to, with their own history. The
// dictations are delivered; each one's entry is refused, the warning saying
// how the link stands at that dictation, and the user's history is never
// written over: the next start reads it.
TEST(FinalizationTest, AHistoryLinkMendedWhileRunningKeepsTheUsersHistoryAndEachWarningSaysWhy) {
    CaptureRoadHarness h;
    const std::filesystem::path link = h.root / "history.json";
    const std::filesystem::path target = h.root / "dotfiles" / "history.json";
    std::filesystem::create_directories(h.root);
    // Made before the build, so that the start already meets a link whose target and target folder
    // do not exist.
    std::filesystem::create_symlink(target, link);
    h.build();
    // A fatal assertion inside the lambda leaves the lambda but not the test, so a dictation that
    // does not settle is recorded here and the test goes on to its next wait.
    const auto dictate = [&] {
        h.recordAndStop(speech());
        ASSERT_TRUE(h.settleIdle());
    };
    const std::string notSaved = "History could not be saved to " + link.string() + ": ";

    dictate();
    const std::string broken = notSaved + "it is a link to " + target.string() +
                               ", which does not exist; changes are not saved until it leads to a file and Vantoril "
                               "starts again";
    // The list must hold exactly this warning. The same comparison after the second dictation
    // proves that the new text took the place of the old one and was not added to it.
    ASSERT_TRUE(h.h.runUntil([&] { return h.store().warnings() == std::vector<std::string>{broken}; }))
        << h.store().warnings().size();

    app::HistoryEntry users;
    users.id = base::UUID::random();
    users.createdAt = startDate();
    users.text = "the user's own";
    users.modelID = core::SpeechModelID("local.a");
    // Written through a store on the target's own folder, so the file is a valid history that the
    // running application could have read, had it been there at the start.
    app::HistoryStore(target.parent_path()).write({users});
    const std::string usersText = base::fs::readTextFile(target);
    dictate();
    // The link now leads to a real file, yet saving stays refused: the application never read that
    // file, and writing its own entries would erase what the user put there.
    const std::string mended = notSaved +
                               "it led to no file when Vantoril started, so it was not read; changes are not saved "
                               "until Vantoril starts again";
    ASSERT_TRUE(h.h.runUntil([&] { return h.store().warnings() == std::vector<std::string>{mended}; }))
        << h.store().warnings().back();
    EXPECT_EQ(h.insertion.texts, (std::vector<std::string>{"hello from the road", "hello from the road"}));
    // Waits for writes still under way. Without it the file could look untouched simply because
    // the write that would spoil it had not happened yet.
    h.history.flush();
    EXPECT_EQ(base::fs::readTextFile(target), usersText);
    // A new store reads through the link, as the next start would. It finds the user's one entry
    // and neither of the two dictations.
    EXPECT_EQ(app::HistoryStore(h.root).read().entries, std::vector<app::HistoryEntry>{users});
}

// A folder takes history.json's place while the application runs (after a
// save that failed for another reason): the next dictation's save keeps it
// aside, whole, and writes every entry; the user is told once where it went,
// and the warning of the failed save goes.
TEST(FinalizationTest, AFolderInTheHistoryFilesPlaceIsKeptAsideByTheNextDictationAndTheUserToldWhere) {
    CaptureRoadHarness h;
    h.build();
    const std::filesystem::path file = h.root / "history.json";
    // Reads the file afresh with a store of its own, so it shows what is on disk and not what the
    // running history holds in memory.
    const auto stored = [&] { return app::HistoryStore(h.root).read().entries; };
    const auto dictate = [&] {
        h.recordAndStop(speech());
        ASSERT_TRUE(h.settleIdle());
    };
    dictate();
    ASSERT_TRUE(h.h.runUntil([&] { return stored().size() == 1; }));

    // This dictation's entry exists in memory alone. It must reach the disk with the next
    // successful save, although nobody saves it by name again.
    h.historyStore->failWrites = true;
    dictate();
    const std::string notSaved =
        "History could not be saved to " + file.string() + "; recent changes are not saved yet";
    ASSERT_TRUE(h.h.runUntil([&] { return h.store().warnings() == std::vector<std::string>{notSaved}; }));
    h.historyStore->failWrites = false;

    std::filesystem::remove(file);
    // The folder has content, so it can neither be replaced by a file nor be removed as an empty
    // folder without losing something.
    std::filesystem::create_directories(file / "in the way");
    std::ofstream(file / "in the way" / "kept") << "x";
    dictate();
    // Three entries, not two: the first was written, the second failed to be written, and the
    // third save writes the full list. The file type is tested first, so the history is not read
    // while the folder is still in its place.
    ASSERT_TRUE(h.h.runUntil([&] { return std::filesystem::is_regular_file(file) && stored().size() == 3; }));
    std::vector<std::filesystem::path> aside;
    // The rest of the name varies, so the folder is found by its prefix. Exactly one match is
    // expected: one obstacle, moved once.
    for (const auto& item : std::filesystem::directory_iterator(h.root))
        if (item.path().filename().string().starts_with("history.unreadable-")) aside.push_back(item.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(base::fs::readTextFile(aside[0] / "in the way" / "kept"), "x");
    const std::vector<std::string> told = {"Something stood in the place of " + file.string() + " and was kept as " +
                                           aside[0].string() + "; the file was saved anew"};
    ASSERT_TRUE(h.h.runUntil([&] { return h.store().warnings() == told; })) << "not-saved warning withdrawn";
    EXPECT_EQ(stored(), h.history.entries()) << "the file holds every entry the page shows";

    // A further save finds an ordinary file and has nothing to move. The wait for four entries
    // makes sure it really took place before the warnings are compared again.
    dictate();
    ASSERT_TRUE(h.h.runUntil([&] { return stored().size() == 4; }));
    h.h.executor.runUntilIdle();
    EXPECT_EQ(h.store().warnings(), told) << "told once";
}

}  // namespace

namespace {

// The boundary for a review: a meeting of 60.0 seconds is reviewed, one of 59.9 is not.
struct Meeting {
    const char* name;
    double seconds;
    bool reviewed;
};

TEST(MeetingReviewTest, ALongSpanishMeetingIsReviewedOnceAndItsEntryReplaced) {
    for (const auto& c : {Meeting{"a minute", 60.0, true}, Meeting{"just under a minute", 59.9, false}}) {
        SCOPED_TRACE(c.name);
        CaptureRoadHarness h;
        h.h.preferences.setMode(core::TranscriptionMode::meeting);
        h.h.preferences.setMeetingAudioSource(capture::AudioCaptureSource::microphone);
        h.h.preferences.setReviewLongMeetings(true);
        // The automatic choice of a model is switched off, so that the Spanish model set on the
        // next line is the one in use in both rows.
        h.h.preferences.setUsesAutomaticModel(false);
        h.h.preferences.setSelectedModelID(core::VantorilModels::parakeetTDTSpanishBatch);
        // The length comes with the engine's answer. Both rows record the same short speech, so
        // the review must be decided by this reported length.
        h.h.engine->answer("hola a todos", c.seconds);
        std::vector<std::pair<base::UUID, std::filesystem::path>> reviews;
        auto& store = h.build([&](app::AppStoreDependencies& deps) {
            // The reviewer is a coroutine that notes each call and returns the transcript with one
            // word changed. Its arguments are taken by value, which keeps them alive in the
            // coroutine for as long as it runs.
            deps.reviewMeetingQuality =
                [&reviews](base::UUID id, std::filesystem::path audio, core::TranscriptionResult primary,
                           std::vector<core::SpeechLanguage>) -> base::Async<core::MeetingQualityPassOutcome> {
                reviews.emplace_back(id, audio);
                core::MeetingQualityPassOutcome outcome;
                outcome.result = primary;
                outcome.result.text = "hola a todas";
                outcome.report.state = core::MeetingQualityReviewState::improved;
                co_return outcome;
            };
        });
        h.recordAndStop(speech());
        ASSERT_TRUE(h.settleIdle());
        // The store is idle again before the review has to be over. The entry may still change
        // until the task is gone, so it is read only after this wait.
        ASSERT_TRUE(h.h.runUntil([&] { return !store.meetingQualityTask(); }));
        ASSERT_EQ(h.history.entries().size(), 1u);
        const auto& entry = h.history.entries()[0];
        ASSERT_EQ(reviews.size(), c.reviewed ? 1u : 0u);
        EXPECT_FALSE(store.meetingQualityEntryID());
        if (!c.reviewed) {
            EXPECT_FALSE(entry.meetingQualityReport);
            EXPECT_FALSE(entry.originalRawText);
            continue;
        }
        EXPECT_EQ(reviews[0].first, entry.id);
        // The review must hear the recording that the entry names, not a copy or an intermediate
        // file.
        EXPECT_EQ(reviews[0].second.string(), entry.recordingPath);
        EXPECT_EQ(entry.text, "hola a todas");
        // The first transcript is kept beside the improved one, so the review does not destroy
        // what was heard at first.
        EXPECT_EQ(entry.originalRawText, "hola a todos");
        ASSERT_TRUE(entry.meetingQualityReport);
        EXPECT_EQ(entry.meetingQualityReport->state, core::MeetingQualityReviewState::improved);
    }
}

}  // namespace
