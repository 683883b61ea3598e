// The start-up reload over real stores in a private folder: what loads,
// what is repaired, and where a damaged file stops the reload.

#include <fstream>

#include <gtest/gtest.h>

#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "app/vocabulary/vocabulary_model.h"
#include "app/vocabulary/vocabulary_store.h"
#include "base/fs/files.h"
#include "capture/recording/recording_file_store.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Mode = core::TranscriptionMode;

class PersistentStateTest : public ::testing::Test {
protected:
    StoreHarness h;
    std::filesystem::path root = h.scratch.path() / "data";
    std::shared_ptr<app::HistoryStore> historyStore = std::make_shared<app::HistoryStore>(root);
    vantoril::capture::RecordingFileStore recordingFiles{root};
    app::RecordingFolder recordings{recordingFiles};
    app::HistoryModel history{historyStore, recordings, h.executor};
    app::AppRuleStore ruleStore{root};
    app::CaptureModeStore modeStore{root};
    app::VocabularyModel vocabulary{std::make_shared<app::VocabularyStore>(root), h.executor};

    // The store goes before the stores and models it refers to.
    ~PersistentStateTest() override { h.destroyStore(); }

    app::AppStore& build() {
        return h.build([this](app::AppStoreDependencies& deps) {
            deps.historyModel = &history;
            deps.ruleStore = &ruleStore;
            deps.modeStore = &modeStore;
            deps.vocabularyModel = &vocabulary;
        });
    }

    void reload(app::AppStore& store) {
        auto flow = store.reloadPersistentState();
        flow.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
    }

    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(root);
        std::ofstream(root / name) << text;
    }

    void storeMode(std::string id, Mode mode) {
        app::CaptureModeStore writer{root};
        app::CaptureModeProfile profile;
        profile.id = std::move(id);
        profile.name = "Interviews";
        profile.baseMode = mode;
        writer.save(profile);
    }

    void storeWord() {
        app::VocabularyStore writer{root};
        (void)writer.load();
        core::VocabularyDocument document;
        document.entries.emplace_back(base::UUID::random(), "Kubernetes", std::vector<std::string>{},
                                      core::VocabularyScope::everywhere(), core::VocabularySource::manual, startDate(),
                                      0);
        writer.save(document);
    }

    void storeHistory(int count) {
        std::vector<app::HistoryEntry> stored;
        for (int i = 0; i < count; ++i) {
            app::HistoryEntry entry;
            entry.id = base::UUID::random();
            entry.createdAt = startDate() + std::chrono::minutes(i);
            entry.text = "Entry " + std::to_string(i);
            entry.modelID = core::SpeechModelID("local.a");
            stored.insert(stored.begin(), entry);  // newest on top
        }
        historyStore->write(stored);
    }
};

TEST_F(PersistentStateTest, AFirstLaunchLoadsEverythingEmptyAndReportsNothing) {
    auto& store = build();
    reload(store);
    EXPECT_TRUE(store.rules().empty());
    EXPECT_TRUE(store.customModes().empty());
    EXPECT_EQ(h.preferences.selectedModeProfileID(), "builtin.dictation");
    EXPECT_FALSE(history.selectedID().has_value());
    EXPECT_TRUE(vocabulary.entries().empty());
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
    EXPECT_EQ(store.notice(), std::nullopt);
}

TEST_F(PersistentStateTest, StoredDataLoadsAndADeletedModeSelectionFallsBackToTheBuiltIn) {
    storeMode("custom.kept", Mode::notes);
    storeHistory(150);
    h.preferences.setMode(Mode::meeting);
    h.preferences.setSelectedModeProfileID("custom.deleted");
    h.preferences.setUnlimitedHistory(false);
    h.preferences.setHistoryEntryLimit(app::HistoryEntryLimit::oneHundred);
    auto& store = build();
    reload(store);
    ASSERT_EQ(store.customModes().size(), 1u);
    EXPECT_EQ(store.customModes()[0].id, "custom.kept");
    EXPECT_EQ(h.preferences.selectedModeProfileID(), "builtin.meeting");
    ASSERT_EQ(history.entries().size(), 100u);
    EXPECT_EQ(history.entries().front().text, "Entry 149");
    EXPECT_EQ(history.selectedID(), history.entries().front().id);
}

