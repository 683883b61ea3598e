// Capture start: the settings a capture runs with, the checks that refuse
// it, and the checkpoints at which a release or Escape that arrived while
// the start waited takes effect.

#include <gtest/gtest.h>

#include <algorithm>

#include "capture_road_harness.h"
#include "support/common/small_file_system.h"
#include "support/common/unwritable_folder.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Kind = RecordingPhase::Kind;
namespace ev = core::diagnostic_events;

bool contains(const StepLog& log, const std::string& step) {
    return std::find(log.begin(), log.end(), step) != log.end();
}

// Looks the model up by its status, so no id has to be named here. Gives nothing when the
// catalogue has no such model.
std::optional<core::SpeechModelID> researchOnlyRuleModel() {
    for (const auto& descriptor : core::VantorilModels::all()) {
        if (descriptor.integrationStatus == core::ModelIntegrationStatus::researchOnly) return descriptor.id;
    }
    return std::nullopt;
}

// The bundle identifier must match the one FrontApplication reports, capital E included, or the
// rule would not apply to a capture started in front of it. An empty model leaves the choice of
// model to the preferences.
app::AppRule editorRule(std::optional<core::SpeechModelID> model) {
    app::AppRule rule;
    rule.id = base::UUID::random();
    rule.bundleIdentifier = "org.example.Editor";
    rule.applicationName = "Editor";
    rule.modelID = std::move(model);
    rule.automaticallyInsert = true;
    return rule;
}

TEST(CaptureStartTest, APressOpensTheCaptureForTheApplicationAndWindowInFront) {
    CaptureRoadHarness road;
    road.build();
    road.store().beginFromHotkey();
    ASSERT_TRUE(road.reach(Kind::recording));
    const auto& session = road.store().captureSession();
    EXPECT_EQ(session.insertionTarget, "org.example.Editor");
    EXPECT_EQ(session.insertionTargetWindow, road.insertion.window);
    ASSERT_TRUE(session.context);
    EXPECT_EQ(session.context->applicationName, "Editor");
    // The harness turns on the application context but not the selected text, and FrontApplication
    // hands out its selection only when asked for it.
    EXPECT_FALSE(session.context->selectedText);
    ASSERT_TRUE(session.recordingURL);
    EXPECT_EQ(session.recordingURL->parent_path(), road.files.directory());
    // The file is there while the capture runs, although the harness turns keeping recordings off.
    EXPECT_TRUE(std::filesystem::exists(*session.recordingURL));
    // A local dictation from the microphone keeps its samples for one batch.
    EXPECT_EQ(road.transport.lastSource, capture::AudioCaptureSource::microphone);
    EXPECT_TRUE(road.transport.retaining);
    EXPECT_TRUE(session.usesBufferedBatchCapture);
    ASSERT_TRUE(road.capsule.presentation);
    EXPECT_EQ(road.capsule.presentation->modeName, "Dictation");
    // Cue and media first, the capsule before the transport, listening last.
    EXPECT_LT(positionOf(road.log, "cue.start"), positionOf(road.log, "media.begin"));
    // positionOf gives the log's size for a missing step, so a step on the left of one of these
    // comparisons must really have been logged.
    EXPECT_LT(positionOf(road.log, "media.begin"), positionOf(road.log, "capsule.preparing"));
    EXPECT_LT(positionOf(road.log, "capsule.preparing"), positionOf(road.log, "transport.start"));
    EXPECT_LT(positionOf(road.log, "transport.start"), positionOf(road.log, "capsule.listening"));
    EXPECT_FALSE(road.store().isStartPending());
    const auto phases = road.h.events<ev::CapturePhase>();
    // At least two phases must be there before they are indexed.
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[0].to, core::DiagnosticCapturePhase::preparing);
    // The press brings about the preparing phase. The change to recording comes later from the
    // start itself, hence the other trigger below.
    EXPECT_EQ(phases[0].trigger, core::DiagnosticPhaseTrigger::hotkey);
    EXPECT_EQ(phases[1].to, core::DiagnosticCapturePhase::recording);
    EXPECT_EQ(phases[1].trigger, core::DiagnosticPhaseTrigger::system);
}

