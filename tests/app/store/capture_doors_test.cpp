// The doors of a capture (press, release, toggle, Escape) in every phase
// and both activation behaviours, then stop, cancel and the budget stops.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/hotkey/command_shortcut.h"
#include "capture_road_harness.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Kind = RecordingPhase::Kind;
using Behavior = app::CaptureActivationBehavior;
namespace ev = core::diagnostic_events;

// finalizingStalled is no phase kind of the store: it is finalizing with a stall reported on top.
// The values index the name tables below, so a new enumerator needs its name at the same position.
enum class Phase { idle, failed, preparing, recording, finalizing, finalizingStalled, transcribingFile };
enum class Input { press, release, toggle, escape };
// ignored and nothing both leave the phase alone, but ignored must log one InputIgnored event and
// nothing must log none. stopRequestOnly sets the request without ending a capture, and abandon
// gives up a stalled finalization.
enum class Effect { start, stopRequestOnly, stop, cancel, abandon, ignored, nothing };

const char* nameOf(Phase s) {
    static const char* names[] = {
        "idle", "failed", "preparing", "recording", "finalizing", "finalizing stalled", "transcribingFile"};
    return names[static_cast<int>(s)];
}
const char* nameOf(Input i) {
    static const char* names[] = {"press", "release", "toggle", "escape"};
    return names[static_cast<int>(i)];
}

// Puts the store into the phase; every gate it closes stays closed until
// the harness goes.
void arrange(CaptureRoadHarness& road, Phase setup) {
    // The fatal assertions below return from the function they stand in, which is why this helper
    // returns void and reports through them instead of a result.
    auto& store = road.store();
    switch (setup) {
        case Phase::idle: return;
        // This phase and transcribingFile are set directly, with no capture run behind them. The
        // remaining ones are reached through real toggles, so the store has a session when the
        // input arrives.
        case Phase::failed: store.setRecordingPhase(RecordingPhase::failed("Earlier failure")); return;
        case Phase::transcribingFile: store.setRecordingPhase(RecordingPhase::transcribingFile()); return;
        case Phase::preparing:
            road.h.engine->released = false;  // the model preparation holds
            store.toggleCapture(core::DiagnosticInputSource::menu);
            ASSERT_TRUE(road.h.runUntil([&] { return road.h.engine->prepareCalls == 1; }));
            ASSERT_TRUE(road.phaseIs(Kind::preparing));
            return;
        case Phase::recording:
            store.toggleCapture(core::DiagnosticInputSource::menu);
            ASSERT_TRUE(road.reach(Kind::recording));
            return;
        case Phase::finalizing:
        case Phase::finalizingStalled:
            // The gate closes before the capture starts. Otherwise the transcription could finish
            // and the phase could leave finalizing before the input under test is fired.
            road.h.engine->transcribeReleased = false;
            store.toggleCapture(core::DiagnosticInputSource::menu);
            ASSERT_TRUE(road.reach(Kind::recording));
            road.transport.feed(speech());
            store.toggleCapture(core::DiagnosticInputSource::menu);
            ASSERT_TRUE(road.h.runUntil([&] { return road.h.engine->transcribeCalls == 1; }));
            if (setup == Phase::finalizingStalled) {
                // With the transcription still held, 30 seconds on the harness clock are enough
                // for the store to report a stall. The plain finalizing setup skips this step and
                // so stays unstalled.
                road.h.advance(std::chrono::seconds(30));
                ASSERT_TRUE(store.captureStall());
            }
            ASSERT_TRUE(road.phaseIs(Kind::finalizing));
            return;
    }
}

// Press and release enter through the hotkey doors, whose meaning depends on the activation
// behaviour. Toggle and escape call the store's toggle and cancel directly, as a menu or the
// Escape key would.
void fire(app::AppStore& store, Input input) {
    switch (input) {
        case Input::press: store.beginFromHotkey(); return;
        case Input::release: store.endFromHotkey(); return;
        case Input::toggle: store.toggleCapture(core::DiagnosticInputSource::menu); return;
        case Input::escape: store.cancelCapture(); return;
    }
}

struct Door {
    Behavior behavior;
    Phase setup;
    Input input;
    Effect effect;
};