TEST_F(PersistentStateTest, UnlimitedHistoryKeepsEveryEntry) {
    storeHistory(120);
    h.preferences.setHistoryEntryLimit(app::HistoryEntryLimit::oneHundred);
    h.preferences.setUnlimitedHistory(true);
    auto& store = build();
    reload(store);
    EXPECT_EQ(history.entries().size(), 120u);
}

TEST_F(PersistentStateTest, TheFirstDamagedFileEndsTheReloadAndIsReportedByPhase) {
    struct Case {
        bool damagedRules;
        bool unreadableVocabulary;
        bool recording;
        bool vocabularyLoaded;
        bool modesLoaded;
    } cases[] = {
        {true, false, false, false, false},
        {true, false, true, false, false},
        {false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.damagedRules << c.unreadableVocabulary << c.recording);
        std::filesystem::remove_all(root);
        storeMode("custom.kept", Mode::notes);
        if (c.damagedRules) write("app-rules.json", "[{\"id\": 12");
        storeWord();
        // A folder where the file belongs cannot be read as one.
        if (c.unreadableVocabulary) {
            std::filesystem::remove(root / "vocabulary.json");
            std::filesystem::create_directory(root / "vocabulary.json");
        }
        app::VocabularyModel words{std::make_shared<app::VocabularyStore>(root), h.executor};
        app::AppRuleStore rules{root};
        app::CaptureModeStore modes{root};
        auto& store = h.build([&](app::AppStoreDependencies& deps) {
            deps.ruleStore = &rules;
            deps.modeStore = &modes;
            deps.vocabularyModel = &words;
        });
        if (c.recording) store.setRecordingPhase(RecordingPhase::recording(startDate()));
        const std::string before = c.damagedRules ? base::fs::readTextFile(root / "app-rules.json") : "";
        reload(store);
        EXPECT_EQ(!words.entries().empty(), c.vocabularyLoaded);
        EXPECT_EQ(!store.customModes().empty(), c.modesLoaded);
        ASSERT_TRUE(store.notice().has_value());
        if (c.recording) {
            EXPECT_TRUE(store.recordingPhase().is(RecordingPhase::Kind::recording));
        } else {
            EXPECT_EQ(store.recordingPhase(), RecordingPhase::failed(*store.notice()));
        }
        if (c.damagedRules) EXPECT_EQ(base::fs::readTextFile(root / "app-rules.json"), before);
        h.destroyStore();
    }
}

TEST_F(PersistentStateTest, ADamagedHistoryIsKeptAsideTheUserToldAndNewDictationsSaved) {
    const std::string damaged = "[{\"id\": 12";
    write("history.json", damaged);
    auto& store = build();
    reload(store);
    const auto& aside = history.setAsideFile();
    ASSERT_TRUE(aside);
    EXPECT_EQ(base::fs::readTextFile(*aside), damaged);
    ASSERT_EQ(store.warnings().size(), 1u);
    EXPECT_NE(store.warnings()[0].find(aside->string()), std::string::npos) << store.warnings()[0];
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());

    app::HistoryEntry entry;
    entry.id = base::UUID::random();
    entry.createdAt = startDate();
    entry.text = "after";
    entry.modelID = core::SpeechModelID("local.a");
    history.add(entry, std::nullopt);
    history.flush();
    EXPECT_EQ(app::HistoryStore(root).read().entries, std::vector<app::HistoryEntry>{entry})
        << "the new file reads back";
}