TEST(CaptureStartTest, ThisApplicationInFrontIsNoTargetAndSelectedTextFollowsThePreference) {
    CaptureRoadHarness road;
    // The same identifier that build() gives the store as its own.
    road.front.bundleIdentifier = "org.vantoril.Vantoril";
    road.h.preferences.setCaptureSelectedText(true);
    road.build();
    road.store().beginFromHotkey();
    ASSERT_TRUE(road.reach(Kind::recording));
    EXPECT_FALSE(road.store().captureSession().insertionTarget);
    EXPECT_FALSE(road.store().captureSession().insertionTargetWindow);
    // Having no target does not stop the context from being captured, selection included.
    ASSERT_TRUE(road.store().captureSession().context);
    EXPECT_EQ(road.store().captureSession().context->selectedText, "selected words");
}

// A compositor that gives our capsule the keyboard when it is clicked puts
// our window in front: the dictation is for the application before it,
// whose window is found again by its id, not the capsule's.
TEST(CaptureStartTest, WithOurWindowInFrontTheTargetIsTheApplicationBeforeItWithoutOurWindow) {
    CaptureRoadHarness road;
    // The harness leaves the window's owner unknown. Here it is this application, while
    // FrontApplication still names the editor as the application in front.
    road.insertion.application = "org.vantoril.Vantoril";
    road.build();
    road.store().beginFromHotkey();
    ASSERT_TRUE(road.reach(Kind::recording));
    EXPECT_EQ(road.store().captureSession().insertionTarget, "org.example.Editor");
    // Application and window are decided apart: the editor stays the target, and the window id is
    // left out because that window belongs to us.
    EXPECT_FALSE(road.store().captureSession().insertionTargetWindow);
}

TEST(CaptureStartTest, DuringSetupThePracticeTextIsNeverPastedIntoTheApplicationBehind) {
    CaptureRoadHarness road;
    // Overrides the harness constructor, which marks the setup as done.
    road.h.preferences.setOnboardingComplete(false);
    road.build();
    road.store().beginFromHotkey();
    ASSERT_TRUE(road.reach(Kind::recording));
    EXPECT_FALSE(road.store().captureSession().insertionTarget);
    road.transport.feed(speech());
    road.store().endFromHotkey();
    ASSERT_TRUE(road.settleIdle());
    // The insertion is still called once, but with an empty target. RecordingInsertion then
    // answers noTarget where it would otherwise say pasted.
    ASSERT_EQ(road.insertion.targets.size(), 1u);
    EXPECT_FALSE(road.insertion.targets[0]);
    // The practice text is not lost: it is the last transcript, and it completes the practice
    // step.
    EXPECT_EQ(road.store().lastTranscript(), "hello from the road");
    EXPECT_TRUE(road.h.preferences.onboardingPracticeComplete());
}

// Compared whole with both the failed phase and the notice, so it has to match the message word
// for word.
const std::string kNoSoundServer =
    "The sound server (PulseAudio) cannot be reached, so no microphone can be recorded. Start the sound server, or "
    "log out and back in, then try again.";

// One way for a start to be refused. arrange has to build the store itself, because some cases
// replace a dependency during the build, some change preferences or the engine before it, and
// rules can be set only after it. opensModelsPage is true where the user can help by getting the
// model.
struct RefusedStart {
    const char* name;
    std::function<void(CaptureRoadHarness&)> arrange;
    std::string message;
    bool opensModelsPage;
};

