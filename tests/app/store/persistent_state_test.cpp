// The start-up reload over real stores in a private folder: what loads,
// what is repaired, and where a damaged file stops the reload.

#include <fstream>
#include <functional>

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
namespace fs = std::filesystem;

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

// A file damaged as users' files get damaged; each leaves something at the
// file's name that does not read.
struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
};
const std::vector<Damage>& damages() {
    static const std::vector<Damage> all = {
        {"emptied", [](const fs::path& file) { std::ofstream(file, std::ios::trunc).flush(); }},
        {"cut in half",
         [](const fs::path& file) {
             const std::string whole = base::fs::readTextFile(file);
             std::ofstream(file, std::ios::trunc) << whole.substr(0, whole.size() / 2);
         }},
        {"garbage", [](const fs::path& file) { std::ofstream(file, std::ios::trunc) << "\x01\x7f]] not {json"; }},
        {"a folder in its place",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
             std::ofstream(file / "kept") << "x";
         }},
    };
    return all;
}

// What a damaged file was kept as holds what the damage left: the same text,
// or the folder with its contents.
void expectKeptWhole(const fs::path& aside, const std::string& damagedText, bool folder) {
    if (folder) {
        EXPECT_EQ(base::fs::readTextFile(aside / "kept"), "x");
    } else {
        EXPECT_EQ(base::fs::readTextFile(aside), damagedText);
    }
}

// Everything the application keeps in one folder, as one start sees it.
struct DataFolder {
    explicit DataFolder(const fs::path& root, base::Executor& executor)
        : historyStore(std::make_shared<app::HistoryStore>(root)),
          recordingFiles(root),
          recordings(recordingFiles),
          history(historyStore, recordings, executor),
          rules(root),
          modes(root),
          vocabulary(std::make_shared<app::VocabularyStore>(root), executor) {}
    void wire(app::AppStoreDependencies& deps) {
        deps.historyModel = &history;
        deps.ruleStore = &rules;
        deps.modeStore = &modes;
        deps.vocabularyModel = &vocabulary;
    }
    std::shared_ptr<app::HistoryStore> historyStore;
    vantoril::capture::RecordingFileStore recordingFiles;
    app::RecordingFolder recordings;
    app::HistoryModel history;
    app::AppRuleStore rules;
    app::CaptureModeStore modes;
    app::VocabularyModel vocabulary;
};

// Ends the harness's store before the data folder it refers to, also when
// an assertion leaves the loop early.
struct StoreEndsFirst {
    StoreHarness& h;
    ~StoreEndsFirst() { h.destroyStore(); }
};

app::AppRule storedRule(std::string bundle) {
    app::AppRule rule;
    rule.id = base::UUID::random();
    rule.bundleIdentifier = bundle;
    rule.applicationName = std::move(bundle);
    return rule;
}

app::CaptureModeProfile storedMode(std::string id, std::string name) {
    app::CaptureModeProfile profile;
    profile.id = std::move(id);
    profile.name = std::move(name);
    profile.baseMode = Mode::notes;
    return profile;
}

