#pragma once
// A store over the real persisted stores of a private folder (history with
// its recordings folder and review checkpoints, rules, modes, vocabulary),
// for the tests of the store's user actions.

#include <fstream>
#include <gtest/gtest.h>

#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "app/vocabulary/vocabulary_model.h"
#include "app/vocabulary/vocabulary_store.h"
#include "capture/recording/recording_file_store.h"
#include "core/second_opinion/meeting_quality_checkpoint.h"
#include "app/history/history_fixtures.h"
#include "store_harness.h"

namespace store_test {

class ActionFixture : public ::testing::Test {
protected:
    // The history is read before each test, as the start-up reload does.
    explicit ActionFixture(StoreHarness::CoordinatorSetup setup = {}) : h(std::move(setup)) {
        auto loading = history.load();
        h.runUntil([&] { return history.isLoaded(); });
    }
    // The store goes before the stores and models it refers to.
    ~ActionFixture() override { h.destroyStore(); }

    app::AppStore& build(const std::function<void(app::AppStoreDependencies&)>& customize = {}) {
        return h.build([&](app::AppStoreDependencies& deps) {
            deps.historyModel = &history;
            deps.ruleStore = &ruleStore;
            deps.modeStore = &modeStore;
            deps.vocabularyModel = &vocabulary;
            deps.recordingFiles = &recordingFiles;
            if (customize) customize(deps);
        });
    }

    void run(base::Async<void> flow) {
        flow.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
        flow.result();  // rethrows the flow's error
    }

    // Runs the executor until every task the store started has ended.
    bool settle(app::AppStore& store) {
        return h.runUntil([&] { return store.runningTaskCount() == taskBaseline(store); });
    }
    // Tasks that stay (the notice's dismissal sleeps on the manual clock).
    std::size_t taskBaseline(app::AppStore& store) { return store.noticeDismissTask() ? 1 : 0; }

    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(root);
        std::ofstream(root / name) << text;
    }

    // A kept recording inside the recordings folder.
    std::filesystem::path recording(const base::UUID& id) {
        auto path = recordingFiles.makeRecordingURL(id);
        std::ofstream(path) << "RIFF";
        return path;
    }

    StoreHarness h;
    std::filesystem::path root = h.scratch.path() / "data";
    // Its saves fail on demand (failWrites).
    std::shared_ptr<history_test::BreakableStore> historyStore = std::make_shared<history_test::BreakableStore>(root);
    vantoril::capture::RecordingFileStore recordingFiles{root};
    app::RecordingFolder recordings{recordingFiles};
    core::MeetingQualityCheckpointStore checkpoints{root / "MeetingQuality"};
    app::HistoryModel history{historyStore, recordings, h.executor, &checkpoints};
    app::AppRuleStore ruleStore{root};
    app::CaptureModeStore modeStore{root};
    app::VocabularyModel vocabulary{std::make_shared<app::VocabularyStore>(root), h.executor};
};

}  // namespace store_test