// A vocabulary file cut in the middle: the page starts empty, the user is
// told where the old file went, and the next word is saved to a new file.
TEST_F(PersistentStateTest, ADamagedVocabularyIsKeptAsideTheUserToldAndNewWordsSaved) {
    storeWord();
    const std::string whole = base::fs::readTextFile(root / "vocabulary.json");
    const std::string damaged = whole.substr(0, whole.size() / 2);
    write("vocabulary.json", damaged);
    auto& store = build();
    reload(store);
    EXPECT_TRUE(vocabulary.entries().empty());
    const auto aside = vocabulary.setAsideFile();
    ASSERT_TRUE(aside);
    EXPECT_EQ(base::fs::readTextFile(*aside), damaged);
    ASSERT_EQ(store.warnings().size(), 1u);
    EXPECT_TRUE(store.warnings()[0].starts_with("Vocabulary could not be read")) << store.warnings()[0];
    EXPECT_NE(store.warnings()[0].find(aside->string()), std::string::npos) << store.warnings()[0];
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());

    vocabulary.append(core::VocabularyEntry(base::UUID::random(), "Postgres", {}, core::VocabularyScope::everywhere(),
                                            core::VocabularySource::manual, startDate(), 0));
    auto save = vocabulary.persist();
    ASSERT_TRUE(h.runUntil([&] { return save->isDone(); }));
    EXPECT_TRUE(save->result());
    EXPECT_EQ(app::VocabularyStore(root).load().entries.size(), 1u) << "the new file reads back";
    EXPECT_EQ(base::fs::readTextFile(*aside), damaged) << "the kept file is never written over";
}

TEST(PersistentStateSettings, DamagedSettingsAreKeptAsideAndTheUserToldWhere) {
    StoreHarness h(StoreHarness::WithSettingsFile{"{\"preferences.onboardingComplete\": tr"});
    auto& store = h.build();
    auto flow = store.reloadPersistentState();
    flow.start(h.executor);
    ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
    const auto aside = h.defaults.setAsideFile();
    ASSERT_TRUE(aside);
    EXPECT_EQ(base::fs::readTextFile(*aside), "{\"preferences.onboardingComplete\": tr");
    ASSERT_EQ(store.warnings().size(), 1u);
    EXPECT_NE(store.warnings()[0].find("Settings could not be read"), std::string::npos) << store.warnings()[0];
    EXPECT_NE(store.warnings()[0].find(aside->string()), std::string::npos) << store.warnings()[0];
}

// A damaged history and an interrupted recording at one start: the warning
// about the history stays beside the passing notice about the recording,
// and after it, until the user dismisses it.
TEST_F(PersistentStateTest, AWarningOutlastsTheNoticesOfTheSameStartUntilDismissed) {
    write("history.json", "[{\"id\": 12");
    std::ofstream(recordingFiles.makeRecordingURL(base::UUID::random())) << "RIFF";
    auto& store = build();
    reload(store);
    EXPECT_EQ(store.notice(), "Recovered an interrupted recording");
    ASSERT_EQ(store.warnings().size(), 1u);
    EXPECT_TRUE(store.warnings()[0].starts_with("History could not be read")) << store.warnings()[0];

    h.advance(std::chrono::minutes(5));
    EXPECT_FALSE(store.notice());
    EXPECT_EQ(store.warnings().size(), 1u);
    // The same file reported again is not shown twice.
    store.addWarning(store.warnings()[0]);
    EXPECT_EQ(store.warnings().size(), 1u);
    store.dismissWarning(1);
    EXPECT_EQ(store.warnings().size(), 1u);
    store.dismissWarning(0);
    EXPECT_TRUE(store.warnings().empty());
}

TEST_F(PersistentStateTest, OrphanedRecordingsAreAdoptedButNotTheOneBeingRecorded) {
    const auto orphan = recordingFiles.makeRecordingURL(base::UUID::random());
    const auto active = recordingFiles.makeRecordingURL(base::UUID::random());
    std::ofstream(orphan) << "RIFF";
    std::ofstream(active) << "RIFF";
    auto& store = build();
    store.captureSession().recordingURL = active;
    reload(store);
    ASSERT_EQ(history.entries().size(), 1u);
    ASSERT_TRUE(history.entries()[0].recordingPath.has_value());
    EXPECT_EQ(std::filesystem::path(*history.entries()[0].recordingPath).filename(), orphan.filename());
    EXPECT_TRUE(std::filesystem::exists(active));
}

}  // namespace