// app-rules.json or modes.json damaged every way a user damages it: the
// file is kept aside and the user told where, every other file loads (the
// words, the other list, the history and an interrupted recording), and a
// new rule or mode is saved to a new file.
TEST_F(PersistentStateTest, ADamagedRulesOrModesFileIsKeptAsideAndEveryOtherFileStillLoads) {
    for (const bool damageRules : {true, false}) {
        for (const Damage& damage : damages()) {
            const std::string name = damageRules ? "app-rules.json" : "modes.json";
            SCOPED_TRACE(name + " " + damage.name);
            fs::remove_all(root);
            app::AppRuleStore{root}.save(storedRule("org.gnome.TextEditor"));
            storeMode("custom.kept", Mode::notes);
            storeWord();
            storeHistory(2);
            std::ofstream(recordingFiles.makeRecordingURL(base::UUID::random())) << "RIFF";
            damage.apply(root / name);
            const bool folder = fs::is_directory(root / name);
            const std::string damagedText = folder ? "" : base::fs::readTextFile(root / name);

            DataFolder data(root, h.executor);
            StoreEndsFirst ending{h};
            auto& store = h.build([&](app::AppStoreDependencies& deps) { data.wire(deps); });
            reload(store);

            EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
            ASSERT_EQ(data.vocabulary.entries().size(), 1u) << "the words are not hidden";
            EXPECT_EQ(data.vocabulary.entries()[0].term, "Kubernetes");
            EXPECT_EQ(store.rules().size(), damageRules ? 0u : 1u);
            EXPECT_EQ(store.customModes().size(), damageRules ? 1u : 0u);
            EXPECT_EQ(data.history.entries().size(), 3u) << "two stored and one recovered";
            EXPECT_EQ(store.notice(), "Recovered an interrupted recording");

            const auto aside = damageRules ? data.rules.setAsideFile() : data.modes.setAsideFile();
            ASSERT_TRUE(aside);
            expectKeptWhole(*aside, damagedText, folder);
            ASSERT_EQ(store.warnings().size(), 1u);
            const std::string& warning = store.warnings()[0];
            EXPECT_TRUE(
                warning.starts_with(damageRules ? "App rules could not be read" : "Custom modes could not be read"))
                << warning;
            EXPECT_NE(warning.find(aside->string()), std::string::npos) << warning;
            h.advance(std::chrono::minutes(5));
            EXPECT_EQ(store.warnings().size(), 1u) << "the warning outlasts the notice";

            if (damageRules) {
                store.saveRule(storedRule("org.mozilla.firefox"));
                ASSERT_TRUE(h.runUntil([&] { return store.rules().size() == 1; }));
                EXPECT_EQ(app::AppRuleStore{root}.all(), store.rules()) << "the new file reads back";
            } else {
                store.saveMode(storedMode("custom.new", "Lectures"));
                ASSERT_TRUE(h.runUntil([&] { return store.customModes().size() == 1; }));
                EXPECT_EQ(app::CaptureModeStore{root}.all(), store.customModes()) << "the new file reads back";
            }
            expectKeptWhole(*aside, damagedText, folder);
            EXPECT_EQ(store.warnings().size(), 1u);
        }
    }
}

// A garbled modes.json and a cut history.json at one start: each is kept
// aside with its own warning, and the interrupted recording is recovered.
TEST_F(PersistentStateTest, ADamagedModesFileNeverKeepsACutHistoryFromBeingToldAndRecovered) {
    storeMode("custom.kept", Mode::notes);
    storeHistory(2);
    write("modes.json", "[{\"id\": \"custom.kept\", \"na");
    const std::string history = base::fs::readTextFile(root / "history.json");
    std::ofstream(root / "history.json", std::ios::trunc) << history.substr(0, history.size() / 2);
    std::ofstream(recordingFiles.makeRecordingURL(base::UUID::random())) << "RIFF";
    auto& store = build();
    reload(store);

    ASSERT_TRUE(this->history.setAsideFile());
    ASSERT_TRUE(modeStore.setAsideFile());
    ASSERT_EQ(store.warnings().size(), 2u);
    EXPECT_NE(store.warnings()[0].find(modeStore.setAsideFile()->string()), std::string::npos) << store.warnings()[0];
    EXPECT_NE(store.warnings()[1].find(this->history.setAsideFile()->string()), std::string::npos)
        << store.warnings()[1];
    ASSERT_EQ(this->history.entries().size(), 1u);
    EXPECT_EQ(this->history.entries()[0].modelID.rawValue, app::HistoryModel::kRecoveredModelID);
    EXPECT_EQ(store.notice(), "Recovered an interrupted recording");
}

// A history file that is never read nor moved (a link at its name): it is
// named in a lasting warning, and every other file still loads.
TEST_F(PersistentStateTest, AHistoryThatCannotBeReadIsNamedAndEveryOtherFileStillLoads) {
    storeWord();
    storeMode("custom.kept", Mode::notes);
    fs::create_symlink(root / "elsewhere.json", root / "history.json");
    auto& store = build();
    reload(store);
    EXPECT_EQ(vocabulary.entries().size(), 1u);
    EXPECT_EQ(store.customModes().size(), 1u);
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
    ASSERT_EQ(store.warnings().size(), 1u);
    EXPECT_EQ(store.warnings()[0], "History could not be read from " + (root / "history.json").string() +
                                       "; new dictations are not saved until it can be read");
    EXPECT_TRUE(fs::is_symlink(root / "history.json"));
}

