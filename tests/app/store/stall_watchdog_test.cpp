// Model preparation bookkeeping and the stall watchdog, on a manual clock.

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/concurrency/cancellation.h"
#include "base/error/error.h"
#include "store_harness.h"
#include "test_engine.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Cause = core::DiagnosticStallCause;
using Resolution = core::DiagnosticStallResolution;
using DiagnosticOutcome = core::DiagnosticOutcome;
namespace ev = core::diagnostic_events;

// Two on-device models of the catalogue, the ones the coordinator serves.
const core::SpeechModelID kModelA = core::VantorilModels::nemotronLatin1120;
const core::SpeechModelID kModelB = core::VantorilModels::nemotronFull1120;

class ModelPreparationTest : public ::testing::Test {
protected:
    StoreHarness h;
    // The same engine object the harness uses, so changing it here steers the preparations that
    // the store starts.
    std::shared_ptr<TestEngine> gate = h.engine;
    app::AppStore& store = h.build();
    ~ModelPreparationTest() override { h.destroyStore(); }
    // Closes the gate: a preparation enters the engine and stays there until the test sets
    // released, which lets preparations overlap in a known order.
    void SetUp() override { gate->released = false; }

    base::Async<void> start(const core::SpeechModelID& model, core::PreparationProgressHandler progress = {}) {
        auto flow = store.prepareModel(model, core::DiagnosticPrepareTrigger::capture, std::move(progress));
        flow.start(h.executor);
        return flow;
    }
    void finish(base::Async<void>& flow) {
        ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
    }
};

TEST_F(ModelPreparationTest, OverlappingPreparationsShareTheShownStartAndCountCallers) {
    std::vector<double> reported;
    auto first =
        start(kModelA, [&](const core::ModelPreparationProgress& p) { reported.push_back(p.fractionCompleted); });
    // Waits until the engine has been entered. Otherwise the second preparation could begin before
    // the first is really under way.
    ASSERT_TRUE(h.runUntil([&] { return gate->prepareCalls == 1; }));
    // Read before the clock moves on. The second caller arrives one second later, and the
    // readiness must still carry this earlier start.
    const auto since = store.engineReadiness().since();
    h.advanceSeconds(1);
    auto second = start(kModelA);
    ASSERT_TRUE(h.runUntil([&] { return gate->prepareCalls == 2; }));
    EXPECT_EQ(store.prepareCallers().at(kModelA), 2);
    EXPECT_EQ(store.engineReadiness(), app::EngineReadiness::preparing(kModelA, since));

    gate->released = true;
    finish(first);
    finish(second);
    EXPECT_NO_THROW(first.result());
    EXPECT_EQ(store.engineReadiness(), app::EngineReadiness::ready(kModelA));
    // The entry of a model is removed when its last caller ends, not kept with a count of zero.
    EXPECT_TRUE(store.prepareCallers().empty());
    EXPECT_EQ(reported, std::vector{0.5});

    auto third = start(kModelB);
    finish(third);
    auto events = h.events<ev::ModelPrepare>();
    ASSERT_EQ(events.size(), 3u);
    // The two overlapping ones may end in either order.
    std::set<std::int64_t> callers{events[0].concurrentCallers, events[1].concurrentCallers};
    EXPECT_EQ(callers, (std::set<std::int64_t>{0, 1}));
    EXPECT_TRUE(events[0].coldProcess);
    EXPECT_TRUE(events[1].coldProcess);  // both began before any finished
    EXPECT_FALSE(events[2].coldProcess);
    EXPECT_EQ(events[2].outcome, DiagnosticOutcome::succeeded);
    EXPECT_TRUE(events[0].stages.has_value());
}