TEST(CaptureStartTest, ChecksRefuseTheCaptureBeforeAnythingOpens) {
    // The model that the last case uninstalls. The harness installs the whole catalogue, so the
    // other cases do not fail for want of a model.
    const auto model = core::VantorilModels::local().front().id;
    const std::vector<RefusedStart> cases = {
        {"the sound server refused the microphone",
         [](CaptureRoadHarness& road) {
             // The function given to build() runs after the harness has set its own dependencies,
             // so what it assigns is what the store gets.
             road.build([](app::AppStoreDependencies& deps) {
                 deps.requestMicrophoneAccess = []() -> base::Async<app::MicrophoneAccess> {
                     co_return app::MicrophoneAccess::refused;
                 };
             });
         },
         "Microphone access is required for the selected capture source.", false},
        {"no sound server to reach",
         [](CaptureRoadHarness& road) {
             road.build([](app::AppStoreDependencies& deps) {
                 deps.requestMicrophoneAccess = []() -> base::Async<app::MicrophoneAccess> {
                     co_return app::MicrophoneAccess::soundServerUnreachable;
                 };
             });
         },
         kNoSoundServer, false},
        {"research-only model",
         [](CaptureRoadHarness& road) {
             // The store must exist before it can take rules. The rule brings in the unusable
             // model for the editor in front and leaves the preferences alone.
             road.build();
             road.store().setRules({editorRule(researchOnlyRuleModel())});
         },
         "The selected model is not available in this build.", false},
        {"cloud model while cloud use is off",
         [](CaptureRoadHarness& road) {
             // Without this rule's cloud model the preference alone would refuse nothing, so the
             // case needs both.
             road.h.preferences.setCloudAllowed(false);
             road.build();
             road.store().setRules({editorRule(core::VantorilModels::cloud().front().id)});
         },
         "Cloud transcription is disabled. Enable it explicitly in Settings.", false},
        {"model not installed",
         [&](CaptureRoadHarness& road) {
             road.h.engine->uninstall(model);
             road.build();
             road.store().setRules({editorRule(model)});
         },
         "Download or configure " + core::VantorilModels::descriptor(model)->name + " before recording.", true},
    };
    // Without such a model, editorRule would get an empty id and make a rule that refuses nothing.
    // This stops the test before the cases run.
    ASSERT_TRUE(researchOnlyRuleModel());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so the log, the counts and the notice of one refusal do not
        // reach the next.
        CaptureRoadHarness road;
        c.arrange(road);
        road.store().beginFromHotkey();
        ASSERT_TRUE(road.h.runUntil([&] { return !road.store().isStartPending(); }));
        EXPECT_EQ(road.phase(), RecordingPhase::failed(c.message));
        EXPECT_EQ(road.store().notice(), c.message);
        // The refusal comes before the transport, the capsule and the session: none of them has
        // been touched.
        EXPECT_EQ(road.transport.starts, 0);
        EXPECT_FALSE(contains(road.log, "capsule.preparing"));
        EXPECT_FALSE(road.store().captureSession().id);
        // Compares both ways: the missing model must lead to the models page, and the other
        // refusals must not.
        EXPECT_EQ(road.store().destination() == app::AppDestination::models, c.opensModelsPage);
    }
}

TEST(CaptureStartTest, AReleaseDuringTheChecksEndsTheStartWithoutATrace) {
    CaptureRoadHarness road;
    // Closed from the beginning, so the start stays in the microphone check until the test opens
    // it.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    road.build([&](app::AppStoreDependencies& deps) {
        deps.requestMicrophoneAccess = [gate]() -> base::Async<app::MicrophoneAccess> {
            auto wait = passGate(gate);
            co_await wait;
            co_return app::MicrophoneAccess::available;
        };
    });
    road.store().beginFromHotkey();
    ASSERT_TRUE(road.h.runUntil([&] { return road.store().isStartPending(); }));
    // The release arrives while the check is still waiting. Opening the gate afterwards lets the
    // start go on and find it.
    road.store().endFromHotkey();
    *gate = true;
    ASSERT_TRUE(road.h.runUntil([&] { return !road.store().isStartPending(); }));
    EXPECT_TRUE(road.phaseIs(Kind::idle));
    EXPECT_EQ(road.transport.starts, 0);
    // Cue, media, capsule and transport share this log, so an empty one shows that not even the
    // start cue was played.
    EXPECT_TRUE(road.log.empty());
    EXPECT_FALSE(road.store().notice());
    // No phase event either: the start ended before the preparing phase was entered.
    EXPECT_TRUE(road.h.events<ev::CapturePhase>().empty());
}

