// Downloading, pausing, removing and choosing models through the real
// coordinator over a test engine whose preparation lasts until released.

#include <gtest/gtest.h>

#include "core/catalog/vantoril_models.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Models = core::VantorilModels;
using Status = app::ModelRuntimeState::Status;
using StatusKind = Status::Kind;

class ModelActionsTest : public ::testing::Test {
protected:
    // The harness must be declared before the store: members are initialised in this order, and
    // the reference below is bound to what h.build() returns.
    StoreHarness h;
    const core::SpeechModelID model = Models::parakeetUnifiedEnglish640;
    app::AppStore& store = h.build();

    ~ModelActionsTest() override {
        // A test may end with a preparation still held. It is released before the store is
        // destroyed.
        h.engine->released = true;
        h.destroyStore();
    }

    // No value means that the store has no state at all for the model, which is not the same as a
    // state of notInstalled.
    std::optional<Status> status() {
        auto found = store.modelStates().find(model);
        if (found == store.modelStates().end()) return std::nullopt;
        return found->second.status;
    }
    // The tests wait on this and then read status and notice, since a download's task leaves the
    // map when it ends, whether ready, paused or failed.
    bool downloading() { return store.downloadTasks().count(model) != 0; }
};

TEST_F(ModelActionsTest, ADownloadMirrorsProgressAndEndsReady) {
    h.engine->released = false;
    store.download(model);
    store.download(model);  // the same model again: one task
    // The executor has not run yet, so this first state is set within download() itself. The 0.5
    // awaited below is the engine's progress and needs the executor.
    EXPECT_EQ(status(), Status::downloading(0, "Starting"));
    EXPECT_EQ(store.downloadTasks().size(), 1u);
    ASSERT_TRUE(h.runUntil([&] { return status() == Status::downloading(0.5, "Loading"); }));
    EXPECT_EQ(h.engine->prepareCalls, 1);

    h.engine->released = true;
    ASSERT_TRUE(h.runUntil([&] { return !downloading(); }));
    EXPECT_EQ(status(), Status::of(StatusKind::ready));
    EXPECT_EQ(store.notice(), "Model ready");
}