TEST_F(ModelPreparationTest, FailureAndCancellationLeaveDifferentReadiness) {
    gate->fails = true;
    gate->released = true;
    auto failed = start(kModelA);
    finish(failed);
    EXPECT_THROW(failed.result(), base::Error);
    EXPECT_EQ(store.engineReadiness(), app::EngineReadiness::failed(kModelA));

    // The gate is closed again so that the second preparation is still inside the engine when it
    // is cancelled. The engine is still set to fail, yet the outcome must be cancelled.
    gate->released = false;
    auto cancelled = start(kModelB);
    ASSERT_TRUE(h.runUntil([&] { return gate->prepareCalls == 2; }));
    cancelled.cancel();
    finish(cancelled);
    EXPECT_THROW(cancelled.result(), base::CancellationError);
    // Cancelling says nothing about the model, so the readiness returns to cold instead of failed.
    EXPECT_EQ(store.engineReadiness(), app::EngineReadiness::cold());
    EXPECT_TRUE(store.prepareCallers().empty());

    auto events = h.events<ev::ModelPrepare>();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].outcome, DiagnosticOutcome::failed);
    EXPECT_TRUE(events[0].errorKind.has_value());
    EXPECT_EQ(events[1].outcome, DiagnosticOutcome::cancelled);
    // Only the real failure is an error event.
    EXPECT_EQ(h.events<ev::ErrorEvent>().size(), 1u);
}

class StallWatchdogTest : public ::testing::Test {
protected:
    StoreHarness h;
    int stalledCapsules = 0;
    std::vector<std::optional<base::UUID>> abandoned;
    // Read when the abandon coroutine runs, so a test may change it after the store has been
    // built.
    app::RecordingRetentionOutcome retention = app::RecordingRetentionOutcome::savedToHistory;
    app::AppStore& store = h.build([this](app::AppStoreDependencies& deps) {
        deps.showStalledCapsule = [this] { ++stalledCapsules; };
        deps.abandonStalledCapture =
            [this](std::optional<base::UUID> id) -> base::Async<app::RecordingRetentionOutcome> {
            abandoned.push_back(id);
            co_return retention;
        };
    });
    const base::UUID session = base::UUID::random();

    // Sets up what the watchdog works with: a session id to abandon, a model to name in the stall
    // and the finalizing phase, without which a wait does not stall.
    void finalizingCapture() {
        store.captureSession().id = session;
        store.setActiveModelID(core::SpeechModelID("local.m"));
        store.setRecordingPhase(RecordingPhase::finalizing());
    }
};

// The clock stops just before and exactly on each limit: 9.9 s and 10 s for the stall, 89.9 s and
// 90 s for the abandonment. Both are counted from the start of the wait, so the second comes 80 s
// after the stall is shown.
TEST_F(StallWatchdogTest, AModelWaitStallsAtTenSecondsAndIsAbandonedAtNinety) {
    finalizingCapture();
    store.beginWaiting(Cause::modelPrepare);
    h.advanceSeconds(9.9);
    EXPECT_FALSE(store.captureStall().has_value());
    EXPECT_FALSE(h.escapeCancels());
    h.advanceSeconds(0.1);
    ASSERT_TRUE(store.captureStall().has_value());
    EXPECT_EQ(*store.captureStall(), (app::CaptureStall{Cause::modelPrepare, startDate() + std::chrono::seconds(10),
                                                        core::SpeechModelID("local.m")}));
    EXPECT_EQ(stalledCapsules, 1);
    EXPECT_TRUE(h.escapeCancels());
    auto stalled = h.events<ev::CaptureStalled>();
    ASSERT_EQ(stalled.size(), 1u);
    EXPECT_EQ(stalled[0].elapsedMs, 10'000);

    h.advanceSeconds(79.9);
    EXPECT_TRUE(abandoned.empty());
    h.advanceSeconds(0.1);
    EXPECT_EQ(abandoned, std::vector<std::optional<base::UUID>>{session});
    EXPECT_EQ(store.notice(), "The model took too long to load; audio saved to History");
    EXPECT_EQ(store.pendingPhaseTrigger(), core::DiagnosticPhaseTrigger::watchdog);
    EXPECT_FALSE(store.captureSession().id.has_value());
    auto resolved = h.events<ev::CaptureStallResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].resolution, Resolution::watchdogAbandoned);
    EXPECT_TRUE(resolved[0].audioRetained);
    EXPECT_EQ(resolved[0].elapsedMs, 90'000);
}