TEST(CaptureStartTest, AReleaseDuringTheTransportStartKeepsTheAudioAndFinalisesWithoutRecording) {
    CaptureRoadHarness road;
    road.build();
    *road.transport.startGate = false;
    road.store().beginFromHotkey();
    // FakeTransport counts a start before it waits at its gate, so a count of 1 here means that
    // the start is under way and has not returned.
    ASSERT_TRUE(road.h.runUntil([&] { return road.transport.starts == 1; }));
    EXPECT_TRUE(road.phaseIs(Kind::preparing));
    // The release moves the capture to finalizing while the transport is still starting. The stop
    // has to wait for the start to return.
    road.store().endFromHotkey();
    road.h.executor.runUntilIdle();
    ASSERT_TRUE(road.phaseIs(Kind::finalizing));
    EXPECT_EQ(road.transport.stops, 0);  // the start owns the transport until it returns
    // What the microphone heard before the start returned is kept.
    road.transport.feed(speech());
    *road.transport.startGate = true;
    ASSERT_TRUE(road.settleIdle());
    // Stopped exactly once, by the time the delayed start has been dealt with.
    EXPECT_EQ(road.transport.stops, 1);
    ASSERT_EQ(road.history.entries().size(), 1u);
    EXPECT_EQ(road.history.entries().front().text, "hello from the road");
    // The capture went from preparing to finalizing. A recording phase here would mean that the
    // release was noticed too late.
    for (const auto& phase : road.h.events<ev::CapturePhase>()) {
        EXPECT_NE(phase.to, core::DiagnosticCapturePhase::recording);
    }
}

// A press while the model still loads: the microphone opens at once, so the
// first words are not lost, the capture waits in the preparing phase, and a
// release before the model is ready transcribes the whole audio once it is.
TEST(CaptureStartTest, APressWhileTheModelLoadsRecordsAtOnceAndTranscribesOnceReady) {
    CaptureRoadHarness road;
    road.build();
    // Holds the engine's preparation until it is set to true further down.
    road.h.engine->released = false;
    road.store().beginFromHotkey();
    // Waits for both, in whichever order they come: the model has begun to load and the microphone
    // has been asked to start.
    ASSERT_TRUE(road.h.runUntil([&] { return road.h.engine->prepareCalls >= 1 && road.transport.starts == 1; }));
    EXPECT_LT(positionOf(road.log, "transport.start"), road.log.size());
    EXPECT_TRUE(road.phaseIs(Kind::preparing));
    EXPECT_EQ(road.store().statusLabel(), "Preparing model");
    EXPECT_TRUE(contains(road.log, "capsule.preparing"));
    // An open microphone is not enough for the capsule to show listening while the model is not
    // ready.
    EXPECT_FALSE(contains(road.log, "capsule.listening"));

    // Two seconds at 16000 samples each make 32000 samples. The engine's sample count is compared
    // with this at the end, so a lost beginning would show.
    road.transport.feed(speech(2.0));
    road.store().endFromHotkey();
    // Lets the store do all it can while the model is held, so the count of zero below is not just
    // a matter of timing.
    road.h.executor.runUntilIdle();
    ASSERT_TRUE(road.phaseIs(Kind::finalizing));
    EXPECT_EQ(road.h.engine->transcribeCalls, 0) << "transcribed before the model was ready";

    // The model becomes ready after the release. The waiting capture now goes on to one
    // transcription and one insertion.
    road.h.engine->released = true;
    ASSERT_TRUE(road.settleIdle());
    EXPECT_EQ(road.h.engine->transcribeCalls, 1);
    ASSERT_EQ(road.history.entries().size(), 1u);
    EXPECT_EQ(road.history.entries().front().text, "hello from the road");
    EXPECT_EQ(road.h.engine->sampleCount(), speech(2.0).size()) << "audio heard before the model was ready was lost";
    ASSERT_EQ(road.insertion.texts.size(), 1u);
    EXPECT_EQ(road.insertion.texts[0], "hello from the road");
    for (const auto& phase : road.h.events<ev::CapturePhase>()) {
        EXPECT_NE(phase.to, core::DiagnosticCapturePhase::recording);
    }
}

