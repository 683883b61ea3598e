// The store as the Models and Modes pages see it, over the real mode store
// of a private folder and the real coordinator with a gated test engine.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "action_fixture.h"
#include "app/store/store_pages.h"
#include "core/catalog/vantoril_models.h"

namespace {

using namespace store_test;
using Models = core::VantorilModels;
using CardKind = app::ModelCardStatus::Kind;

// Drives the store through its Models and Modes pages and checks what happens when slow work
// overlaps. An engine hook blocks one installation check on a condition variable, off the test's
// thread, while the test starts a download and runs the executor. The refresh is then let go and
// its outdated answer must not replace the newer state. The modes test queues several saves and
// deletes before anything runs, then compares the page with a second store reading the same
// folder.
app::CaptureModeProfile pageMode(std::string id, std::string name) {
    app::CaptureModeProfile profile;
    profile.id = std::move(id);
    profile.name = std::move(name);
    profile.baseMode = core::TranscriptionMode::notes;
    return profile;
}

class StorePagesTest : public ActionFixture {
protected:
    // Holds the engine's first installation check of `model` until
    // releaseCheck(), so that a refresh can be caught while it asks.
    void holdFirstCheckOf(const core::SpeechModelID& model) {
        // The check waits on the thread that asks the engine, so the test's thread stays free to
        // act meanwhile. Checks of other models return at once.
        h.engine->onIsInstalled = [this, model](const core::SpeechModelID& id) {
            if (id != model) return;
            std::unique_lock lock(mutex_);
            // held_ stays true after the release, so later checks of this model pass straight
            // through. A download started during the hold is therefore not blocked by it.
            if (held_) return;  // only the first check waits
            held_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, which lets checkIsHeld() and releaseCheck() take it. The
            // condition also covers a release that came first and a wake-up without cause.
            changed_.wait(lock, [&] { return release_; });
        };
    }
    bool checkIsHeld() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void releaseCheck() {
        {
            // The flag changes under the mutex, so the waiting check cannot miss it between
            // testing the condition and going to sleep.
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        changed_.notify_all();
    }
    // Runs the executor until the task is done. A failed ASSERT leaves only this helper, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
    void waitFor(std::shared_ptr<app::StoreTask> task) {
        auto wait = app::StoreTask::waitUntilDone(std::move(task));
        wait.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return wait.isDone(); }));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags go from false to true once and are never set back, so a test can hold one check
    // only.
    bool held_ = false;
    bool release_ = false;
};

TEST_F(StorePagesTest, ARefreshNeverOverwritesADownloadThatStartedWhileItAsked) {
    auto& store = build();
    const auto model = Models::local().front().id;
    // Must be in place before the refresh starts, or its check could pass unheld.
    holdFirstCheckOf(model);
    // Keeps the download from finishing, so it is still under way when the refresh ends and its
    // state can be checked.
    h.engine->released = false;
    auto refresh = store.startModelStateRefresh();
    ASSERT_TRUE(h.runUntil([&] { return checkIsHeld(); }));
    // Starts while the refresh has asked but not been answered, so the answer describes the time
    // before the download.
    store.download(model);
    releaseCheck();
    ASSERT_NO_FATAL_FAILURE(waitFor(refresh));
    EXPECT_EQ(store.modelStates().at(model).status.kind(), app::ModelRuntimeState::Status::Kind::downloading);
    EXPECT_EQ(store.downloadTasks().count(model), 1u);
    h.engine->released = true;
    ASSERT_TRUE(h.runUntil([&] { return store.downloadTasks().empty(); }));
    EXPECT_EQ(store.modelStates().at(model).status.kind(), app::ModelRuntimeState::Status::Kind::ready);
}

// A download that began and failed while a refresh asked keeps its failure
// told: the refresh's answer is older than it.
TEST_F(StorePagesTest, ARefreshNeverOverwritesTheFailureOfADownloadThatRanWhileItAsked) {
    auto& store = build();
    const auto model = Models::local().front().id;
    holdFirstCheckOf(model);
    h.engine->fails = true;
    auto refresh = store.startModelStateRefresh();
    ASSERT_TRUE(h.runUntil([&] { return checkIsHeld(); }));
    store.download(model);
    ASSERT_TRUE(h.runUntil([&] { return store.downloadTasks().empty(); }));
    const auto failed = app::ModelRuntimeState::Status::failed("The model could not be loaded");
    // Establishes that the failure is already shown before the check is released. The same
    // comparison at the end then concerns the refresh alone.
    ASSERT_EQ(store.modelStates().at(model).status, failed);
    releaseCheck();
    ASSERT_NO_FATAL_FAILURE(waitFor(refresh));
    EXPECT_EQ(store.modelStates().at(model).status, failed);
}