TEST(CaptureDoorsTest, EachDoorDecidesByActivationBehaviourAndPhase) {
    const auto H = Behavior::hold, T = Behavior::toggle;
    using S = Phase;
    using I = Input;
    using E = Effect;
    // The same input changes meaning with the phase. A release in hold behaviour only leaves a
    // stop request when idle, stops when preparing or recording, and is ignored once finalizing. A
    // press, ignored during an ordinary finalization, abandons a stalled one.
    const std::vector<Door> table = {
        {H, S::idle, I::press, E::start},
        {H, S::idle, I::release, E::stopRequestOnly},
        {H, S::idle, I::toggle, E::start},
        {H, S::idle, I::escape, E::nothing},
        {H, S::failed, I::press, E::start},
        {H, S::failed, I::release, E::stopRequestOnly},
        {H, S::failed, I::escape, E::nothing},
        {H, S::preparing, I::press, E::ignored},
        {H, S::preparing, I::release, E::stop},
        {H, S::preparing, I::toggle, E::stop},
        {H, S::preparing, I::escape, E::cancel},
        {H, S::recording, I::press, E::ignored},
        {H, S::recording, I::release, E::stop},
        {H, S::recording, I::toggle, E::stop},
        {H, S::recording, I::escape, E::cancel},
        {H, S::finalizingStalled, I::press, E::abandon},
        {H, S::finalizingStalled, I::release, E::ignored},
        {H, S::finalizingStalled, I::toggle, E::abandon},
        {H, S::finalizingStalled, I::escape, E::abandon},
        {H, S::finalizing, I::press, E::ignored},
        {H, S::finalizing, I::release, E::ignored},
        {H, S::finalizing, I::toggle, E::ignored},
        {H, S::finalizing, I::escape, E::ignored},
        {H, S::transcribingFile, I::press, E::ignored},
        {H, S::transcribingFile, I::release, E::ignored},
        {H, S::transcribingFile, I::toggle, E::ignored},
        {H, S::transcribingFile, I::escape, E::ignored},
        // In toggle behaviour the press is the toggle and the release nothing.
        {T, S::idle, I::press, E::start},
        {T, S::idle, I::release, E::nothing},
        {T, S::recording, I::press, E::stop},
        {T, S::recording, I::release, E::nothing},
        {T, S::finalizingStalled, I::press, E::abandon},
        {T, S::finalizing, I::release, E::nothing},
    };
    for (const auto& door : table) {
        SCOPED_TRACE(std::string(door.behavior == H ? "hold " : "toggle ") + nameOf(door.setup) + " " +
                     nameOf(door.input));
        // A fresh harness for each row keeps gates, events and stop requests of one row out of the
        // next. The behaviour is set before the store is built.
        CaptureRoadHarness road;
        road.h.preferences.setActivationBehavior(door.behavior);
        auto& store = road.build();
        arrange(road, door.setup);
        // A stopped capture stays finalising while the checks run.
        road.h.engine->transcribeReleased = false;
        // Drains the work left over from the arrangement before the snapshots are taken, so that a
        // late event or phase change is not counted as an effect of the input.
        road.h.executor.runUntilIdle();
        const RecordingPhase before = road.phase();
        const int startsBefore = road.transport.starts;
        const bool stopRequestedBefore = store.stopRequested();
        const auto ignoredBefore = road.h.events<ev::InputIgnored>().size();
        fire(store, door.input);
        road.h.executor.runUntilIdle();
        const auto ignored = road.h.events<ev::InputIgnored>();
        switch (door.effect) {
            case E::start:
                // The start runs as a task on the executor, so the transport is waited for rather
                // than checked at once. No stop request may be left standing, or the new capture
                // would be asked to end straight away.
                EXPECT_TRUE(road.h.runUntil([&] { return road.transport.starts == startsBefore + 1; }));
                EXPECT_FALSE(store.stopRequested());
                break;
            case E::stopRequestOnly:
                // A release can arrive with no capture running. The request is remembered, yet the
                // phase stays as it was and the microphone is not opened.
                EXPECT_TRUE(store.stopRequested());
                EXPECT_EQ(road.phase(), before);
                EXPECT_EQ(road.transport.starts, startsBefore);
                break;
            case E::stop:
                // The phase can be checked here because a closed gate holds the capture: the
                // transcription for a recording, and also the model preparation for the preparing
                // rows. The clear cancellation flag is what tells this stop from a cancel.
                EXPECT_TRUE(road.phaseIs(Kind::finalizing));
                EXPECT_TRUE(store.stopRequested());
                EXPECT_FALSE(store.captureSession().cancellationRequested);
                EXPECT_TRUE(store.captureSession().stopRequestedAt);
                break;
            case E::cancel:
                // Draining the executor may already have finished the cancel, so either the flag
                // on the session or the idle phase will do. The notice is waited for separately.
                EXPECT_TRUE(store.captureSession().cancellationRequested || road.phaseIs(Kind::idle));
                EXPECT_TRUE(road.h.runUntil([&] { return store.notice() == "Recording canceled"; }));
                break;
            case E::abandon: {
                EXPECT_TRUE(road.h.runUntil([&] { return road.phaseIs(Kind::idle); }));
                const auto abandoned = road.h.events<ev::CaptureStallResolved>();
                // Fatal, because the next line reads the first element. A single event also shows
                // that one abandon resolves the stall once.
                ASSERT_EQ(abandoned.size(), 1u);
                EXPECT_EQ(abandoned[0].resolution, core::DiagnosticStallResolution::userAbandoned);
                break;
            }
            case E::ignored:
                // Exactly one new event is required before the last one is read. Its stalled flag
                // must tell the two finalizing setups apart: it is true for the release during a
                // stall and false for the one in an ordinary finalization.
                ASSERT_EQ(ignored.size(), ignoredBefore + 1);
                EXPECT_EQ(ignored.back().stalled, door.setup == S::finalizingStalled);
                EXPECT_EQ(road.phase(), before);
                break;
            case E::nothing:
                EXPECT_EQ(ignored.size(), ignoredBefore);
                EXPECT_EQ(road.phase(), before);
                EXPECT_EQ(road.transport.starts, startsBefore);
                // Compared with the snapshot rather than with false, since the finalizing setup
                // was itself reached by a stop and the request can already be set before the
                // input.
                EXPECT_EQ(store.stopRequested(), stopRequestedBefore);
                break;
        }
        // Let what still waits end before the harness goes.
        *road.transport.startGate = true;
        road.h.engine->released = true;
        road.h.engine->transcribeReleased = true;
    }
}