// Escape must win whichever way the transport start turns out, so the test runs once for each
// outcome.
struct CancelledStart {
    const char* name;
    bool startFails;
};

TEST(CaptureStartTest, EscapeDuringTheTransportStartAbortsWhenTheStartReturns) {
    for (const auto& c : {CancelledStart{"start succeeds", false}, CancelledStart{"start fails", true}}) {
        SCOPED_TRACE(c.name);
        CaptureRoadHarness road;
        road.build();
        *road.transport.startGate = false;
        // FakeTransport looks at this after its gate has opened, so the failure comes after Escape
        // and not before it.
        road.transport.startFails = c.startFails;
        road.store().beginFromHotkey();
        ASSERT_TRUE(road.h.runUntil([&] { return road.transport.starts == 1; }));
        // A copy of the path, taken while the capture is running, so the file can still be checked
        // once the capture has ended.
        const auto recording = road.store().captureSession().recordingURL;
        ASSERT_TRUE(recording);
        road.store().cancelCapture();
        // Checked before the store runs again: the phase and the capsule change within the call,
        // although the abort itself has to wait.
        EXPECT_TRUE(road.phaseIs(Kind::finalizing));
        EXPECT_TRUE(contains(road.log, "capsule.hide"));
        road.h.executor.runUntilIdle();
        EXPECT_EQ(road.transport.stops, 0);  // no abort while the start is in flight
        *road.transport.startGate = true;
        // Idle is expected even when the start fails. After Escape the user is told of the
        // cancellation, not of the device error.
        ASSERT_TRUE(road.settleIdle());
        EXPECT_EQ(road.store().notice(), "Recording canceled");
        // The file was created before the transport started, so cancelling has to remove it.
        // Nothing goes to the history or to the engine.
        EXPECT_FALSE(std::filesystem::exists(*recording));
        EXPECT_TRUE(road.history.entries().empty());
        EXPECT_EQ(road.h.engine->transcribeCalls, 0);
    }
}

TEST(CaptureStartTest, AFailingTransportStartFailsTheCaptureAndRemovesItsFile) {
    CaptureRoadHarness road;
    road.build();
    road.transport.startFails = true;
    road.store().beginFromHotkey();
    // Waits for the transport as well, so the condition cannot be met before the start has reached
    // it.
    ASSERT_TRUE(road.h.runUntil([&] { return !road.store().isStartPending() && road.transport.starts == 1; }));
    // The text of the exception thrown by the transport becomes the failure message unchanged.
    EXPECT_EQ(road.phase(), RecordingPhase::failed("The input device could not start."));
    EXPECT_TRUE(contains(road.log, "capsule.fail"));
    // The capture's file already existed when the transport failed, and it must not be left behind
    // as an empty recording.
    EXPECT_TRUE(road.recordingsOnDisk().empty());
    const auto errors = road.h.events<ev::ErrorEvent>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].stage, core::DiagnosticErrorStage::captureStart);
}