TEST_F(StorePagesTest, TheModelsPageSeesStatesAndPausesADownload) {
    auto& store = build();
    // The callback is what openCloudSettings() runs; here it moves the store to the settings page
    // so that the call can be seen.
    app::StoreModelsPage page(store, [&] { store.setDestination(app::AppDestination::settings); });
    int changes = 0;
    page.setChangeHandler([&] { ++changes; });
    const auto model = Models::parakeetUnifiedEnglish640;
    // Installed before the refresh, so the page must report this model as ready with 5000 bytes
    // and the other one as not installed.
    h.engine->install(Models::parakeetUnifiedEnglishBatch, 5000);
    page.refreshModelStates();
    ASSERT_TRUE(h.runUntil([&] { return store.modelStates().size() == Models::all().size(); }));
    EXPECT_GT(changes, 0);
    EXPECT_EQ(page.modelState(Models::parakeetUnifiedEnglishBatch),
              (app::ModelCardState{{CardKind::ready, 0, ""}, std::optional<std::int64_t>(5000)}));
    EXPECT_EQ(page.modelState(model)->status.kind, CardKind::notInstalled);

    // With the gate closed the download stays at 0.5, which gives the test a steady state to
    // pause.
    h.engine->released = false;
    page.download(model);
    ASSERT_TRUE(h.runUntil([&] {
        return page.modelState(model)->status == app::ModelCardStatus{CardKind::downloading, 0.5, "Loading"};
    }));
    page.pauseDownload(model);
    ASSERT_TRUE(h.runUntil([&] { return store.downloadTasks().empty(); }));
    // A paused download counts as not installed, not as failed; the notice alone tells the user
    // that it can be resumed.
    EXPECT_EQ(page.modelState(model)->status.kind, CardKind::notInstalled);
    EXPECT_EQ(store.notice(), "Download paused; retry to resume");

    page.useModel(model);
    EXPECT_FALSE(page.usesAutomaticModel());
    EXPECT_EQ(page.selectedModelID(), model);
    page.openCloudSettings();
    EXPECT_EQ(store.destination(), app::AppDestination::settings);
    // The handler refers to the local counter, which is destroyed before the page, so it is
    // removed first.
    page.setChangeHandler({});
}

TEST_F(StorePagesTest, ModeSavesAndDeletesReachTheFileOneAtATimeInTheOrderAsked) {
    auto& store = build();
    app::StoreModesPage page(store);
    int changes = 0;
    page.setChangeHandler([&] { ++changes; });
    auto calls = pageMode("custom.calls", "Calls");
    page.saveMode(calls);
    page.saveMode(pageMode("custom.lectures", "Lectures"));
    // Nothing has run yet, so five requests queue up: save Calls, save Lectures, delete Calls,
    // save it again under a new name, delete an unknown mode. In that order two modes remain. Were
    // this delete to run after the second save, only Lectures would be left.
    page.deleteMode(calls);
    calls.name = "Calls again";
    page.saveMode(calls);
    // Deleting a mode that was never saved must neither disturb the others nor hold up the queue.
    page.deleteMode(pageMode("custom.never", "Never saved"));
    ASSERT_TRUE(settle(store));
    std::vector<std::string> names;
    for (const auto& profile : page.customModes()) names.push_back(profile.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Calls again", "Lectures"}));
    // A second store over the same folder sees only what reached the disk, so equal names show
    // that the page and the file agree.
    app::CaptureModeStore reread{root};
    std::vector<std::string> stored;
    for (const auto& profile : reread.all()) stored.push_back(profile.name);
    EXPECT_EQ(stored, names);
    EXPECT_GT(changes, 0);

    page.selectModeProfile("custom.lectures");
    EXPECT_EQ(page.selectedModeProfileID(), "custom.lectures");
    EXPECT_EQ(page.modeProfiles().size(), 7u);
    page.setChangeHandler({});
}

}  // namespace