// Not even a state or a notice may be left behind by a refused download. The recording case uses
// the same model that the other tests download, so the phase is the only thing that stops it.
TEST_F(ModelActionsTest, DownloadsThatDoNotStartChangeNothing) {
    struct Case {
        const char* name;
        core::SpeechModelID id;
        bool recording;
    } cases[] = {
        {"during a recording", Models::parakeetUnifiedEnglish640, true},
        {"a cloud model", Models::openAITranscribe, false},
        {"a research-only model", Models::canary1bV2Benchmark, false},
        {"an unknown model", core::SpeechModelID("local.unknown"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.setRecordingPhase(c.recording ? RecordingPhase::recording(startDate()) : RecordingPhase::idle());
        store.download(c.id);
        EXPECT_TRUE(store.downloadTasks().empty());
        EXPECT_EQ(store.modelStates().count(c.id), 0u);
        EXPECT_EQ(store.notice(), std::nullopt);
    }
}

// Pausing is a cancel of the download task. The outcome follows what the engine has installed at
// that point, so a model that arrived just before the cancel counts as ready. The second round
// also shows that a paused download can be started again.
TEST_F(ModelActionsTest, APausedDownloadEndsByWhatIsInstalled) {
    for (bool installedMeanwhile : {false, true}) {
        SCOPED_TRACE(installedMeanwhile);
        h.engine->released = false;
        store.download(model);
        // Waits until the engine is inside the preparation, so that the cancel meets running work
        // and not a task yet to begin.
        ASSERT_TRUE(h.runUntil([&] { return h.engine->preparing == 1; }));
        if (installedMeanwhile) h.engine->install(model, 100);
        store.downloadTasks().at(model)->cancel();
        ASSERT_TRUE(h.runUntil([&] { return !downloading(); }));
        EXPECT_EQ(status(), Status::of(installedMeanwhile ? StatusKind::ready : StatusKind::notInstalled));
        EXPECT_EQ(store.notice(), installedMeanwhile ? "Model ready" : "Download paused; retry to resume");
    }
}

TEST_F(ModelActionsTest, AFailedDownloadCanBeStartedAgain) {
    h.engine->fails = true;
    store.download(model);
    ASSERT_TRUE(h.runUntil([&] { return !downloading(); }));
    EXPECT_EQ(status(), Status::failed("The model could not be loaded"));
    // A failure is told through the model's status alone; the notice stays empty.
    EXPECT_EQ(store.notice(), std::nullopt);

    h.engine->fails = false;
    // Held this time, so the new download is still running when it is looked at. The failed status
    // has to give way to the starting one at once.
    h.engine->released = false;
    store.download(model);
    EXPECT_EQ(status(), Status::downloading(0, "Starting"));
    EXPECT_TRUE(downloading());
}

// The preparation is never released here, so it can end only because remove() cancels the
// download.
TEST_F(ModelActionsTest, RemovingAModelThatDownloadsStopsTheDownloadFirst) {
    h.engine->released = false;
    store.download(model);
    ASSERT_TRUE(h.runUntil([&] { return h.engine->preparing == 1; }));
    store.remove(model);
    ASSERT_TRUE(h.runUntil([&] { return h.engine->removals == 1; }));
    h.executor.runUntilIdle();
    ASSERT_TRUE(h.runUntil([&] { return status() == Status::of(StatusKind::notInstalled); }));
    // The engine counts removals that arrive while it is preparing. Zero shows the order: the
    // preparation had ended before the removal reached the engine.
    EXPECT_EQ(h.engine->removalsDuringPreparation, 0);
    EXPECT_FALSE(downloading());
}

TEST_F(ModelActionsTest, RemovalIsRefusedDuringACaptureAndReportsItsOutcome) {
    h.engine->install(model, 100);
    store.setRecordingPhase(RecordingPhase::recording(startDate()));
    store.remove(model);
    EXPECT_EQ(store.notice(), "Stop recording before removing a model");
    // Lets anything that remove() might have posted run first, so that the zero below means
    // refused and not merely late.
    h.executor.runUntilIdle();
    EXPECT_EQ(h.engine->removals, 0);

    // A failed phase is not idle, yet no capture is running, so the removal goes ahead.
    store.setRecordingPhase(RecordingPhase::failed("earlier"));
    store.remove(model);
    ASSERT_TRUE(h.runUntil([&] { return status() == Status::of(StatusKind::notInstalled); }));
    EXPECT_FALSE(h.engine->isInstalled(model));
}

TEST_F(ModelActionsTest, ChoosingAModelAndGoingBackToAutomaticRouting) {
    int routingChanges = 0;
    // The handler found here is called on from the counting one, so whatever it does on a routing
    // change still happens.
    auto forward = h.preferences.onRoutingChange;
    h.preferences.onRoutingChange = [&] {
        ++routingChanges;
        if (forward) forward();
    };
    store.useModel(model);
    EXPECT_EQ(h.preferences.selectedModelID(), model);
    EXPECT_FALSE(h.preferences.usesAutomaticModel());
    EXPECT_EQ(store.notice(), "Model selected");
    // The count is compared with this value and not with a fixed number, because one choice may
    // report more than one change.
    const int afterChoice = routingChanges;
    store.useModel(model);  // the same choice: no routing change
    EXPECT_EQ(routingChanges, afterChoice);

    store.useAutomaticRouting();
    EXPECT_TRUE(h.preferences.usesAutomaticModel());
    // Going back to automatic routing keeps the chosen ID; only the automatic flag changes.
    EXPECT_EQ(h.preferences.selectedModelID(), model);
    EXPECT_EQ(store.notice(), "Automatic routing enabled");
    // The counting handler refers to locals of this test, so the old one must be back before they
    // go out of scope. The checks above are all EXPECT, which lets the test reach this line even
    // when one fails.
    h.preferences.onRoutingChange = forward;
}

}  // namespace