TEST(CaptureStartTest, APreparationCancelledByAnotherHandFailsTheCaptureAndKeepsItsAudio) {
    CaptureRoadHarness road;
    // Recordings are off, so the audio found in the history below is kept because the capture
    // failed, not because of the preference.
    road.h.preferences.setKeepRecordings(false);
    road.build();
    road.h.engine->released = false;
    road.store().beginFromHotkey();
    ASSERT_TRUE(road.h.runUntil([&] { return road.h.engine->prepareCalls == 1; }));
    road.transport.feed(speech());
    // Set before the engine is released, so that the held preparation ends as cancelled instead of
    // ready.
    road.h.engine->preparationCancels = true;
    road.h.engine->released = true;
    ASSERT_TRUE(road.h.runUntil([&] { return road.phaseIs(Kind::failed) && !road.store().isStartPending(); }));
    // Says both what happened and where the audio went, because no transcript will arrive.
    EXPECT_EQ(road.phase().message(), "Model preparation was interrupted before it finished; audio saved to History");
    ASSERT_EQ(road.history.entries().size(), 1u);
    ASSERT_TRUE(road.history.entries()[0].recordingPath);
    platform::AudioFileReader reader(*road.history.entries()[0].recordingPath);
    // speech() gives 1.0 × 16000 = 16000 samples, so the saved file holds all that was fed while
    // the model was loading.
    EXPECT_EQ(reader.length(), 16000);
}

}  // namespace