TEST_F(StallWatchdogTest, ATranscriptionWaitIsShownAtThirtySecondsAndNeverAbandoned) {
    finalizingCapture();
    store.beginWaiting(Cause::transcription);
    h.advanceSeconds(29);
    EXPECT_FALSE(store.captureStall().has_value());
    h.advanceSeconds(1);
    EXPECT_TRUE(store.captureStall().has_value());
    // Brings the wait to 95 s, past the 90 s at which a model wait is abandoned.
    h.advanceSeconds(65);
    EXPECT_TRUE(store.captureStall().has_value());
    EXPECT_TRUE(abandoned.empty());
    EXPECT_EQ(store.notice(), std::nullopt);

    store.resolveStallIfNeeded();
    auto resolved = h.events<ev::CaptureStallResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].resolution, Resolution::completed);
    // Nothing was abandoned, so no audio had to be kept on the side and the event says false.
    EXPECT_FALSE(resolved[0].audioRetained);
}

TEST_F(StallWatchdogTest, AWaitThatEndsBeforeFinalizingNeverStalls) {
    store.captureSession().id = session;
    store.setRecordingPhase(RecordingPhase::preparing());
    store.beginWaiting(Cause::modelPrepare);
    // Longer than either limit, so only the preparing phase can explain that nothing stalls.
    h.advanceSeconds(120);
    EXPECT_FALSE(store.captureStall().has_value());
    EXPECT_TRUE(abandoned.empty());
}

TEST_F(StallWatchdogTest, ALaterWaitKeepsTheShownStallAndItsSubject) {
    finalizingCapture();
    retention = app::RecordingRetentionOutcome::discarded;
    store.beginWaiting(Cause::modelPrepare);
    h.advanceSeconds(10);
    // Held to show below that the second wait neither replaces nor restarts the running watchdog.
    auto watchdog = store.stallWatchdogTask();
    store.beginWaiting(Cause::transcription);
    EXPECT_EQ(store.captureWaitingOn(), Cause::transcription);
    // The current wait and the shown stall are kept apart. The notice after the abandonment speaks
    // of the model because it follows the stall, not the later wait.
    EXPECT_EQ(store.captureStall()->waitingOn, Cause::modelPrepare);
    EXPECT_EQ(store.stallWatchdogTask(), watchdog);

    store.abandonStalledCapture(Resolution::userAbandoned, core::DiagnosticPhaseTrigger::escape);
    // Cancelled within the call, before the executor runs, so the watchdog cannot abandon the same
    // capture a second time.
    EXPECT_TRUE(watchdog->isCancelled());
    h.executor.runUntilIdle();
    EXPECT_EQ(store.notice(), "The model took too long to load; recording discarded");
    auto resolved = h.events<ev::CaptureStallResolved>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].resolution, Resolution::userAbandoned);
    EXPECT_FALSE(resolved[0].audioRetained);
}

TEST_F(StallWatchdogTest, AnAbandonForACaptureThatMovedOnDoesNothing) {
    finalizingCapture();
    store.beginWaiting(Cause::transcription);
    h.advanceSeconds(30);
    // Only schedules the abandonment. The session id is replaced before the executor runs, and the
    // scheduled work must notice that its capture is no longer the current one; otherwise it would
    // end the new capture.
    store.abandonStalledCapture(Resolution::userAbandoned, core::DiagnosticPhaseTrigger::menu);
    store.captureSession().id = base::UUID::random();  // a new capture began first
    h.executor.runUntilIdle();
    EXPECT_TRUE(abandoned.empty());
    EXPECT_EQ(store.notice(), std::nullopt);
    EXPECT_TRUE(h.events<ev::CaptureStallResolved>().empty());
}

}  // namespace