TEST(CaptureDoorsTest, TwoQuickTogglesRunOneStartThatEndsOnItsOwn) {
    CaptureRoadHarness road;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto& store = road.build([&](app::AppStoreDependencies& deps) {
        // Holding the permission answer keeps the start pending while the phase is still idle.
        // That is the window in which the second toggle must be taken as a stop request and not as
        // another start.
        deps.requestMicrophoneAccess = [gate]() -> base::Async<app::MicrophoneAccess> {
            auto wait = passGate(gate);
            co_await wait;
            co_return app::MicrophoneAccess::available;
        };
    });
    store.toggleCapture(core::DiagnosticInputSource::menu);
    ASSERT_TRUE(road.h.runUntil([&] { return store.isStartPending(); }));
    store.toggleCapture(core::DiagnosticInputSource::menu);  // still idle: a stop request
    EXPECT_TRUE(store.stopRequested());
    *gate = true;
    ASSERT_TRUE(road.settleIdle());
    // The start sees the request once permission is granted and ends before it opens the device,
    // so there are neither transport starts nor a history entry.
    EXPECT_EQ(road.transport.starts, 0);
    EXPECT_TRUE(road.phaseIs(Kind::idle));
    EXPECT_TRUE(road.history.entries().empty());
}

TEST(CaptureDoorsTest, TheFirstPressVerifiesTheShortcutInEitherBehaviour) {
    for (const auto behavior : {Behavior::hold, Behavior::toggle}) {
        CaptureRoadHarness road;
        road.h.preferences.setActivationBehavior(behavior);
        road.h.preferences.setOnboardingComplete(false);
        road.build();
        ASSERT_FALSE(road.h.preferences.onboardingShortcutVerified());
        road.store().beginFromHotkey();
        // Checked straight after the press, before the executor runs, so the verification must
        // happen within the call itself and may not wait for the capture to start.
        EXPECT_TRUE(road.h.preferences.onboardingShortcutVerified());
        ASSERT_TRUE(road.reach(Kind::recording));
    }
}

