// What every assignment of the recording phase does: menu-bar status,
// Escape-cancel flag, completion flash, the transition event and the crash
// snapshot.

#include <gtest/gtest.h>

#include "core/diagnostics/diagnostic_file_log.h"
#include "store_harness.h"
#include "support/common/poll.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using app::StoreField;
using Diagnostic = core::DiagnosticCapturePhase;
using Trigger = core::DiagnosticPhaseTrigger;
namespace ev = core::diagnostic_events;

// Fixture that drives a store through the harness and reads back what each phase assignment left
// behind: recorded events, menu status, cancel flag, tasks and the log's snapshot. Time moves only
// when a test calls advanceSeconds, so the elapsed values can be compared exactly.
class PhaseObserverTest : public ::testing::Test {
protected:
    StoreHarness h;
    // Must be declared before store, whose initializer hands the address of this log to the
    // dependencies. Members are built in declaration order.
    core::DiagnosticFileLog log{h.scratch.path() / "Logs", 7, 1'000'000};
    app::AppStore& store = h.build([this](app::AppStoreDependencies& deps) { deps.diagnosticState = &log; });
    // Members are destroyed in reverse order, so log would go before h. Destroying the store here,
    // while log is still alive, keeps the store from outliving the log it points to.
    ~PhaseObserverTest() override { h.destroyStore(); }

    // Returns the whole history since the fixture was built, not just the latest event, so callers
    // compare against a cumulative list.
    std::vector<std::pair<Diagnostic, Diagnostic>> transitions() {
        std::vector<std::pair<Diagnostic, Diagnostic>> found;
        for (auto& event : h.events<ev::CapturePhase>()) found.emplace_back(event.from, event.to);
        return found;
    }
};

// Several recording phases share one diagnostic phase. Going from transcribingFile to preparing
// stays at Diagnostic::preparing and records nothing, yet the menu goes from processing to
// recording and Escape starts to cancel. The same holds for two failures with different messages.
TEST_F(PhaseObserverTest, OnlyChangesOfTheDiagnosticPhaseAreRecorded) {
    struct Step {
        RecordingPhase phase;
        std::optional<std::pair<Diagnostic, Diagnostic>> recorded;
        app::MenuBarStatus menu;
        bool escapeCancels;
    } steps[] = {
        {RecordingPhase::idle(), std::nullopt, app::MenuBarStatus::idle, false},
        {RecordingPhase::transcribingFile(), std::pair{Diagnostic::idle, Diagnostic::preparing},
         app::MenuBarStatus::processing, false},
        {RecordingPhase::preparing(), std::nullopt, app::MenuBarStatus::recording, true},
        {RecordingPhase::recording(startDate()), std::pair{Diagnostic::preparing, Diagnostic::recording},
         app::MenuBarStatus::recording, true},
        {RecordingPhase::finalizing(), std::pair{Diagnostic::recording, Diagnostic::finalizing},
         app::MenuBarStatus::processing, false},
        {RecordingPhase::failed("First"), std::pair{Diagnostic::finalizing, Diagnostic::failed},
         app::MenuBarStatus::idle, false},
        {RecordingPhase::failed("Second"), std::nullopt, app::MenuBarStatus::idle, false},
        {RecordingPhase::transcribingFile(), std::pair{Diagnostic::failed, Diagnostic::preparing},
         app::MenuBarStatus::processing, false},
        {RecordingPhase::idle(), std::pair{Diagnostic::preparing, Diagnostic::idle}, app::MenuBarStatus::idle, false},
    };
    std::vector<std::pair<Diagnostic, Diagnostic>> expected;
    for (const auto& step : steps) {
        store.setRecordingPhase(step.phase);
        if (step.recorded) expected.push_back(*step.recorded);
        // Comparing the full list in every step also catches an unwanted event in the steps that
        // expect none.
        EXPECT_EQ(transitions(), expected);
        EXPECT_EQ(store.menuBarStatus(), step.menu);
        EXPECT_EQ(h.escapeCancels(), step.escapeCancels);
    }
}

// The clock runs 1.5 s in idle and 0.25 s in preparing, which gives 1500 and 250 ms. The second
// transition sets no trigger, so it falls back to system.
TEST_F(PhaseObserverTest, TheTriggerIsConsumedOnceAndElapsedTimeCountsFromThePhaseStart) {
    store.setActiveModelID(core::SpeechModelID("local.before"));
    h.advanceSeconds(1.5);
    store.setPendingPhaseTrigger(Trigger::hotkey);
    store.setRecordingPhase(RecordingPhase::preparing());
    // Changed only after the first transition, so that event must still carry the model that was
    // active when it was recorded.
    store.setActiveModelID(core::SpeechModelID("local.after"));
    h.advanceSeconds(0.25);
    store.setRecordingPhase(RecordingPhase::recording(startDate()));
    auto events = h.events<ev::CapturePhase>();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].trigger, Trigger::hotkey);
    EXPECT_EQ(events[0].elapsedInPhaseMs, 1500);
    EXPECT_EQ(events[0].model, std::optional(core::SpeechModelID("local.before")));
    EXPECT_EQ(events[1].trigger, Trigger::system);
    EXPECT_EQ(events[1].elapsedInPhaseMs, 250);
    EXPECT_EQ(store.pendingPhaseTrigger(), Trigger::system);
}