namespace {

// How the recordings folder refuses a new file, for real.
enum class Refusing { permission, fullDisk, readOnlyDisk };

// Makes the folder refuse while it lives, until mend() (the user frees the
// disk, mounts it for writing, makes the folder writable).
class RefusingFolder {
public:
    // Sets up one of two helpers: locked_ for permissions, disk_ for both disk cases. The other
    // pointer stays null, and mend() relies on that.
    RefusingFolder(Refusing how, const std::filesystem::path& folder) {
        if (how == Refusing::permission) {
            locked_ = std::make_unique<test_support::UnwritableFolder>(folder);
            // Asks whether the folder really refuses, since permissions do not hold back every
            // user: root writes regardless.
            refuses_ = locked_->refuses();
            whyNot_ = locked_->whyNot();
            return;
        }
        disk_ = std::make_unique<test_support::SmallFileSystem>(folder);
        whyNot_ = disk_->whyNot();
        // The disk must be mounted before it is filled or made read-only; if it is not, neither is
        // tried and refuses_ stays false.
        refuses_ = disk_->mounted() && (how == Refusing::fullDisk ? disk_->fill() : disk_->setReadOnly(true));
    }
    bool refuses() const { return refuses_; }
    const std::string& whyNot() const { return whyNot_; }
    void mend() {
        if (locked_) locked_->unlock();
        if (disk_) {
            // Writing has to be allowed again before the disk is emptied, because nothing can be
            // deleted from a read-only disk.
            disk_->setReadOnly(false);
            disk_->empty();
        }
    }

private:
    std::unique_ptr<test_support::UnwritableFolder> locked_;
    std::unique_ptr<test_support::SmallFileSystem> disk_;
    bool refuses_ = false;
    std::string whyNot_;
};

// The texts expected for one kind of refusal. said starts with a colon because it is put straight
// after the folder's path, and remedy is a bare clause that the messages build their last part
// around.
struct FolderRefusal {
    const char* name;
    Refusing how;
    const char* said;    // what the system said, after the folder's name
    const char* remedy;  // what the user can do
};

const FolderRefusal kRefusals[] = {
    {"a full disk", Refusing::fullDisk, ": no space is left on its disk", "free some space on that disk"},
    {"a disk mounted read-only", Refusing::readOnlyDisk, ": its disk is mounted read-only",
     "mount that disk read-write"},
    {"a folder that refuses writing", Refusing::permission, ": permission denied", "make the folder writable"},
};

// One capture tried against each kind of refusal. delivered tells whether the words are expected
// to arrive or the start is expected to fail.
struct UnwritableFolderCase {
    const char* name;
    core::TranscriptionMode mode;
    bool keepRecordings;
    bool delivered;  // the audio is held in memory: the words arrive
};

// A recordings folder that refuses new files, on a full disk, a disk
// mounted read-only or by its permissions: a dictation whose audio is held
// in memory is transcribed and delivered with a warning that says what the
// system said, what was lost (the kept recording, or with recordings off
// the file an interrupted dictation is recovered from) and the remedy that
// fits; a capture that only the file would hold fails at once, saying the
// same, before anything is captured. No text of the file layer reaches the
// user, and once the user mends it the next dictation is recorded as before.
TEST(CaptureStartTest, ARecordingsFolderThatRefusesFilesKeepsTheWordsAndSaysWhy) {
    // Each refusal runs with these three, nine combinations in all. The meeting has no samples in
    // memory to fall back on, so it is the one that must fail.
    const std::vector<UnwritableFolderCase> cases = {
        {"dictation, recordings not kept", core::TranscriptionMode::dictation, false, true},
        {"dictation, recordings kept", core::TranscriptionMode::dictation, true, true},
        {"meeting: transcribed from the file", core::TranscriptionMode::meeting, true, false},
    };
    for (const FolderRefusal& refusal : kRefusals) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(refusal.name) + ", " + c.name);
            CaptureRoadHarness road;
            road.h.preferences.setMode(c.mode);
            road.h.preferences.setKeepRecordings(c.keepRecordings);
            road.build();
            // The folder has to exist before it can be locked or have a disk mounted on it.
            std::filesystem::create_directories(road.files.directory());
            RefusingFolder refusing(refusal.how, road.files.directory());
            // Where this machine cannot produce the refusal, the test skips with the reason
            // instead of blaming the store.
            if (!refusing.refuses()) GTEST_SKIP() << refusal.name << " cannot be made here: " << refusing.whyNot();
            const std::string problem =
                "Vantoril cannot write to the Recordings folder " + road.files.directory().string() + refusal.said;
            const std::string remedy = refusal.remedy;
            // The warning names what the user loses, and that depends on the preference: with
            // recordings kept it is the recording itself, otherwise the file for recovering an
            // interrupted dictation. Cause and remedy are the same in both.
            const std::string notKept =
                c.keepRecordings ? problem + ", so the recording of this dictation was not kept; " + remedy +
                                       " to keep recordings again"
                                 : problem +
                                       ", so this dictation was not written to the file that lets an interrupted "
                                       "dictation be recovered; " +
                                       remedy + " so that interrupted dictations can be recovered again";

            road.store().beginFromHotkey();
            if (c.delivered) {
                ASSERT_TRUE(road.reach(Kind::recording));
                road.transport.feed(speech());
                road.store().endFromHotkey();
                ASSERT_TRUE(road.settleIdle());
                EXPECT_EQ(road.insertion.texts, std::vector<std::string>{"hello from the road"});
                // The usual notice still reports the insertion. The folder's trouble is told apart
                // from it, as a single warning.
                EXPECT_EQ(road.store().notice(), "Inserted in Editor");
                EXPECT_EQ(road.store().warnings(), std::vector<std::string>{notKept});
                ASSERT_EQ(road.history.entries().size(), 1u);
                EXPECT_FALSE(road.history.entries()[0].recordingPath) << "no entry points at a file that is not there";
            } else {
                ASSERT_TRUE(
                    road.h.runUntil([&] { return road.phaseIs(Kind::failed) && !road.store().isStartPending(); }));
                // The same cause and remedy as in the warning, but ending in "then try again",
                // since nothing was captured.
                EXPECT_EQ(road.phase().message(), problem + "; " + remedy + ", then try again");
                EXPECT_EQ(road.transport.starts, 0) << "nothing is captured that could not be kept";
                EXPECT_TRUE(road.store().warnings().empty());
                EXPECT_TRUE(road.history.entries().empty());
            }
            // "System error" would be text of the file layer showing through to the user.
            for (const auto& told : road.store().warnings()) EXPECT_EQ(told.find("System error"), std::string::npos);
            // The file that fills the full disk lies in the folder itself, so it may be the one
            // thing found there. Anything else would be a recording left behind.
            EXPECT_TRUE(road.recordingsOnDisk().empty() ||
                        road.recordingsOnDisk() == std::vector{road.files.directory() / ".filler"});

