// The store's observed fields, the transient notice, navigation, the
// Escape-cancel flag and the toggle entry point.

#include <gtest/gtest.h>

#include "store_harness.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using app::StoreField;

// Checks the store by counting its change notifications and by moving a manual clock, so the three
// seconds a notice lasts pass without real waiting. Fields are set directly and the harness adds
// up the notifications for each. The toggle tests swap the capture actions for counters, which
// move once the executor has run. The last test closes and destroys a store whose tasks are still
// sleeping.
class StoreObservationTest : public ::testing::Test {
protected:
    StoreHarness h;
    app::AppStore& store = h.build();
};

TEST_F(StoreObservationTest, SameNoticeNotifiesNobodyButShowsForAnotherFullDuration) {
    store.setNotice("Saved");
    EXPECT_EQ(h.changeCount(StoreField::notice), 1);
    h.advanceSeconds(2);
    // The text is equal, so nobody is notified, but the three seconds begin again. The notice now
    // ends at 2 + 3 = 5 s instead of 3 s: still shown at 4 s, gone at 5 s.
    store.setNotice("Saved");
    EXPECT_EQ(h.changeCount(StoreField::notice), 1);
    h.advanceSeconds(2);  // 4 s after the first, 2 s after the second
    EXPECT_EQ(store.notice(), "Saved");
    h.advanceSeconds(1);
    EXPECT_EQ(store.notice(), std::nullopt);
    // A dismissal that has run also lets go of its task, so a null task means that nothing is
    // waiting to clear a notice.
    EXPECT_EQ(store.noticeDismissTask(), nullptr);
}

TEST_F(StoreObservationTest, ANewerNoticeIsNeverClearedByTheOldOnesTimer) {
    store.setNotice("First");
    h.advanceSeconds(2);
    // Shown at 2 s and so due to end at 5 s. The check at 3.5 s lies after the end of "First",
    // whose timer must not clear this text.
    store.setNotice("Second");
    h.advanceSeconds(1.5);  // the first text's 3 s are over
    EXPECT_EQ(store.notice(), "Second");
    h.advanceSeconds(1.5);
    EXPECT_EQ(store.notice(), std::nullopt);
}

TEST_F(StoreObservationTest, ClearingTheNoticeCancelsItsDismissal) {
    store.setNotice("Shown");
    // Keeps a handle of its own, because the store drops the task when the notice is cleared and
    // the test still has to ask it.
    auto task = store.noticeDismissTask();
    ASSERT_NE(task, nullptr);
    store.setNotice(std::nullopt);
    EXPECT_TRUE(task->isCancelled());
    EXPECT_EQ(store.noticeDismissTask(), nullptr);
    // Cancelling only marks the task; it finishes when the executor runs. The five seconds also
    // pass the moment at which the dismissal would have fired.
    h.advanceSeconds(5);
    EXPECT_TRUE(task->isDone());
    // One change for showing and one for clearing. A third would mean the cancelled dismissal had
    // acted as well.
    EXPECT_EQ(h.changeCount(StoreField::notice), 2);
}

TEST_F(StoreObservationTest, LeavingTheVocabularyPageDropsThePendingFixWordEntry) {
    app::HistoryEntry entry;
    entry.text = "hello";
    store.setDestination(app::AppDestination::vocabulary);
    store.setPendingFixWordEntry(entry);
    // Choosing the page that is already open does not count as leaving it, so the entry must
    // survive.
    store.setDestination(app::AppDestination::vocabulary);
    EXPECT_TRUE(store.pendingFixWordEntry().has_value());
    store.setDestination(app::AppDestination::history);
    EXPECT_FALSE(store.pendingFixWordEntry().has_value());
}

TEST_F(StoreObservationTest, WholeValuesNotifyOnlyWhenTheyDifferButInPlaceEntriesAlwaysDo) {
    app::AppRule rule;
    rule.bundleIdentifier = "org.example.editor";
    rule.prompt = "Short";
    store.setRules({rule});
    EXPECT_EQ(h.changeCount(StoreField::rules), 1);
    store.setRules({rule});
    EXPECT_EQ(h.changeCount(StoreField::rules), 1);
    rule.prompt = "Longer";
    store.setRules({rule});
    EXPECT_EQ(h.changeCount(StoreField::rules), 2);

    using Status = app::ModelRuntimeState::Status;
    app::ModelRuntimeState state{"local.a", Status::of(Status::Kind::ready), 10};
    store.setModelStates({{state.modelID, state}});
    EXPECT_EQ(h.changeCount(StoreField::modelStates), 1);
    store.setModelStates({{state.modelID, state}});
    EXPECT_EQ(h.changeCount(StoreField::modelStates), 1);
    // The single-entry setter does not compare: the same state that was ignored as part of a whole
    // map is announced here.
    store.setModelState(state);
    EXPECT_EQ(h.changeCount(StoreField::modelStates), 2);
}