TEST(CaptureDoorsTest, AStopBeginsTheDeviceStopShowsFinalizingThenPlaysTheCueAndDelivers) {
    CaptureRoadHarness road;
    road.build();
    road.recordAndStop(speech());
    road.h.executor.runUntilIdle();
    ASSERT_TRUE(road.settleIdle());
    // Steps are compared by their index in the shared log. The device stop comes first so that
    // recording has begun to end before the user sees finalizing or hears the cue, and the cue
    // precedes the inserted text.
    EXPECT_LT(positionOf(road.log, "transport.stop"), positionOf(road.log, "capsule.finalizing"));
    EXPECT_LT(positionOf(road.log, "transport.stop"), positionOf(road.log, "cue.stop"));
    EXPECT_LT(positionOf(road.log, "cue.stop"), positionOf(road.log, "insert"));
    const auto phases = road.h.events<ev::CapturePhase>();
    // Takes the first event that enters finalizing. Its trigger must be the hotkey, whereas the
    // budget stops further down enter the same phase with the system trigger.
    const auto finalizing = std::find_if(phases.begin(), phases.end(), [](const ev::CapturePhase& p) {
        return p.to == core::DiagnosticCapturePhase::finalizing;
    });
    ASSERT_NE(finalizing, phases.end());
    EXPECT_EQ(finalizing->trigger, core::DiagnosticPhaseTrigger::hotkey);
}

TEST(CaptureDoorsTest, EscapeWhileRecordingDiscardsEverything) {
    CaptureRoadHarness road;
    auto& store = road.build();
    store.beginFromHotkey();
    ASSERT_TRUE(road.reach(Kind::recording));
    road.transport.feed(speech());
    // The path is copied before the cancel, as the file is checked after the session has ended.
    const auto recording = store.captureSession().recordingURL;
    store.cancelCapture();
    // A cancel also passes through finalizing while the capture is taken down. Unlike a stop, it
    // then removes the file, asks for no transcription and plays no stop cue.
    EXPECT_TRUE(road.phaseIs(Kind::finalizing));
    ASSERT_TRUE(road.settleIdle());
    EXPECT_EQ(store.notice(), "Recording canceled");
    EXPECT_FALSE(std::filesystem::exists(*recording));
    EXPECT_TRUE(road.history.entries().empty());
    EXPECT_EQ(road.h.engine->transcribeCalls, 0);
    EXPECT_EQ(std::count(road.log.begin(), road.log.end(), "cue.stop"), 0);
}

// Letting go of the shortcut while the model still loads: the microphone
// stops at once and the stop sound plays, before the model is ready.
TEST(CaptureDoorsTest, AReleaseWhileTheModelLoadsStopsTheMicrophoneAndPlaysTheStopCue) {
    CaptureRoadHarness road;
    auto& store = road.build();
    road.h.engine->released = false;  // the model preparation holds
    store.beginFromHotkey();
    // Waits until the model is being prepared and the microphone's own start is complete. Without
    // the last condition the release could land in the middle of that start, which is a different
    // case.
    ASSERT_TRUE(road.h.runUntil([&] {
        return road.h.engine->prepareCalls == 1 && road.transport.starts == 1 && !store.captureSession().startInFlight;
    }));
    ASSERT_TRUE(road.phaseIs(Kind::preparing));
    EXPECT_EQ(road.transport.stops, 0);
    store.endFromHotkey();
    EXPECT_TRUE(road.h.runUntil([&] { return road.transport.stops == 1; })) << "the microphone kept recording";
    // positionOf stays below the log's size only for a step that was logged, so this waits for the
    // cue to appear at all. The order is compared afterwards.
    EXPECT_TRUE(road.h.runUntil([&] { return positionOf(road.log, "cue.stop") < road.log.size(); })) << "no stop sound";
    EXPECT_LT(positionOf(road.log, "transport.stop"), positionOf(road.log, "cue.stop"));
    // The model gate is still closed here: the microphone stop, the cue and the finalizing phase
    // all came without the preparation ending or being started a second time.
    EXPECT_EQ(road.h.engine->prepareCalls, 1);
    EXPECT_TRUE(road.phaseIs(Kind::finalizing));
    road.h.engine->released = true;
    EXPECT_TRUE(road.settleIdle());
}