TEST_F(PhaseObserverTest, ARepeatedFailureKeepsTheTimeOfTheFirst) {
    store.setRecordingPhase(RecordingPhase::failed("One"));
    const auto entered = store.phaseEnteredAt();
    // Without this gap, a wrongly reset entry time would equal the old one and go unnoticed.
    h.advanceSeconds(2);
    store.setRecordingPhase(RecordingPhase::failed("Two"));
    EXPECT_EQ(store.phaseEnteredAt(), entered);
    EXPECT_EQ(h.events<ev::CapturePhase>().size(), 1u);
}

TEST_F(PhaseObserverTest, AssigningTheSamePhaseNotifiesNoViewButEndsACompletionFlash) {
    store.flashMenuBarCompletion();
    EXPECT_EQ(store.menuBarStatus(), app::MenuBarStatus::complete);
    // Taken after the flash, so the comparison covers the idle assignment alone.
    const int phaseChanges = h.changeCount(StoreField::recordingPhase);
    store.setRecordingPhase(RecordingPhase::idle());
    EXPECT_EQ(h.changeCount(StoreField::recordingPhase), phaseChanges);
    EXPECT_EQ(store.menuBarStatus(), app::MenuBarStatus::idle);
    EXPECT_TRUE(store.menuBarCompletionTask()->isCancelled());
    EXPECT_TRUE(h.events<ev::CapturePhase>().empty());
}

// The flash still shows at 1.1 s and is gone at 1.2 s, which brackets its duration.
TEST_F(PhaseObserverTest, TheCompletionFlashEndsAfterItsDurationUnlessTheStatusChanged) {
    store.flashMenuBarCompletion();
    h.advanceSeconds(1.1);
    EXPECT_EQ(store.menuBarStatus(), app::MenuBarStatus::complete);
    h.advanceSeconds(0.1);
    EXPECT_EQ(store.menuBarStatus(), app::MenuBarStatus::idle);

    store.flashMenuBarCompletion();
    store.setMenuBarStatus(app::MenuBarStatus::recording);
    // Well past the end of the flash, so an expiry that ignored the newer status would have
    // overwritten recording by now.
    h.advanceSeconds(2);
    EXPECT_EQ(store.menuBarStatus(), app::MenuBarStatus::recording);
}

TEST_F(PhaseObserverTest, EnteringIdleOrFailedEndsAnyStallAndTheWatchdog) {
    for (auto end : {RecordingPhase::idle(), RecordingPhase::failed("Broken")}) {
        store.setRecordingPhase(RecordingPhase::finalizing());
        store.beginWaiting(core::DiagnosticStallCause::transcription);
        // Waiting this long is enough for the store to report a stall, which the assertions below
        // need as their starting point.
        h.advanceSeconds(30);
        ASSERT_TRUE(store.captureStall().has_value());
        // Kept in a local because the store drops its own pointer when the phase ends, and the
        // cancellation is checked after that.
        auto watchdog = store.stallWatchdogTask();
        ASSERT_NE(watchdog, nullptr);
        store.setRecordingPhase(end);
        EXPECT_FALSE(store.captureStall().has_value());
        EXPECT_FALSE(store.captureWaitingOn().has_value());
        EXPECT_EQ(store.stallWatchdogTask(), nullptr);
        EXPECT_TRUE(watchdog->isCancelled());
        EXPECT_FALSE(h.escapeCancels());
    }
}

TEST_F(PhaseObserverTest, TheSnapshotFollowsThePhase) {
    store.setActiveModelID(core::SpeechModelID("local.m"));
    store.setRecordingPhase(RecordingPhase::preparing());
    store.setRecordingPhase(RecordingPhase::recording(startDate()));
    // The snapshot may lag behind the assignment, so poll until it shows recording, not the
    // earlier preparing, and no store task is still running.
    ASSERT_TRUE(h.executor.runUntil([&] {
        auto snapshot = log.readSnapshot();
        return snapshot && snapshot->phase == Diagnostic::recording && store.runningTaskCount() == 0;
    }));
    // Read again because the polled copy is local to the lambda. The assertion above guarantees
    // that a snapshot was there to dereference.
    auto snapshot = log.readSnapshot();
    EXPECT_EQ(snapshot->model, std::optional(core::SpeechModelID("local.m")));
    EXPECT_EQ(snapshot->sessionID, h.recorder.sessionID());
    EXPECT_EQ(snapshot->phaseSince, store.phaseEnteredAt());
}

}  // namespace