TEST_F(StoreObservationTest, AStallLetsEscapeCancelOutsideRecordingAndClearingItForgetsAHeldEscape) {
    store.setRecordingPhase(RecordingPhase::finalizing());
    EXPECT_FALSE(h.escapeCancels());
    // The phase stays finalizing, so the stall alone turns on cancelling, which reaches the press
    // state through the harness's setEscapeCancellation.
    store.setCaptureStall(app::CaptureStall{core::DiagnosticStallCause::transcription, startDate(), std::nullopt});
    // Presses without releasing, so that the key is still down when the stall is cleared.
    EXPECT_TRUE(h.pressEscape());
    store.setCaptureStall(std::nullopt);
    // The held Escape is forgotten, so its release is not swallowed.
    EXPECT_EQ(h.releaseEscape(), app::GlobalHotkeyEventAction::ignore);
    EXPECT_FALSE(h.escapeCancels());
}

class StoreToggleTest : public ::testing::Test {
protected:
    StoreHarness h;
    int starts = 0;
    int stops = 0;
    std::vector<core::DiagnosticInputSource> ignoredInputs;
    // The replacements only count or note their input. No capture runs that could move the phase,
    // so the tests set it by hand.
    app::AppStore& store = h.build([this](app::AppStoreDependencies& deps) {
        deps.startCapture = [this]() -> base::Async<void> {
            ++starts;
            co_return;
        };
        deps.stopCapture = [this]() -> base::Async<void> {
            ++stops;
            co_return;
        };
        deps.handleInputWhileActive = [this](core::DiagnosticInputSource source) { ignoredInputs.push_back(source); };
    });
};

TEST_F(StoreToggleTest, StartsFromIdleAndStopsWhileRecording) {
    store.toggleCapture(core::DiagnosticInputSource::menu);
    h.executor.runUntilIdle();
    EXPECT_EQ(starts, 1);
    // The input source is kept as the reason for the coming phase change: menu here, ui after the
    // second toggle.
    EXPECT_EQ(store.pendingPhaseTrigger(), core::DiagnosticPhaseTrigger::menu);
    EXPECT_FALSE(store.stopRequested());

    store.setRecordingPhase(RecordingPhase::recording(startDate()));
    store.toggleCapture(core::DiagnosticInputSource::ui);
    h.executor.runUntilIdle();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(store.stopRequested());
    EXPECT_EQ(store.pendingPhaseTrigger(), core::DiagnosticPhaseTrigger::ui);
    ASSERT_TRUE(store.captureSession().stopRequestedAt.has_value());
    // Only the first stop request is recorded.
    const auto first = *store.captureSession().stopRequestedAt;
    // Time has to move before the second request; otherwise a wrongly renewed time would equal the
    // first one.
    h.advanceSeconds(1);
    store.markCaptureStopRequested();
    EXPECT_EQ(*store.captureSession().stopRequestedAt, first);
}

TEST_F(StoreToggleTest, WhileAStartIsPendingOnlyAStopIsNoted) {
    // The phase is still idle here, so without this flag the toggle would begin a capture.
    store.setStartPending(true);
    store.toggleCapture(core::DiagnosticInputSource::hotkey);
    h.executor.runUntilIdle();
    EXPECT_TRUE(store.stopRequested());
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(stops, 0);
}

TEST_F(StoreToggleTest, WhileFinalizingTheInputIsHandedOverAndNothingStarts) {
    store.setRecordingPhase(RecordingPhase::finalizing());
    store.toggleCapture(core::DiagnosticInputSource::cli);
    h.executor.runUntilIdle();
    // Both counters only go up, so a sum of zero means neither action ran.
    EXPECT_EQ(starts + stops, 0);
    EXPECT_EQ(ignoredInputs, std::vector{core::DiagnosticInputSource::cli});
}

TEST(StoreLifetimeTest, ClosingTasksWaitsForEveryTaskAndADestroyedStoreIsNeverResumedInto) {
    StoreHarness h;
    auto& store = h.build();
    store.setNotice("One");
    store.flashMenuBarCompletion();
    // One task is the notice's dismissal, the other belongs to the menu bar flash.
    EXPECT_EQ(store.runningTaskCount(), 2u);
    auto close = store.closeTasks();
    close.start(h.executor);
    // The clock is not moved, so closing must end the sleeping tasks early and not wait for their
    // time to come.
    h.executor.runUntilIdle();
    EXPECT_TRUE(close.isDone());
    EXPECT_EQ(store.runningTaskCount(), 0u);

    // A task still sleeping when the store goes must not touch it later.
    store.setNotice("Two");
    h.destroyStore();
    // Goes well past the three seconds of "Two", so a timer that outlived the store would come due
    // here.
    h.advanceSeconds(10);
    EXPECT_EQ(h.clock.pendingTimers(), 0u);
}

}  // namespace