            // The user mends the disk or the folder and records again.
            refusing.mend();
            // The meeting case changed the mode. With dictation the harness's press, feed and
            // release apply to all three cases alike.
            road.h.preferences.setMode(core::TranscriptionMode::dictation);
            // In the meeting case the phase is still failed at this point, so this also shows that
            // a new press works from there.
            road.recordAndStop(speech());
            ASSERT_TRUE(road.settleIdle());
            EXPECT_TRUE(road.store().warnings().empty()) << "the folder takes recordings again";
            // The newest entry comes first. With recordings kept, the earlier dictation's entry
            // has no path and this one must have it.
            const auto& last = road.history.entries().front();
            EXPECT_EQ(last.recordingPath.has_value(), c.keepRecordings);
            // Exactly the new recording when recordings are kept, and nothing otherwise: the
            // recovery file is gone once the dictation has been delivered. mend() has already
            // removed the filler.
            EXPECT_EQ(road.recordingsOnDisk().size(), c.keepRecordings ? 1u : 0u);
        }
    }
}

// Dictations in a row on a folder whose cause changes: one warning at a
// time, the latest cause's, and none once the folder is mended.
TEST(CaptureStartTest, TheWarningFollowsTheLatestCauseAndGoesOnceTheFolderIsMended) {
    CaptureRoadHarness road;
    road.build();
    std::filesystem::create_directories(road.files.directory());
    // One disk for the whole test, so the cause changes under the same folder and the same store.
    test_support::SmallFileSystem disk(road.files.directory());
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    ASSERT_TRUE(disk.fill());
    const std::string folder = road.files.directory().string();
    // The start of the expected warning, up to the remedy. The checks below use rfind(text, 0) ==
    // 0, which is true when the warning begins with that text, so the remedy's wording is left to
    // the test above.
    auto said = [&](const std::string& what) {
        return "Vantoril cannot write to the Recordings folder " + folder + ": " + what +
               ", so this dictation was not written to the file that lets an interrupted dictation be recovered; ";
    };

    road.recordAndStop(speech());
    ASSERT_TRUE(road.settleIdle());
    ASSERT_EQ(road.store().warnings().size(), 1u);
    EXPECT_EQ(road.store().warnings()[0].rfind(said("no space is left on its disk"), 0), 0u)
        << road.store().warnings()[0];

    // Emptied first, while it can still be written, so that being read-only is the sole cause of
    // the next refusal.
    disk.empty();
    ASSERT_TRUE(disk.setReadOnly(true));
    road.recordAndStop(speech());
    ASSERT_TRUE(road.settleIdle());
    ASSERT_EQ(road.store().warnings().size(), 1u) << "the full disk is no longer told";
    EXPECT_EQ(road.store().warnings()[0].rfind(said("its disk is mounted read-only"), 0), 0u)
        << road.store().warnings()[0];

    // The disk was emptied before, so allowing writes again is enough to mend the folder.
    ASSERT_TRUE(disk.setReadOnly(false));
    road.recordAndStop(speech());
    ASSERT_TRUE(road.settleIdle());
    EXPECT_TRUE(road.store().warnings().empty());
    // Two refused recordings and one that worked: 3 entries, so the words reached the history
    // whatever the folder did.
    EXPECT_EQ(road.history.entries().size(), 3u) << "every dictation was delivered";
}

}  // namespace