// history.json or vocabulary.json damaged every way: kept aside whole, the
// user told where, and the next dictation or word saved to a new file.
TEST_F(PersistentStateTest, ADamagedHistoryOrVocabularyIsKeptAsideTheUserToldAndNewDataSaved) {
    for (const bool damageHistory : {true, false}) {
        for (const Damage& damage : damages()) {
            const std::string name = damageHistory ? "history.json" : "vocabulary.json";
            SCOPED_TRACE(name + " " + damage.name);
            fs::remove_all(root);
            storeHistory(1);
            storeWord();
            damage.apply(root / name);
            const bool folder = fs::is_directory(root / name);
            const std::string damagedText = folder ? "" : base::fs::readTextFile(root / name);

            DataFolder data(root, h.executor);
            StoreEndsFirst ending{h};
            auto& store = h.build([&](app::AppStoreDependencies& deps) { data.wire(deps); });
            reload(store);
            EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
            EXPECT_EQ(data.history.entries().size(), damageHistory ? 0u : 1u);
            EXPECT_EQ(data.vocabulary.entries().size(), damageHistory ? 1u : 0u);
            const auto aside = damageHistory ? data.history.setAsideFile() : data.vocabulary.setAsideFile();
            ASSERT_TRUE(aside);
            expectKeptWhole(*aside, damagedText, folder);
            ASSERT_EQ(store.warnings().size(), 1u);
            EXPECT_TRUE(store.warnings()[0].starts_with(damageHistory
                                                            ? "History could not be read and was kept as "
                                                            : "Vocabulary could not be read and was kept as "))
                << store.warnings()[0];
            EXPECT_NE(store.warnings()[0].find(aside->string()), std::string::npos) << store.warnings()[0];

            if (damageHistory) {
                app::HistoryEntry entry;
                entry.id = base::UUID::random();
                entry.createdAt = startDate();
                entry.text = "after";
                entry.modelID = core::SpeechModelID("local.a");
                data.history.add(entry, std::nullopt);
                data.history.flush();
                EXPECT_EQ(app::HistoryStore(root).read().entries, std::vector<app::HistoryEntry>{entry})
                    << "the new file reads back";
            } else {
                data.vocabulary.append(core::VocabularyEntry(base::UUID::random(), "Postgres", {},
                                                             core::VocabularyScope::everywhere(),
                                                             core::VocabularySource::manual, startDate(), 0));
                auto save = data.vocabulary.persist();
                ASSERT_TRUE(h.runUntil([&] { return save->isDone(); }));
                EXPECT_TRUE(save->result());
                EXPECT_EQ(app::VocabularyStore(root).load().entries.size(), 1u) << "the new file reads back";
            }
            expectKeptWhole(*aside, damagedText, folder);
            EXPECT_EQ(store.warnings().size(), 1u);
        }
    }
}