// Quitting or logging out while the shortcut is held: whatever input arrives
// as the shortcut's listener goes (a key-up, Escape, a toggle), the capture
// is not ended as a failure and its recording stays for the next start.
TEST(CaptureDoorsTest, AShutdownDuringARecordingKeepsTheRecordingWhateverInputFollows) {
    // Fires an input from inside the shutdown, at the moment the store removes its hotkey
    // listener. The callback is set only after the store is built, since it needs the store, and
    // until then the hook does nothing.
    struct Quitting final : app::StoreLifecycleServices {
        std::function<void()> whileUninstalling;
        void uninstallHotkeyMonitor() override {
            if (whileUninstalling) whileUninstalling();
        }
    };
    for (Input input : {Input::release, Input::escape, Input::toggle, Input::press}) {
        SCOPED_TRACE(nameOf(input));
        Quitting services;  // outlives the store, which calls it
        CaptureRoadHarness road;
        auto& store = road.build([&](app::AppStoreDependencies& deps) { deps.lifecycle = &services; });
        services.whileUninstalling = [&] { fire(store, input); };
        store.beginFromHotkey();
        ASSERT_TRUE(road.reach(Kind::recording));
        road.transport.feed(speech());
        const auto recording = store.captureSession().recordingURL;
        ASSERT_TRUE(recording && std::filesystem::exists(*recording));
        store.shutdown();
        fire(store, input);  // and once more after it
        auto wait = store.waitForShutdown(std::chrono::seconds(30));
        wait.start(road.h.executor);
        // Each poll also moves the harness clock by 10 milliseconds, so that timed waits in the
        // shutdown can make progress while the executor runs.
        ASSERT_TRUE(road.h.runUntil([&] {
            road.h.advance(std::chrono::milliseconds(10));
            return wait.isDone();
        }));
        EXPECT_TRUE(wait.result());
        // The file must survive even when the input was Escape, which deletes it in an ordinary
        // recording. The missing cancel notice and transcription show that the capture was neither
        // discarded nor delivered.
        EXPECT_TRUE(std::filesystem::exists(*recording));
        EXPECT_NE(store.notice(), "Recording canceled");
        EXPECT_EQ(road.h.engine->transcribeCalls, 0);
    }
}

TEST(CaptureDoorsTest, AnAbortForAnotherSessionDoesNothing) {
    CaptureRoadHarness road;
    auto& store = road.build();
    store.beginFromHotkey();
    ASSERT_TRUE(road.reach(Kind::recording));
    // A random id cannot be expected to match the running session, so the abort must compare ids
    // and leave the microphone and the phase alone.
    auto abort = store.abortActiveCapture(base::UUID::random());
    abort.start(road.h.executor);
    ASSERT_TRUE(road.h.runUntil([&] { return abort.isDone(); }));
    EXPECT_TRUE(road.phaseIs(Kind::recording));
    EXPECT_EQ(road.transport.stops, 0);
}

// One limit and the moment it is due: cloud chooses the timer under test, and fires is the time on
// the harness clock, counted from the recording, at which the stop must happen.
struct Budget {
    const char* name;
    app::CloudSessionLimit limit;
    bool cloud;
    std::chrono::seconds fires;
    std::string notice;
};

TEST(CaptureDoorsTest, BudgetsStopACaptureThatRunsTooLongAndItIsStillDelivered) {
    // The cloud stop comes one second before the chosen limit: 15 minutes are 900 seconds and it
    // fires at 899, two hours are 7200 and it fires at 7199. The buffered limit fires at its full
    // 600 seconds.
    const std::vector<Budget> budgets = {
        {"cloud, fifteen minutes", app::CloudSessionLimit::fifteenMinutes, true, std::chrono::seconds(899),
         "Cloud session limit reached; finalizing locally captured audio"},
        {"cloud, two hours", app::CloudSessionLimit::twoHours, true, std::chrono::seconds(7199),
         "Cloud session limit reached; finalizing locally captured audio"},
        {"buffered batch", app::CloudSessionLimit::fifteenMinutes, false, std::chrono::seconds(600),
         "Local dictation limit reached; finalizing audio"},
    };
    for (const auto& budget : budgets) {
        SCOPED_TRACE(budget.name);
        CaptureRoadHarness road;
        road.h.preferences.setCloudSessionLimit(budget.limit);
        // Without the 24-hour override the buffered limit would end the capture at 600 seconds,
        // before either cloud timer is due.
        auto& store = road.build([&](app::AppStoreDependencies& deps) {
            // Only the budget under test runs out.
            if (budget.cloud) deps.bufferedBatchMaximumDuration = std::chrono::hours(24);
        });
        store.beginFromHotkey();
        ASSERT_TRUE(road.reach(Kind::recording));
        road.transport.feed(speech());
        // The cloud timer is armed by the start of a cloud capture; here it
        // runs over a local one, which shows the timer itself.
        if (budget.cloud) store.scheduleCloudBudgetStop();
        // Changing the limit now does not move an armed timer.
        road.h.preferences.setCloudSessionLimit(app::CloudSessionLimit::oneHour);
        // Holds the transcription so that the phase and the notice can be read after the timer
        // fires, before delivery moves the store on.
        road.h.engine->transcribeReleased = false;
        // Checks both sides of the edge. For the 15-minute limit the clock goes to 898 seconds,
        // where the capture must still run without a notice, and then one second further, where it
        // must stop.
        road.h.advance(budget.fires - std::chrono::seconds(1));
        EXPECT_TRUE(road.phaseIs(Kind::recording));
        EXPECT_FALSE(store.notice());
        road.h.advance(std::chrono::seconds(1));
        ASSERT_TRUE(road.h.runUntil([&] { return road.h.engine->transcribeCalls == 1; }));
        EXPECT_TRUE(road.phaseIs(Kind::finalizing));
        EXPECT_EQ(store.notice(), budget.notice);
        road.h.engine->transcribeReleased = true;
        ASSERT_TRUE(road.settleIdle());
        ASSERT_EQ(road.history.entries().size(), 1u);
        EXPECT_EQ(road.insertion.texts, std::vector<std::string>{"hello from the road"});
        const auto phases = road.h.events<ev::CapturePhase>();
        EXPECT_TRUE(std::any_of(phases.begin(), phases.end(), [](const ev::CapturePhase& p) {
            return p.to == core::DiagnosticCapturePhase::finalizing &&
                   p.trigger == core::DiagnosticPhaseTrigger::system;
        }));
    }
}

TEST(CaptureDoorsTest, ANewCaptureNeverInheritsThePreviousCapturesBudget) {
    CaptureRoadHarness road;
    auto& store = road.build();
    road.recordAndStop(speech());
    ASSERT_TRUE(road.settleIdle());
    // With a buffered limit of 600 seconds, the first capture's timer would be due 300 seconds
    // into this gap and the next recording together. The two advances add up to 601 seconds, while
    // the second capture is only 301 seconds old and well inside its own limit.
    road.h.advance(std::chrono::seconds(300));
    store.beginFromHotkey();
    ASSERT_TRUE(road.reach(Kind::recording));
    // The first capture's timer would have fired now.
    road.h.advance(std::chrono::seconds(301));
    EXPECT_TRUE(road.phaseIs(Kind::recording));
    EXPECT_NE(store.notice(), "Local dictation limit reached; finalizing audio");
}

TEST(CaptureDoorsTest, TheStopLogsTheLaneReportWithNegativeCountsAsZero) {
    for (const bool reported : {true, false}) {
        CaptureRoadHarness road;
        road.build([&](app::AppStoreDependencies& deps) {
            deps.lastLaneActivity = [reported]() -> std::optional<capture::AudioCaptureLaneActivity> {
                // No report must mean no event, rather than an event full of zeros; the count
                // below is therefore 0 in this round.
                if (!reported) return std::nullopt;
                capture::AudioCaptureLaneActivity lanes;
                lanes.microphoneTotalMs = -5;
                lanes.microphoneActiveMs = 900;
                lanes.systemTotalMs = 1000;
                lanes.deviceRebuildCount = 2;
                return lanes;
            };
        });
        road.recordAndStop(speech());
        ASSERT_TRUE(road.settleIdle());
        const auto lanes = road.h.events<ev::CaptureLaneActivity>();
        ASSERT_EQ(lanes.size(), reported ? 1u : 0u);
        if (!reported) continue;
        // Only the negative microphone total is changed, from -5 to 0. The 900, 1000 and 2 pass
        // through as given, and the fields left unset are logged as 0.
        EXPECT_EQ(lanes[0], ev::CaptureLaneActivity::make(0, 900, 1000, 0, 2, 0));
    }
}