// Each file the user's work is saved to, made unwritable while the
// application runs (a folder appears in its place, which stops any user):
// the change that failed is told in a warning naming the file, never with a
// success mark and never only for a moment; the pages show what is saved;
// the warning goes once a later save of the file succeeds.
TEST_F(PersistentStateTest, ASaveThatFailsIsALastingWarningNamingTheFileUntilASaveSucceeds) {
    struct Case {
        const char* name;
        std::function<fs::path(DataFolder&)> file;
        const char* told;
        // The user's n-th change of the file (0 fails, 1 is saved).
        std::function<void(app::AppStore&, DataFolder&, int n)> change;
        // What the pages show after the failed change, and what the file
        // holds after both.
        std::function<void(app::AppStore&, DataFolder&)> afterFailure;
        std::function<void(app::AppStore&, DataFolder&)> afterSuccess;
        // What makes the save fail, also for root, and takes it away: a
        // folder in the file's place, or, for the history that keeps such a
        // folder aside, a file in the place of the folder it is kept in.
        bool blockTheFolder = false;
    };
    const std::vector<core::SpeechLanguage> languages = {core::SpeechLanguage::spanish, core::SpeechLanguage::german};
    const std::vector<Case> cases = {
        {"settings", [&](DataFolder&) { return h.defaults.file(); }, "Settings could not be saved to ",
         [&](app::AppStore&, DataFolder&, int n) { h.preferences.setLanguage(languages[n]); },
         [&](app::AppStore&, DataFolder&) { EXPECT_EQ(h.preferences.language(), languages[0]); },
         [&](app::AppStore&, DataFolder&) {
             platform::UserDefaults reread(h.defaults.file());
             EXPECT_EQ(app::AppPreferences(reread).language(), languages[1]);
         }},
        {"history", [](DataFolder& data) { return data.history.fileURL(); }, "History could not be saved to ",
         [](app::AppStore&, DataFolder& data, int n) {
             app::HistoryEntry entry;
             entry.id = base::UUID::random();
             entry.createdAt = startDate() + std::chrono::minutes(n);
             entry.text = "dictation " + std::to_string(n);
             entry.modelID = core::SpeechModelID("local.a");
             data.history.add(entry, std::nullopt);
         },
         [](app::AppStore&, DataFolder& data) { EXPECT_EQ(data.history.entries().size(), 1u); },
         [&](app::AppStore&, DataFolder& data) {
             EXPECT_EQ(app::HistoryStore(root).read().entries.size(), 2u) << "the dictation that failed is saved too";
             EXPECT_EQ(data.history.entries().size(), 2u);
         },
         true},
        {"vocabulary", [](DataFolder& data) { return data.vocabulary.fileURL(); }, "Vocabulary could not be saved to ",
         [](app::AppStore&, DataFolder& data, int n) {
             data.vocabulary.append(core::VocabularyEntry(base::UUID::random(), n == 0 ? "Postgres" : "Kafka", {},
                                                          core::VocabularyScope::everywhere(),
                                                          core::VocabularySource::manual, startDate(), 0));
         },
         [](app::AppStore&, DataFolder& data) { EXPECT_TRUE(data.vocabulary.entries().empty()) << "not listed"; },
         [&](app::AppStore&, DataFolder& data) {
             const auto saved = app::VocabularyStore(root).load().entries;
             ASSERT_EQ(saved.size(), 1u);
             EXPECT_EQ(saved[0].term, "Kafka");
             EXPECT_EQ(data.vocabulary.entries(), saved);
         }},
        {"rules", [](DataFolder& data) { return data.rules.fileURL(); }, "App rules could not be saved to ",
         [](app::AppStore& store, DataFolder&, int n) {
             store.saveRule(storedRule(n == 0 ? "org.gnome.TextEditor" : "org.mozilla.firefox"));
         },
         [](app::AppStore& store, DataFolder&) { EXPECT_TRUE(store.rules().empty()) << "not listed"; },
         [&](app::AppStore& store, DataFolder&) {
             ASSERT_EQ(store.rules().size(), 1u);
             EXPECT_EQ(app::AppRuleStore{root}.all(), store.rules());
         }},
        {"modes", [](DataFolder& data) { return data.modes.fileURL(); }, "Custom modes could not be saved to ",
         [](app::AppStore& store, DataFolder&, int n) {
             store.saveMode(storedMode("custom.m" + std::to_string(n), "Mode " + std::to_string(n)));
         },
         [](app::AppStore& store, DataFolder&) { EXPECT_TRUE(store.customModes().empty()) << "not listed"; },
         [&](app::AppStore& store, DataFolder&) {
             ASSERT_EQ(store.customModes().size(), 1u);
             EXPECT_EQ(app::CaptureModeStore{root}.all(), store.customModes());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        DataFolder data(root, h.executor);
        StoreEndsFirst ending{h};
        auto& store = h.build([&](app::AppStoreDependencies& deps) { data.wire(deps); });
        reload(store);
        ASSERT_TRUE(store.warnings().empty());

        const fs::path file = c.file(data);
        const std::string told = c.told + file.string();
        fs::create_directories(file.parent_path());
        const fs::path folder = file.parent_path();
        const fs::path savedFolder = folder.string() + ".saved";
        if (c.blockTheFolder) {
            fs::rename(folder, savedFolder);
            std::ofstream(folder) << "not a folder";
        } else {
            fs::remove(file);
            fs::create_directories(file / "in the way");
        }
        c.change(store, data, 0);
        ASSERT_TRUE(h.runUntil([&] { return !store.warnings().empty(); }));
        ASSERT_EQ(store.warnings().size(), 1u);
        EXPECT_TRUE(store.warnings()[0].starts_with(told)) << store.warnings()[0];
        c.afterFailure(store, data);
        h.advance(std::chrono::minutes(5));
        EXPECT_EQ(store.warnings().size(), 1u) << "the warning stays";
        EXPECT_EQ(store.notice(), std::nullopt) << "no passing notice with a success mark";

        if (c.blockTheFolder) {
            fs::remove(folder);
            fs::rename(savedFolder, folder);
        } else {
            fs::remove_all(file);
        }
        c.change(store, data, 1);
        ASSERT_TRUE(h.runUntil([&] { return store.warnings().empty(); })) << "a save that succeeds takes it back";
        c.afterSuccess(store, data);
    }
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