// A compositor binding's press holds the keyboard through a grab (a
// stand-in here, which logs it and sees the shortcut held) until the press
// ends.
class LoggedGrab final : public app::ShortcutReleaseWatch {
public:
    // Writes into the harness's own log, so that grab steps can be ordered against the insertion.
    // The log is held by reference and must outlive this object.
    explicit LoggedGrab(StepLog& log) : log_(log) {}
    // Answering true says that the shortcut is held. The release callback is dropped, so this
    // watch never ends the press; the test sends the release itself.
    bool watch(const app::GlobalShortcut&, std::function<void()>) override {
        log_.push_back("grab");
        return true;
    }
    void stop() override { log_.push_back("keyboard back"); }

private:
    StepLog& log_;
};

// A capture that ends by itself while the shortcut is held (its limit, a
// start that failed) ends the press: the keyboard grab goes as the capture
// ends, before its paste, and the key's release later stops nothing.
TEST(CaptureDoorsTest, ACaptureThatEndsByItselfDuringAHoldGivesTheKeyboardBack) {
    for (const bool startFails : {false, true}) {
        SCOPED_TRACE(startFails ? "a failed start" : "the dictation limit");
        CaptureRoadHarness road;
        LoggedGrab grab(road.log);
        app::CommandShortcut command(
            app::CommandShortcutTexts{
                [](const app::GlobalShortcut&) { return std::string("add the binding"); },
                [](const app::GlobalShortcut& shortcut) { return std::optional<std::string>(shortcut.displayText()); },
                "your sway key binding"},
            nullptr, &grab);
        app::ShortcutEventsAdapter adapter(command);
        auto& store = road.build([&](app::AppStoreDependencies& deps) { deps.hotkeyMonitor = &adapter; });
        store.installHotkeyMonitor();
        road.transport.startFails = startFails;
        const std::string name = store.preferences().globalShortcut().displayText();
        command.receive({app::DictationCommand::press, 10, name});
        // Position 0 means that the grab is the first step logged, ahead of anything the capture
        // does.
        ASSERT_EQ(positionOf(road.log, "grab"), 0u);
        if (!startFails) {
            ASSERT_TRUE(road.reach(Kind::recording));
            road.transport.feed(speech());
            // Reaches the buffered limit with no release sent, so the capture ends by itself while
            // the press is still open.
            road.h.advance(std::chrono::seconds(600));
        }
        // The phase can still be idle while a start is pending, so idle alone could be true before
        // the capture had begun. Requiring that no start is pending makes this wait for the real
        // end.
        ASSERT_TRUE(road.h.runUntil(
            [&] { return (road.phaseIs(Kind::idle) || road.phaseIs(Kind::failed)) && !store.isStartPending(); }));
        const std::size_t back = positionOf(road.log, "keyboard back");
        EXPECT_LT(back, road.log.size()) << "the keyboard grab outlived its capture";
        // A failed start has no text to insert, so the order against the paste is checked only in
        // the limit round.
        if (!startFails) {
            ASSERT_EQ(road.insertion.texts, std::vector<std::string>{"hello from the road"});
            EXPECT_LT(back, positionOf(road.log, "insert")) << "the paste keys went into the grab";
        }
        // The late release is compared with this count: it must neither stop the device again nor
        // give the keyboard back a second time, hence the single "keyboard back" in the log.
        const int stops = road.transport.stops;
        EXPECT_EQ(command.receive({app::DictationCommand::release, 20, name}), std::nullopt);
        road.h.executor.runUntilIdle();
        EXPECT_EQ(road.transport.stops, stops);
        EXPECT_EQ(std::count(road.log.begin(), road.log.end(), "keyboard back"), 1);
    }
}

}  // namespace
