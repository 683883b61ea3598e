// The start-up reload over real stores in a private folder: what loads,
// what is repaired, and where a damaged file stops the reload.

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "app/vocabulary/vocabulary_model.h"
#include "app/vocabulary/vocabulary_store.h"
#include "base/fs/files.h"
#include "platform/defaults/user_defaults.h"
#include "capture/recording/recording_file_store.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Mode = core::TranscriptionMode;
namespace fs = std::filesystem;

// The members are built from top to bottom and lean on the ones above: root comes from the scratch
// folder in h, recordings wraps recordingFiles, and history takes the store, the recordings and
// the executor. Moving a member up past one it uses would hand it an object that is not built yet.
class PersistentStateTest : public ::testing::Test {
protected:
    StoreHarness h;
    std::filesystem::path root = h.scratch.path() / "data";
    // The history model and storeHistory share this store, so a test's entries go to disk through
    // the same object the model later reads with.
    std::shared_ptr<app::HistoryStore> historyStore = std::make_shared<app::HistoryStore>(root);
    vantoril::capture::RecordingFileStore recordingFiles{root};
    app::RecordingFolder recordings{recordingFiles};
    app::HistoryModel history{historyStore, recordings, h.executor};
    app::AppRuleStore ruleStore{root};
    app::CaptureModeStore modeStore{root};
    app::VocabularyModel vocabulary{std::make_shared<app::VocabularyStore>(root), h.executor};

    // The store goes before the stores and models it refers to.
    ~PersistentStateTest() override { h.destroyStore(); }

    // The dependencies take plain addresses of the members. A test prepares its files and
    // preferences first, then builds the store, then calls reload.
    app::AppStore& build() {
        return h.build([this](app::AppStoreDependencies& deps) {
            deps.historyModel = &history;
            deps.ruleStore = &ruleStore;
            deps.modeStore = &modeStore;
            deps.vocabularyModel = &vocabulary;
            deps.recordingFiles = &recordingFiles;
        });
    }

    // The flow is local, so it has to be finished before this returns. A failed ASSERT leaves just
    // this helper and not the test that called it, whose own checks then run on a store that is
    // half loaded.
    void reload(app::AppStore& store) {
        auto flow = store.reloadPersistentState();
        flow.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
    }

    void write(const std::string& name, const std::string& text) {
        // An ofstream does not make missing folders and fails without a word, so the folder has to
        // exist before the file is opened.
        std::filesystem::create_directories(root);
        std::ofstream(root / name) << text;
    }

    void storeMode(std::string id, Mode mode) {
        // The file is written through a separate store, so that modeStore meets it the way it
        // would meet a file from an earlier run. The name is fixed and tests tell modes apart by
        // their id.
        app::CaptureModeStore writer{root};
        app::CaptureModeProfile profile;
        profile.id = std::move(id);
        profile.name = "Interviews";
        profile.baseMode = mode;
        writer.save(profile);
    }

    void storeWord() {
        // The writer loads before it saves, and the loaded words are dropped: the saved document
        // is built from nothing and holds exactly one entry. Tests that count words can rely on 1,
        // whatever was there before.
        app::VocabularyStore writer{root};
        (void)writer.load();
        core::VocabularyDocument document;
        document.entries.emplace_back(base::UUID::random(), "Kubernetes", std::vector<std::string>{},
                                      core::VocabularyScope::everywhere(), core::VocabularySource::manual, startDate(),
                                      0);
        writer.save(document);
    }

    // Entry i is dated i minutes after the start date and goes in at the front. With a count of
    // 150 the list begins with "Entry 149" and ends with "Entry 0", so both the order and the
    // dates run from newest to oldest.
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

// Nothing is written before the reload, so the stores look for files that do not exist. An absent
// file has to count as empty and not as damaged, or a new user's first start would greet them with
// a report.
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
    // 150 entries against a limit of 100 leaves 50 to drop. The front must still be "Entry 149"
    // afterwards, which shows that the cut does not take the newest.
    storeHistory(150);
    h.preferences.setMode(Mode::meeting);
    // This id has no stored mode behind it. The base mode is meeting, so the repair has to pick
    // "builtin.meeting"; falling back to "builtin.dictation", the choice of a first launch, would
    // lose what the user had set.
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
    // The limit of 100 stays set while the unlimited flag is on. With 120 stored, a reload that
    // looked at the limit alone would leave 100.
    h.preferences.setHistoryEntryLimit(app::HistoryEntryLimit::oneHundred);
    h.preferences.setUnlimitedHistory(true);
    auto& store = build();
    reload(store);
    EXPECT_EQ(history.entries().size(), 120u);
}

// A file damaged as users' files get damaged; each leaves something at the
// file's name that does not read.
struct Damage {
    // The name goes into the trace of a failing round, which is otherwise hard to tell from the
    // others in the loop.
    const char* name;
    // The file must exist when this is called, since one of the damages reads it first and another
    // removes it. The containing folder must exist too.
    std::function<void(const fs::path&)> apply;
};
// The list is a local static, built at the first call and kept until the program ends, so the
// reference that callers loop over stays valid.
const std::vector<Damage>& damages() {
    static const std::vector<Damage> all = {
        {"emptied", [](const fs::path& file) { std::ofstream(file, std::ios::trunc).flush(); }},
        {"cut in half",
         [](const fs::path& file) {
             // The text is read before the file is opened for writing, because opening with trunc
             // empties it. The division rounds down: a text of 101 characters is cut to its first
             // 50, which leaves the JSON unclosed.
             const std::string whole = base::fs::readTextFile(file);
             std::ofstream(file, std::ios::trunc) << whole.substr(0, whole.size() / 2);
         }},
        {"garbage", [](const fs::path& file) { std::ofstream(file, std::ios::trunc) << "\x01\x7f]] not {json"; }},
        {"a folder in its place",
         [](const fs::path& file) {
             // The file has to go first, as create_directory cannot take a name that a file holds.
             fs::remove(file);
             fs::create_directory(file);
             // A file inside makes the folder non-empty, so a plain remove or a rename over it
             // fails. It also gives the later check something to find if the folder was moved
             // whole.
             std::ofstream(file / "kept") << "x";
         }},
    };
    return all;
}

// What a damaged file was kept as holds what the damage left: the same text,
// or the folder with its contents.
void expectKeptWhole(const fs::path& aside, const std::string& damagedText, bool folder) {
    // damagedText counts just for files; for a folder the callers pass an empty text and the file
    // placed inside it is read instead. The checks do not stop the test, so a mismatch is reported
    // and the round goes on.
    if (folder) {
        EXPECT_EQ(base::fs::readTextFile(aside / "kept"), "x");
    } else {
        EXPECT_EQ(base::fs::readTextFile(aside), damagedText);
    }
}

// Everything the application keeps in one folder, as one start sees it.
struct DataFolder {
    // Takes one folder and opens the stores and models on it, so a fresh object stands for a fresh
    // start. Build it after the files have been prepared or damaged, since what the stores find on
    // disk is what the test is about.
    explicit DataFolder(const fs::path& root, base::Executor& executor)
        : historyStore(std::make_shared<app::HistoryStore>(root)),
          recordingFiles(root),
          recordings(recordingFiles),
          history(historyStore, recordings, executor),
          rules(root),
          modes(root),
          vocabulary(std::make_shared<app::VocabularyStore>(root), executor) {}
    // Hands out addresses of the members. The object must stay where it is and outlive the store
    // built from these dependencies, which is why the loops pair it with StoreEndsFirst.
    void wire(app::AppStoreDependencies& deps) {
        deps.historyModel = &history;
        deps.ruleStore = &rules;
        deps.modeStore = &modes;
        deps.vocabularyModel = &vocabulary;
        deps.recordingFiles = &recordingFiles;
    }
    // Members are initialised in the order of these declarations, whatever the constructor's list
    // says. recordings refers to recordingFiles, and history takes both historyStore and
    // recordings, so they have to stay above it.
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
    // Locals are destroyed in reverse order. Declared after the DataFolder, this one goes first,
    // so the store is gone before the models it points to. Declared before it, the guard would
    // come too late.
    StoreHarness& h;
    ~StoreEndsFirst() { h.destroyStore(); }
};

// Each call draws a new random id, so two rules for the same bundle are still two different rules.
app::AppRule storedRule(std::string bundle) {
    app::AppRule rule;
    rule.id = base::UUID::random();
    // This line copies the text and the next one moves it. In the other order the identifier would
    // be copied from a string already moved from.
    rule.bundleIdentifier = bundle;
    rule.applicationName = std::move(bundle);
    return rule;
}

// The id comes from the caller and identifies the mode in the tests, while the base mode is fixed
// to notes. Unlike storeMode this writes nothing; the profile goes to a store or to
// AppStore::saveMode.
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
    // Two files and four kinds of damage make eight rounds, each with its own data folder
    // contents, stores and AppStore. The harness and its clock are shared by all of them.
    for (const bool damageRules : {true, false}) {
        for (const Damage& damage : damages()) {
            const std::string name = damageRules ? "app-rules.json" : "modes.json";
            SCOPED_TRACE(name + " " + damage.name);
            // The round before left a kept-aside file, a new list and a recording behind. They
            // would change the counts below, so the folder is emptied before the files are written
            // again.
            fs::remove_all(root);
            app::AppRuleStore{root}.save(storedRule("org.gnome.TextEditor"));
            storeMode("custom.kept", Mode::notes);
            storeWord();
            storeHistory(2);
            // Four bytes are enough to count as an interrupted recording, since what is dropped is
            // a recording of no bytes. No history entry refers to the file, which is what makes it
            // an orphan.
            std::ofstream(recordingFiles.makeRecordingURL(base::UUID::random())) << "RIFF";
            damage.apply(root / name);
            // What stands at the name is looked up after the damage and before the reload, because
            // the reload moves it away. A folder cannot be read as text, so its text stays empty
            // here.
            const bool folder = fs::is_directory(root / name);
            const std::string damagedText = folder ? "" : base::fs::readTextFile(root / name);

            // These stores are opened on the folder after it was damaged. The fixture's own stores
            // on the same root are left out of this AppStore.
            DataFolder data(root, h.executor);
            StoreEndsFirst ending{h};
            auto& store = h.build([&](app::AppStoreDependencies& deps) { data.wire(deps); });
            reload(store);

            EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
            ASSERT_EQ(data.vocabulary.entries().size(), 1u) << "the words are not hidden";
            EXPECT_EQ(data.vocabulary.entries()[0].term, "Kubernetes");
            // The damaged list comes back empty and the intact one keeps its single item: damaged
            // rules give 0 rules and 1 mode, damaged modes give 1 rule and 0 modes.
            EXPECT_EQ(store.rules().size(), damageRules ? 0u : 1u);
            EXPECT_EQ(store.customModes().size(), damageRules ? 1u : 0u);
            EXPECT_EQ(data.history.entries().size(), 3u) << "two stored and one recovered";
            // The recording's notice and the warning about the damaged file go to two separate
            // places, so neither hides the other.
            EXPECT_EQ(store.notice(), "Recovered an interrupted recording");

            const auto aside = damageRules ? data.rules.setAsideFile() : data.modes.setAsideFile();
            // The optional is dereferenced just below, so an absent path has to end the test here.
            ASSERT_TRUE(aside);
            expectKeptWhole(*aside, damagedText, folder);
            ASSERT_EQ(store.warnings().size(), 1u);
            const std::string& warning = store.warnings()[0];
            EXPECT_TRUE(
                warning.starts_with(damageRules ? "App rules could not be read" : "Custom modes could not be read"))
                << warning;
            EXPECT_NE(warning.find(aside->string()), std::string::npos) << warning;
            // Five minutes on the harness's clock give a passing notice time to run out, which no
            // real waiting would do in a test.
            h.advance(std::chrono::minutes(5));
            EXPECT_EQ(store.warnings().size(), 1u) << "the warning outlasts the notice";

            if (damageRules) {
                // The list grows once the save has gone through, not when the call returns, so the
                // test runs the executor until the count goes from 0 to 1.
                store.saveRule(storedRule("org.mozilla.firefox"));
                ASSERT_TRUE(h.runUntil([&] { return store.rules().size() == 1; }));
                // A new store on the same folder reads from disk, so this compares the file with
                // the list in memory. Comparing with the store in use could pass without a written
                // file.
                EXPECT_EQ(app::AppRuleStore{root}.all(), store.rules()) << "the new file reads back";
            } else {
                store.saveMode(storedMode("custom.new", "Lectures"));
                ASSERT_TRUE(h.runUntil([&] { return store.customModes().size() == 1; }));
                EXPECT_EQ(app::CaptureModeStore{root}.all(), store.customModes()) << "the new file reads back";
            }
            // Checked again after the save: writing the new file must not have touched what was
            // kept aside, and must not have added a second warning.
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
    // The text stops in the middle of a key, so the array and the object are both left open and
    // the file cannot be parsed.
    write("modes.json", "[{\"id\": \"custom.kept\", \"na");
    // This local hides the fixture's history model, so the checks below reach the model through
    // this->.
    const std::string history = base::fs::readTextFile(root / "history.json");
    std::ofstream(root / "history.json", std::ios::trunc) << history.substr(0, history.size() / 2);
    std::ofstream(recordingFiles.makeRecordingURL(base::UUID::random())) << "RIFF";
    auto& store = build();
    reload(store);

    ASSERT_TRUE(this->history.setAsideFile());
    ASSERT_TRUE(modeStore.setAsideFile());
    ASSERT_EQ(store.warnings().size(), 2u);
    // The checks rely on the order in which files are reported: modes first, history second.
    // Loading the files in another order would swap the two indices.
    EXPECT_NE(store.warnings()[0].find(modeStore.setAsideFile()->string()), std::string::npos) << store.warnings()[0];
    EXPECT_NE(store.warnings()[1].find(this->history.setAsideFile()->string()), std::string::npos)
        << store.warnings()[1];
    // The two stored entries went aside with the cut file, so the one entry left is the recovered
    // recording. Its model id marks it as such and tells it from a dictation.
    ASSERT_EQ(this->history.entries().size(), 1u);
    EXPECT_EQ(this->history.entries()[0].modelID.rawValue, app::HistoryModel::kRecoveredModelID);
    EXPECT_EQ(store.notice(), "Recovered an interrupted recording");
}

// A history file that is never read nor moved (a link to nothing at its
// name): it is named in a lasting warning, and every other file still loads.
TEST_F(PersistentStateTest, AHistoryThatCannotBeReadIsNamedAndEveryOtherFileStillLoads) {
    storeWord();
    storeMode("custom.kept", Mode::notes);
    // The link's target is never created. Opening the name fails as it does for an absent file,
    // but the name is taken, so this must not pass for a first launch with an empty history.
    fs::create_symlink(root / "elsewhere.json", root / "history.json");
    auto& store = build();
    reload(store);
    EXPECT_EQ(vocabulary.entries().size(), 1u);
    EXPECT_EQ(store.customModes().size(), 1u);
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
    ASSERT_EQ(store.warnings().size(), 1u);
    // The whole text is compared, path and reason included. It speaks of the start in the past
    // tense, because the line stays on show after the user may have changed the link.
    EXPECT_EQ(store.warnings()[0], "History could not be read from " + (root / "history.json").string() +
                                       " when Vantoril started: it was a link to " +
                                       (root / "elsewhere.json").string() +
                                       ", which did not exist; changes are not saved until it leads to a file "
                                       "and Vantoril starts again");
    // is_symlink looks at the link itself. A check with exists would follow it to the missing
    // target and say false even with the link in place.
    EXPECT_TRUE(fs::is_symlink(root / "history.json"));
}

// history.json or vocabulary.json damaged every way: kept aside whole, the
// user told where, and the next dictation or word saved to a new file.
TEST_F(PersistentStateTest, ADamagedHistoryOrVocabularyIsKeptAsideTheUserToldAndNewDataSaved) {
    // Again eight rounds, two files by four damages. One entry and one word are stored, so a count
    // of 0 points to the damaged file and a count of 1 to the intact one.
    for (const bool damageHistory : {true, false}) {
        for (const Damage& damage : damages()) {
            const std::string name = damageHistory ? "history.json" : "vocabulary.json";
            SCOPED_TRACE(name + " " + damage.name);
            fs::remove_all(root);
            storeHistory(1);
            storeWord();
            // The damage comes after both files are written and before DataFolder opens them; the
            // kind and the text are noted before the reload moves the file.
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
            // The model of the damaged file passes on where its file went. The same path must then
            // appear in the warning, so that the user is sent to the place where the data really
            // is.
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
                // The entry has to be on disk before the next line opens the file with another
                // store, and flush sees to that.
                data.history.flush();
                // The whole list is compared and not just its size: the new file holds the new
                // entry alone, with nothing carried over from the damaged one.
                EXPECT_EQ(app::HistoryStore(root).read().entries, std::vector<app::HistoryEntry>{entry})
                    << "the new file reads back";
            } else {
                data.vocabulary.append(core::VocabularyEntry(base::UUID::random(), "Postgres", {},
                                                             core::VocabularyScope::everywhere(),
                                                             core::VocabularySource::manual, startDate(), 0));
                // persist gives back a handle to a save that runs on. Its result is read after
                // isDone, once the executor has been driven that far.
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
// application runs (a file appears in the place of its folder, which stops
// any user):
// the change that failed is told in a warning naming the file, never with a
// success mark and never only for a moment; the pages show what is saved;
// the warning goes once a later save of the file succeeds.
TEST_F(PersistentStateTest, ASaveThatFailsIsALastingWarningNamingTheFileUntilASaveSucceeds) {
    // One row for each data file, so that all five go through the same steps in the loop below. A
    // new data file is covered by adding a row with its path, its two changes and its two checks.
    struct Case {
        const char* name;
        // A function and not a path, because each round makes its own DataFolder and the path is
        // asked from it.
        std::function<fs::path(DataFolder&)> file;
        // The start of the warning. The loop appends the file's path, so a row has to end this
        // text with a space.
        const char* told;
        // The user's n-th change of the file (0 fails, 1 is saved).
        std::function<void(app::AppStore&, DataFolder&, int n)> change;
        // What the pages show after the failed change, and what the file
        // holds after both.
        std::function<void(app::AppStore&, DataFolder&)> afterFailure;
        // Runs when the second save has succeeded. It reads the file with a new store, which shows
        // what a next start would find.
        std::function<void(app::AppStore&, DataFolder&)> afterSuccess;
    };
    // Indexed by the number of the change: change 0 sets Spanish and change 1 sets German. Two
    // different values are needed, so that the second call is a real change and the file shows
    // which one was written.
    const std::vector<core::SpeechLanguage> languages = {core::SpeechLanguage::spanish, core::SpeechLanguage::german};
    const std::vector<Case> cases = {
        {"settings", [&](DataFolder&) { return h.defaults.file(); }, "Settings could not be saved to ",
         [&](app::AppStore&, DataFolder&, int n) { h.preferences.setLanguage(languages[n]); },
         [&](app::AppStore&, DataFolder&) { EXPECT_EQ(h.preferences.language(), languages[0]); },
         [&](app::AppStore&, DataFolder&) {
             // A second UserDefaults on the same file gives what was saved. h.preferences would
             // answer from memory, and it already shows the new language after a save that failed.
             platform::UserDefaults reread(h.defaults.file());
             EXPECT_EQ(app::AppPreferences(reread).language(), languages[1]);
         }},
        {"history", [](DataFolder& data) { return data.history.fileURL(); }, "History could not be saved to ",
         [](app::AppStore&, DataFolder& data, int n) {
             app::HistoryEntry entry;
             entry.id = base::UUID::random();
             // The two dictations are a minute apart, so they have different dates as well as
             // different texts.
             entry.createdAt = startDate() + std::chrono::minutes(n);
             entry.text = "dictation " + std::to_string(n);
             entry.modelID = core::SpeechModelID("local.a");
             data.history.add(entry, std::nullopt);
         },
         [](app::AppStore&, DataFolder& data) { EXPECT_EQ(data.history.entries().size(), 1u); },
         [&](app::AppStore&, DataFolder& data) {
             // History keeps a dictation whose save failed, since it cannot be typed again. The
             // next save writes the whole list, so the file holds 2 entries after one failed and
             // one good save; the other lists below end with 1.
             EXPECT_EQ(app::HistoryStore(root).read().entries.size(), 2u) << "the dictation that failed is saved too";
             EXPECT_EQ(data.history.entries().size(), 2u);
         }},
        {"vocabulary", [](DataFolder& data) { return data.vocabulary.fileURL(); }, "Vocabulary could not be saved to ",
         [](app::AppStore&, DataFolder& data, int n) {
             // A word that could not be saved is taken out of the list again. "Postgres" fails and
             // disappears, "Kafka" is saved, and the file ends with one word.
             data.vocabulary.append(core::VocabularyEntry(base::UUID::random(), n == 0 ? "Postgres" : "Kafka", {},
                                                          core::VocabularyScope::everywhere(),
                                                          core::VocabularySource::manual, startDate(), 0));
         },
         [](app::AppStore&, DataFolder& data) { EXPECT_TRUE(data.vocabulary.entries().empty()) << "not listed"; },
         [&](app::AppStore&, DataFolder& data) {
             const auto saved = app::VocabularyStore(root).load().entries;
             // Ends the check here when the count is wrong, as the next line reads the first
             // element.
             ASSERT_EQ(saved.size(), 1u);
             EXPECT_EQ(saved[0].term, "Kafka");
             EXPECT_EQ(data.vocabulary.entries(), saved);
         }},
        {"rules", [](DataFolder& data) { return data.rules.fileURL(); }, "App rules could not be saved to ",
         [](app::AppStore& store, DataFolder&, int n) {
             // Two different bundles, so the one rule left after both changes can be held against
             // the file. The first rule is not listed and is not tried again by the second save.
             store.saveRule(storedRule(n == 0 ? "org.gnome.TextEditor" : "org.mozilla.firefox"));
         },
         [](app::AppStore& store, DataFolder&) { EXPECT_TRUE(store.rules().empty()) << "not listed"; },
         [&](app::AppStore& store, DataFolder&) {
             ASSERT_EQ(store.rules().size(), 1u);
             EXPECT_EQ(app::AppRuleStore{root}.all(), store.rules());
         }},
        {"modes", [](DataFolder& data) { return data.modes.fileURL(); }, "Custom modes could not be saved to ",
         [](app::AppStore& store, DataFolder&, int n) {
             // Change 0 gives "custom.m0" and change 1 gives "custom.m1". With one shared id the
             // second save could count as an edit of the first.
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
        // The wait below ends as soon as there is a warning, so one left over from the start would
        // end it before the save has failed.
        ASSERT_TRUE(store.warnings().empty());

        const fs::path file = c.file(data);
        const std::string told = c.told + file.string();
        // After the wipe nothing may have been written yet, and the rename below needs a folder to
        // move.
        fs::create_directories(file.parent_path());
        // What makes the save fail, also for root, and takes it away: a file
        // in the place of the folder the file is kept in (a folder in the
        // file's own place is kept aside by the save).
        const fs::path folder = file.parent_path();
        // The folder waits beside its old place, so that it can be renamed back with all it holds.
        // For a folder named data that is data.saved.
        const fs::path savedFolder = folder.string() + ".saved";
        // The rename frees the name first, and the plain file then takes it. A path that runs
        // through a plain file cannot be opened or created, whatever rights the user has; taking
        // away write permission would not stop root.
        fs::rename(folder, savedFolder);
        std::ofstream(folder) << "not a folder";
        c.change(store, data, 0);
        // Not all of the saves are finished when the change returns, so the failure is waited for.
        ASSERT_TRUE(h.runUntil([&] { return !store.warnings().empty(); }));
        ASSERT_EQ(store.warnings().size(), 1u);
        EXPECT_TRUE(store.warnings()[0].starts_with(told)) << store.warnings()[0];
        c.afterFailure(store, data);
        h.advance(std::chrono::minutes(5));
        EXPECT_EQ(store.warnings().size(), 1u) << "the warning stays";
        EXPECT_EQ(store.notice(), std::nullopt) << "no passing notice with a success mark";

        // The plain file has to go before the folder comes back, since a folder cannot be renamed
        // onto a file.
        fs::remove(folder);
        fs::rename(savedFolder, folder);
        c.change(store, data, 1);
        // The wait is for an empty list: the good save must take back the warning of the failed
        // one without the user dismissing it.
        ASSERT_TRUE(h.runUntil([&] { return store.warnings().empty(); })) << "a save that succeeds takes it back";
        c.afterSuccess(store, data);
    }
}

// Something that takes a file's place while the application runs (a folder,
// which no save can replace) is kept aside whole by the next save, the user
// is told where, and what the application holds is written: a next start
// finds every change, the one before the folder appeared and the one after.
TEST_F(PersistentStateTest, AFolderInAFilesPlaceIsKeptAsideAtTheNextSaveAndNothingIsLost) {
    // Each row makes two changes, one before and one after the folder appears. nextStartFinds then
    // counts how many of the two can be read back from disk.
    struct Case {
        const char* name;
        std::function<fs::path(DataFolder&)> file;
        // The user's n-th change of the file (n is 0 or 1).
        std::function<void(app::AppStore&, DataFolder&, int n)> change;
        // How many of the changes a next start reads from the files.
        std::function<std::size_t()> nextStartFinds;
    };
    // Gives the history row an entry whose date and text follow from n, with a new id at each
    // call, so the two entries are never taken for one.
    const auto entry = [](int n) {
        app::HistoryEntry made;
        made.id = base::UUID::random();
        made.createdAt = startDate() + std::chrono::minutes(n);
        made.text = "dictation " + std::to_string(n);
        made.modelID = core::SpeechModelID("local.a");
        return made;
    };
    const std::vector<Case> cases = {
        {"settings", [&](DataFolder&) { return h.defaults.file(); },
         [&](app::AppStore&, DataFolder&, int n) {
             // The two changes set different preferences. If both set the language, the second
             // would cover the first and a lost first change would not be noticed.
             if (n == 0)
                 h.preferences.setLanguage(core::SpeechLanguage::german);
             else
                 h.preferences.setMode(Mode::notes);
         },
         [&] {
             platform::UserDefaults reread(h.defaults.file());
             app::AppPreferences read(reread);
             // Each comparison adds 1 when it holds, so both settings give 2. A file written with
             // just the latest change would give 1.
             return std::size_t(read.language() == core::SpeechLanguage::german) + (read.mode() == Mode::notes);
         }},
        {"history", [](DataFolder& data) { return data.history.fileURL(); },
         [&](app::AppStore&, DataFolder& data, int n) {
             data.history.add(entry(n), std::nullopt);
             // Puts the entry on disk at once, so that the folder appears after the first save and
             // the second save is the one that meets it.
             data.history.flush();
         },
         [&] { return app::HistoryStore(root).read().entries.size(); }},
        {"vocabulary", [](DataFolder& data) { return data.vocabulary.fileURL(); },
         [](app::AppStore&, DataFolder& data, int n) {
             data.vocabulary.append(core::VocabularyEntry(base::UUID::random(), n == 0 ? "Postgres" : "Kafka", {},
                                                          core::VocabularyScope::everywhere(),
                                                          core::VocabularySource::manual, startDate(), 0));
         },
         [&] { return app::VocabularyStore(root).load().entries.size(); }},
        {"rules", [](DataFolder& data) { return data.rules.fileURL(); },
         [](app::AppStore& store, DataFolder&, int n) {
             store.saveRule(storedRule(n == 0 ? "org.gnome.TextEditor" : "org.mozilla.firefox"));
         },
         [&] { return app::AppRuleStore{root}.all().size(); }},
        {"modes", [](DataFolder& data) { return data.modes.fileURL(); },
         [](app::AppStore& store, DataFolder&, int n) {
             store.saveMode(storedMode("custom.m" + std::to_string(n), "Mode " + std::to_string(n)));
         },
         [&] { return app::CaptureModeStore{root}.all().size(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        // The settings file is removed on its own, so that the wait for a regular file below
        // cannot be met by one from before this round.
        fs::remove(h.defaults.file());
        DataFolder data(root, h.executor);
        StoreEndsFirst ending{h};
        auto& store = h.build([&](app::AppStoreDependencies& deps) { data.wire(deps); });
        reload(store);
        const fs::path file = c.file(data);

        c.change(store, data, 0);
        // The first change must be on disk before its file is taken away. Removed any earlier, a
        // save still under way could write the file after the folder was made.
        ASSERT_TRUE(h.runUntil([&] { return fs::is_regular_file(file); }));
        fs::remove(file);
        // Creates the file's own name as a folder with another folder inside. Being non-empty, it
        // cannot be replaced by renaming a file over it nor deleted with a plain remove.
        fs::create_directories(file / "in the way");
        std::ofstream(file / "in the way" / "kept") << "x";
        c.change(store, data, 1);
        ASSERT_TRUE(h.runUntil([&] { return !store.warnings().empty(); }));
        // Lets whatever is still queued finish, so that a second warning or a late write shows up
        // in the checks below.
        h.executor.runUntilIdle();

        ASSERT_EQ(store.warnings().size(), 1u) << store.warnings()[0];
        const std::string& warning = store.warnings()[0];
        const std::string told = "Something stood in the place of " + file.string() + " and was kept as ";
        ASSERT_TRUE(warning.starts_with(told)) << warning;
        const std::string tail = "; the file was saved anew";
        ASSERT_TRUE(warning.ends_with(tail)) << warning;
        // The path is what is left between the two known ends. With a beginning of 60 characters,
        // an end of 25 and a warning of 145, it starts at 60 and is 60 long. The two checks above
        // come first because the subtraction is unsigned and would wrap on a shorter text.
        const fs::path aside = warning.substr(told.size(), warning.size() - told.size() - tail.size());
        // Kept in the same folder as the file, where the user would look for it.
        EXPECT_EQ(aside.parent_path(), file.parent_path());
        EXPECT_EQ(base::fs::readTextFile(aside / "in the way" / "kept"), "x") << "kept whole";
        EXPECT_TRUE(fs::is_regular_file(file));
        // Both changes count, also the first, whose file was deleted by hand above. The save
        // therefore has to write all the application holds and not just add the latest change to
        // what it finds on disk.
        EXPECT_EQ(c.nextStartFinds(), 2u);
    }
}

// A user who keeps the data files elsewhere (a dotfiles or a synced folder)
// links them into place: each is read through its link, a change is saved
// to the file the link leads to, and the link stays.
TEST_F(PersistentStateTest, ALinkToAFileElsewhereIsReadAndWrittenThroughForEveryDataFile) {
    const fs::path elsewhere = h.scratch.path() / "dotfiles";
    storeHistory(1);
    storeWord();
    app::AppRuleStore{root}.save(storedRule("org.gnome.TextEditor"));
    storeMode("custom.kept", Mode::notes);
    fs::create_directories(elsewhere);
    for (const char* name : {"history.json", "vocabulary.json", "app-rules.json", "modes.json"}) {
        // The real file moves out first, and the link then takes the free name. create_symlink
        // fails when something already stands there, so the files are stored before this loop and
        // the order inside it matters.
        fs::rename(root / name, elsewhere / name);
        fs::create_symlink(elsewhere / name, root / name);
    }
    auto& store = build();
    reload(store);
    EXPECT_TRUE(store.warnings().empty()) << store.warnings()[0];
    EXPECT_EQ(history.entries().size(), 1u);
    EXPECT_EQ(vocabulary.entries().size(), 1u);
    EXPECT_EQ(store.rules().size(), 1u);
    EXPECT_EQ(store.customModes().size(), 1u);

    app::HistoryEntry entry;
    entry.id = base::UUID::random();
    entry.createdAt = startDate();
    entry.text = "after";
    entry.modelID = core::SpeechModelID("local.a");
    history.add(entry, std::nullopt);
    history.flush();
    vocabulary.append(core::VocabularyEntry(base::UUID::random(), "Postgres", {}, core::VocabularyScope::everywhere(),
                                            core::VocabularySource::manual, startDate(), 0));
    auto words = vocabulary.persist();
    store.saveRule(storedRule("org.mozilla.firefox"));
    store.saveMode(storedMode("custom.new", "Lectures"));
    // The three saves run side by side, so one wait covers them: the words are done, and rules and
    // modes have each grown from 1 to 2.
    ASSERT_TRUE(
        h.runUntil([&] { return words->isDone() && store.rules().size() == 2 && store.customModes().size() == 2; }));
    EXPECT_TRUE(store.warnings().empty()) << store.warnings()[0];

    for (const char* name : {"history.json", "vocabulary.json", "app-rules.json", "modes.json"}) {
        SCOPED_TRACE(name);
        // A save that renames a temporary file onto this name would replace the link with a
        // regular file. The counts would still look right through root, so the link itself is
        // checked.
        EXPECT_TRUE(fs::is_symlink(root / name));
        EXPECT_EQ(fs::read_symlink(root / name), elsewhere / name);
    }
    // These stores are opened on the folder the links lead to, so they read the real files. One
    // stored and one added gives 2 in each.
    EXPECT_EQ(app::HistoryStore(elsewhere).read().entries.size(), 2u);
    EXPECT_EQ(app::VocabularyStore(elsewhere).load().entries.size(), 2u);
    EXPECT_EQ(app::AppRuleStore{elsewhere}.all().size(), 2u);
    EXPECT_EQ(app::CaptureModeStore{elsewhere}.all().size(), 2u);
}

// A link that leads to a folder or to nothing is named as the reason in a
// lasting warning; it is never moved nor written through, what it points to
// is left as it was, and every other file still loads.
TEST_F(PersistentStateTest, ALinkThatLeadsToNoFileIsNamedAndWhatItPointsToIsNeverTouched) {
    // A row names the file, the words its warnings are made of, and a change to try. The same row
    // is used for a link to a folder and for a link to nothing.
    struct Case {
        const char* name;
        const char* file;
        const char* told;
        // How the warnings end: the file is read only at the start, or again
        // at the next change.
        const char* until;
        // A change of the file, refused, when the file takes one.
        std::function<void(app::AppStore&, DataFolder&)> change;
        // Null when the row has no change. It is read just inside the branch that tests change, so
        // the two have to be left out together.
        const char* refused;
    };
    // Rows keep a pointer into this string, so it has to stay alive and unchanged for as long as
    // they are used.
    const std::string untilRestart = "; changes are not saved until it leads to a file and Vantoril starts again";
    const std::vector<Case> cases = {
        {"history", "history.json", "History", untilRestart.c_str(), nullptr, nullptr},
        {"vocabulary", "vocabulary.json", "Vocabulary", untilRestart.c_str(),
         [](app::AppStore&, DataFolder& data) {
             data.vocabulary.append(core::VocabularyEntry(base::UUID::random(), "Postgres", {},
                                                          core::VocabularyScope::everywhere(),
                                                          core::VocabularySource::manual, startDate(), 0));
         },
         "Vocabulary could not be saved to "},
        {"rules", "app-rules.json", "App rules", "; changes are not saved until it leads to a file",
         [](app::AppStore& store, DataFolder&) { store.saveRule(storedRule("org.mozilla.firefox")); },
         "App rules could not be saved to "},
        {"modes", "modes.json", "Custom modes", "; changes are not saved until it leads to a file",
         [](app::AppStore& store, DataFolder&) { store.saveMode(storedMode("custom.new", "Lectures")); },
         "Custom modes could not be saved to "},
    };
    const fs::path elsewhere = h.scratch.path() / "dotfiles";
    for (const Case& c : cases) {
        // Four files and two kinds of target make eight rounds.
        for (const bool folder : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (folder ? " to a folder" : " to nothing"));
            fs::remove_all(root);
            // The target lies outside root, so both folders are wiped. A folder left from the
            // round before would turn a link to nothing into a link to something.
            fs::remove_all(elsewhere);
            storeHistory(1);
            storeWord();
            app::AppRuleStore{root}.save(storedRule("org.gnome.TextEditor"));
            storeMode("custom.kept", Mode::notes);
            const fs::path link = root / c.file;
            const fs::path target = elsewhere / c.file;
            // All four files are stored first, so that the other three have data to load. The one
            // under test then gives its name to the link.
            fs::remove(link);
            fs::create_directories(elsewhere);
            // For a link to nothing just the parent folder exists. A save that wrote through the
            // link could then create the target, which is what the check at the end looks for.
            if (folder) {
                fs::create_directory(target);
                std::ofstream(target / "kept") << "x";
            }
            fs::create_symlink(target, link);

            DataFolder data(root, h.executor);
            StoreEndsFirst ending{h};
            auto& store = h.build([&](app::AppStoreDependencies& deps) { data.wire(deps); });
            reload(store);

            // The same reason in two tenses. A refusal speaks of the link at the moment of the
            // change, while the start's warning tells what was found then and stays on show.
            const std::string reason =
                "it is a link to " + target.string() + (folder ? ", which is a folder" : ", which does not exist");
            const std::string reasonAtStart =
                "it was a link to " + target.string() + (folder ? ", which was a folder" : ", which did not exist");
            ASSERT_EQ(store.warnings().size(), 1u);
            EXPECT_EQ(store.warnings()[0], std::string(c.told) + " could not be read from " + link.string() +
                                               " when Vantoril started: " + reasonAtStart + c.until);
            // c.file is a plain character pointer, so one side is made a std::string. Comparing it
            // with a literal directly would compare addresses.
            EXPECT_EQ(data.history.entries().size(), c.file == std::string("history.json") ? 0u : 1u);
            EXPECT_EQ(data.vocabulary.entries().size(), c.file == std::string("vocabulary.json") ? 0u : 1u);
            EXPECT_EQ(store.rules().size(), c.file == std::string("app-rules.json") ? 0u : 1u);
            EXPECT_EQ(store.customModes().size(), c.file == std::string("modes.json") ? 0u : 1u);

            if (c.change) {
                c.change(store, data);
                // The refusal joins the warning from the start instead of replacing it, so the
                // count goes from 1 to 2 and the refusal is the second line.
                ASSERT_TRUE(h.runUntil([&] { return store.warnings().size() == 2; }));
                // Vocabulary has already listed the word and takes it back, and it will not read
                // the file again before a restart. Rules and modes refuse before they change
                // anything, so for a link to nothing their line ends with "which does not exist;
                // the change was not made".
                EXPECT_EQ(store.warnings()[1],
                          c.refused + link.string() + ": " + reason +
                              (c.file == std::string("vocabulary.json") ? "; the last change was undone" + untilRestart
                                                                        : std::string("; the change was not made")));
            }
            // A write that was still queued would otherwise come after the checks and go unseen.
            h.executor.runUntilIdle();
            EXPECT_EQ(fs::read_symlink(link), target) << "the link stays";
            if (folder)
                EXPECT_EQ(base::fs::readTextFile(target / "kept"), "x");
            else
                EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "nothing written through it";
            // Files kept aside carry "unreadable" in their name. None may appear, because a link
            // is left in place and not moved like a damaged file.
            for (const auto& entry : fs::directory_iterator(root))
                EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
        }
    }
}

// A link at a data file leads to nothing when the application starts, and
// the user then makes the file it leads to, with their own data, while the
// application runs. Settings and vocabulary were read only at the start,
// without it: no change goes over the user's file, each refusal says how the
// link stands at that change (the one before is taken back), and the next
// start reads the user's data. App rules and modes read their file again at
// the next change, which is saved beside the user's entries and takes the
// warning back.
TEST(PersistentStateLinks, ALinkMendedWhileRunningIsToldAsItStandsAndTheUsersDataIsKept) {
    using Harness = StoreHarness;
    // Neither of these is German, the language in the user's own file. Whichever of the two
    // changes was wrongly written, the reading at the restart would show it.
    const std::vector<core::SpeechLanguage> languages = {core::SpeechLanguage::spanish, core::SpeechLanguage::french};
    // The rows differ mainly in what follows once the link leads to a file: refused until a
    // restart, or saved beside the user's data.
    struct Case {
        const char* name;
        const char* file;
        const char* told;
        // Picks the expected ending in the loop. True means both changes are refused and the file
        // stays as the user made it; false means the second change goes through.
        bool readOnlyAtStart;
        // Writes the user's own data to `target`.
        std::function<void(const fs::path& target)> makeUsers;
        // The user's n-th change of the file.
        std::function<void(Harness&, app::AppStore&, DataFolder&, int n)> change;
        // What a refused change says it did; empty for a refused setting.
        const char* undone;
        // What the next start reads through the link.
        std::function<void(Harness&, const fs::path& root)> readsAtRestart;
    };
    const std::vector<Case> cases = {
        {"settings", "defaults.json", "Settings", true,
         [](const fs::path& target) {
             // Written to the target itself and not through the link, by an object of its own, as
             // a file that arrives from outside would be.
             platform::UserDefaults users(target);
             app::AppPreferences preferences(users);
             preferences.setOnboardingComplete(true);
             preferences.setLanguage(core::SpeechLanguage::german);
         },
         [&](Harness& h, app::AppStore&, DataFolder&, int n) { h.preferences.setLanguage(languages[n]); }, "",
         [](Harness& h, const fs::path&) {
             // A new UserDefaults reads through the link, while h.defaults still holds what it
             // made of the missing file at the start.
             platform::UserDefaults restarted(h.defaults.file());
             const app::AppPreferences preferences(restarted);
             EXPECT_TRUE(preferences.onboardingComplete()) << "no first run";
             EXPECT_EQ(preferences.language(), core::SpeechLanguage::german);
         }},
        {"vocabulary", "vocabulary.json", "Vocabulary", true,
         [](const fs::path& target) {
             // The vocabulary store takes a folder and adds the file name itself, so it gets the
             // target's parent. UserDefaults in the row above takes the file.
             app::VocabularyStore users(target.parent_path());
             core::VocabularyDocument document = users.load();
             document.entries.emplace_back(base::UUID::random(), "Kubernetes", std::vector<std::string>{},
                                           core::VocabularyScope::everywhere(), core::VocabularySource::manual,
                                           startDate(), 0);
             users.save(document);
         },
         [](Harness&, app::AppStore&, DataFolder& data, int n) {
             data.vocabulary.append(core::VocabularyEntry(base::UUID::random(), n == 0 ? "Postgres" : "Kafka", {},
                                                          core::VocabularyScope::everywhere(),
                                                          core::VocabularySource::manual, startDate(), 0));
         },
         "the last change was undone; ",
         [](Harness&, const fs::path& root) {
             // One word is left, the user's own. "Postgres" was refused while the link led to
             // nothing, and "Kafka" after the file had appeared, as it would have replaced words
             // that were never read.
             const auto entries = app::VocabularyStore(root).load().entries;
             ASSERT_EQ(entries.size(), 1u);
             EXPECT_EQ(entries[0].term, "Kubernetes");
         }},
        {"rules", "app-rules.json", "App rules", false,
         [](const fs::path& target) {
             app::AppRuleStore{target.parent_path()}.save(storedRule("org.gnome.TextEditor"));
         },
         [](Harness&, app::AppStore& store, DataFolder&, int n) {
             store.saveRule(storedRule(n == 0 ? "org.mozilla.firefox" : "org.kde.kate"));
         },
         "the change was not made",
         [](Harness&, const fs::path& root) {
             // Change 0 was refused, so firefox is missing. Change 1 was saved next to the user's
             // rule, which gives two. They are sorted because the order in the file is not what is
             // tested here.
             std::vector<std::string> bundles;
             for (const app::AppRule& rule : app::AppRuleStore{root}.all()) bundles.push_back(rule.bundleIdentifier);
             std::sort(bundles.begin(), bundles.end());
             EXPECT_EQ(bundles, (std::vector<std::string>{"org.gnome.TextEditor", "org.kde.kate"}));
         }},
        {"modes", "modes.json", "Custom modes", false,
         [](const fs::path& target) {
             app::CaptureModeStore{target.parent_path()}.save(storedMode("custom.kept", "Interviews"));
         },
         [](Harness&, app::AppStore& store, DataFolder&, int n) {
             store.saveMode(storedMode("custom.m" + std::to_string(n), "Mode " + std::to_string(n)));
         },
         "the change was not made",
         [](Harness&, const fs::path& root) {
             // As for the rules: "custom.m0" was refused and is not tried again, and "custom.m1"
             // joins the mode the user brought.
             std::vector<std::string> ids;
             for (const app::CaptureModeProfile& mode : app::CaptureModeStore{root}.all()) ids.push_back(mode.id);
             std::sort(ids.begin(), ids.end());
             EXPECT_EQ(ids, (std::vector<std::string>{"custom.kept", "custom.m1"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool settings = c.file == std::string("defaults.json");
        // The settings object is part of the harness, so its link has to be asked for while the
        // harness is built. The other links are made below, before DataFolder opens the files. The
        // harness is new in each round, and its settings with it.
        auto made = settings ? std::make_unique<Harness>(Harness::WithSettingsLink{fs::path("dotfiles") / c.file})
                             : std::make_unique<Harness>();
        Harness& h = *made;
        const fs::path root = h.scratch.path() / "data";
        const fs::path elsewhere = h.scratch.path() / "dotfiles";
        fs::create_directories(root);
        // The parent of the target has to exist, as the user's file is written there later. The
        // target itself is left out, so the link leads to nothing at the start.
        fs::create_directories(elsewhere);
        const fs::path link = settings ? h.defaults.file() : root / c.file;
        const fs::path target = elsewhere / c.file;
        if (!settings) fs::create_symlink(target, link);

        DataFolder data(root, h.executor);
        StoreEndsFirst ending{h};
        auto& store = h.build([&](app::AppStoreDependencies& deps) { data.wire(deps); });
        auto flow = store.reloadPersistentState();
        flow.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));

        const std::string reason = "it is a link to " + target.string() + ", which does not exist";
        const std::string until = c.readOnlyAtStart ? "changes are not saved until it leads to a file and Vantoril "
                                                      "starts again"
                                                    : "changes are not saved until it leads to a file";
        // (The start itself may save a setting, and be refused.)
        ASSERT_FALSE(store.warnings().empty());
        // Told as it was at the start, so it stays true once the link is mended.
        const std::string startLine = std::string(c.told) + " could not be read from " + link.string() +
                                      " when Vantoril started: it was a link to " + target.string() +
                                      ", which did not exist; " + until;
        // The line from the start must come first. The changes below add their refusals after it,
        // and the checks go by that order.
        EXPECT_EQ(store.warnings()[0], startLine);

        const std::string notSaved = std::string(c.told) + " could not be saved to " + link.string() + ": ";
        // Put together from where it was not saved, how the link stands now, and what became of
        // the change. What is read once at the start also names the restart; the others end with
        // the words from the row.
        const std::string brokenRefusal =
            notSaved + reason + "; " +
            (c.readOnlyAtStart ? c.undone + std::string("changes are not saved until it leads to a file and "
                                                        "Vantoril starts again")
                               : std::string(c.undone));
        c.change(h, store, data, 0);
        // The first change meets a link that still leads to nothing. Once the executor is idle the
        // count must still be 2, so one refused change does not leave two lines.
        ASSERT_TRUE(h.runUntil([&] { return store.warnings().size() == 2; }));
        EXPECT_EQ(store.warnings()[1], brokenRefusal);
        h.executor.runUntilIdle();
        EXPECT_EQ(store.warnings().size(), 2u);

        c.makeUsers(target);
        // The text is noted between the user's write and the second change, so any byte the
        // application wrote over it shows in the comparison below.
        const std::string users = base::fs::readTextFile(target);
        c.change(h, store, data, 1);
        if (c.readOnlyAtStart) {
            const std::string mendedRefusal = notSaved +
                                              "it led to no file when Vantoril started, so it was not read; " +
                                              c.undone + "changes are not saved until Vantoril starts again";
            // The wait is for the text and not for a count. The new refusal takes the place of the
            // old one, so there are two warnings before and after, and a wait for 2 would end at
            // once.
            ASSERT_TRUE(h.runUntil([&] { return store.warnings().back() == mendedRefusal; }))
                << store.warnings().back();
            EXPECT_EQ(store.warnings().size(), 2u) << "the refusal told before is taken back";
            EXPECT_EQ(store.warnings()[0], startLine) << "the start line, still true, stays until dismissed";
            h.executor.runUntilIdle();
            EXPECT_EQ(base::fs::readTextFile(target), users) << "the user's file stays as it is";
        } else {
            // The second change reads the file again, finds the user's data and is saved. One
            // warning is taken back, so the count falls from 2 to 1.
            ASSERT_TRUE(h.runUntil([&] { return store.warnings().size() == 1; })) << store.warnings().back();
        }
        EXPECT_EQ(fs::read_symlink(link), target) << "the link stays";
        // Reads through the link with new objects while the running ones are still alive, so what
        // it finds comes from the disk.
        c.readsAtRestart(h, root);
    }
}

// A damaged rules, vocabulary or modes file that cannot even be kept aside
// (its folder's path is so long that the longer name it would go to is
// refused by the system, also for root) is named, and every other file still
// loads: one file's failure never stops the rest of the start.
TEST_F(PersistentStateTest, ADamagedFileThatCannotBeKeptAsideIsNamedAndTheRestStillLoads) {
    // "history.json" under the folder fits PATH_MAX (4095 bytes), and so do
    // the temporary files of a save; "<name>.unreadable-<UTC time>.json" does
    // not, for any of the files.
    fs::path deep = h.scratch.path();
    // Of the 4095 bytes, 35 are left for a slash and a name. "/vocabulary.json" takes 16 and
    // "/history.json" takes 13, so the files fit and can be saved and read.
    constexpr std::size_t kFolderLength = 4060;
    // Each turn adds a slash and at most 200 characters, and the 1 taken off is that slash. From
    // 4000 the turn adds 59 characters and a slash and lands on 4060. Names of 200 stay below the
    // usual limit of 255 bytes for one part of a path.
    while (deep.string().size() < kFolderLength)
        deep /= std::string(std::min<std::size_t>(200, kFolderLength - deep.string().size() - 1), 'd');
    ASSERT_EQ(deep.string().size(), kFolderLength);
    for (const char* name : {"app-rules.json", "vocabulary.json", "modes.json"}) {
        SCOPED_TRACE(name);
        fs::remove_all(deep);
        app::AppRuleStore{deep}.save(storedRule("org.gnome.TextEditor"));
        app::CaptureModeStore{deep}.save(storedMode("custom.kept", "Interviews"));
        {
            // The writer lives in a block of its own, so it is gone before DataFolder opens the
            // same file.
            app::VocabularyStore writer{deep};
            (void)writer.load();
            core::VocabularyDocument document;
            document.entries.emplace_back(base::UUID::random(), "Kubernetes", std::vector<std::string>{},
                                          core::VocabularyScope::everywhere(), core::VocabularySource::manual,
                                          startDate(), 0);
            writer.save(document);
        }
        app::HistoryEntry entry;
        entry.id = base::UUID::random();
        entry.createdAt = startDate();
        entry.text = "kept";
        entry.modelID = core::SpeechModelID("local.a");
        app::HistoryStore(deep).write({entry});
        // All four files are written intact first and just the one under test is overwritten, so
        // an empty list below can be blamed on that file alone.
        std::ofstream(deep / name, std::ios::trunc) << "\x01\x7f]] not {json";

        DataFolder data(deep, h.executor);
        StoreEndsFirst ending{h};
        auto& store = h.build([&](app::AppStoreDependencies& deps) { data.wire(deps); });
        reload(store);

        // A std::string, so that the comparisons below look at the text and not at pointers.
        const std::string damaged = name;
        EXPECT_EQ(store.rules().size(), damaged == "app-rules.json" ? 0u : 1u);
        EXPECT_EQ(data.vocabulary.entries().size(), damaged == "vocabulary.json" ? 0u : 1u);
        EXPECT_EQ(store.customModes().size(), damaged == "modes.json" ? 0u : 1u);
        EXPECT_EQ(data.history.entries().size(), 1u) << "the history after them still loads";
        ASSERT_EQ(store.warnings().size(), 1u);
        // The path must be followed directly by a semicolon, which rules out a longer name that
        // merely begins with the file's name. What the system gave as the reason comes after it
        // and is not compared.
        EXPECT_NE(store.warnings()[0].find(" could not be read from " + (deep / name).string() + "; "),
                  std::string::npos)
            << store.warnings()[0];
        EXPECT_EQ(base::fs::readTextFile(deep / name), "\x01\x7f]] not {json") << "left where it is";
    }
    // The first part added under the scratch folder is a name of 200 letters, so removing it takes
    // the whole chain of folders along. That holds while the scratch path is shorter than 3859
    // characters.
    fs::remove_all(h.scratch.path() / std::string(200, 'd'));
}

// A file in the place of the recordings folder is kept aside whole at the
// start, the user told where, and no library text reaches the status line.
TEST_F(PersistentStateTest, AFileInThePlaceOfTheRecordingsFolderIsKeptAsideAndNamed) {
    storeHistory(1);
    // The history is stored first, which puts the data folder in place. This then makes a plain
    // file under the very name the recordings folder would have.
    std::ofstream(recordingFiles.directory()) << "not a folder";
    auto& store = build();
    reload(store);
    EXPECT_EQ(store.notice(), std::nullopt);
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
    EXPECT_EQ(history.entries().size(), 1u);
    ASSERT_EQ(store.warnings().size(), 1u);
    const std::string told =
        "Something stood in the place of the folder " + recordingFiles.directory().string() + " and was kept as ";
    ASSERT_TRUE(store.warnings()[0].starts_with(told)) << store.warnings()[0];
    const std::string rest = store.warnings()[0].substr(told.size());
    // What follows the beginning is the path, and the semicolon ends it. A path with a semicolon
    // in it would be cut short here.
    const fs::path aside = rest.substr(0, rest.find(';'));
    EXPECT_EQ(base::fs::readTextFile(aside), "not a folder");
    // After the start the name is free, and the folder is not made anew yet. The next line shows
    // that asking for a new recording then works, so the user can dictate in the same run.
    EXPECT_FALSE(fs::exists(recordingFiles.directory()));
    EXPECT_NO_THROW(recordingFiles.makeRecordingURL(base::UUID::random()));
}

TEST(PersistentStateSettings, DamagedSettingsAreKeptAsideAndTheUserToldWhere) {
    // The text breaks off inside the word true. It is given while the harness is built, because
    // h.defaults is a part of the harness and exists from then on.
    StoreHarness h(StoreHarness::WithSettingsFile{"{\"preferences.onboardingComplete\": tr"});
    auto& store = h.build();
    auto flow = store.reloadPersistentState();
    flow.start(h.executor);
    ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
    const auto aside = h.defaults.setAsideFile();
    // The path is needed twice below, once to read the kept text and once to look for it in the
    // warning.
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
    // The array and the object are never closed, so the file does not parse. write also makes the
    // data folder, which has to exist for what follows.
    write("history.json", "[{\"id\": 12");
    std::ofstream(recordingFiles.makeRecordingURL(base::UUID::random())) << "RIFF";
    auto& store = build();
    reload(store);
    EXPECT_EQ(store.notice(), "Recovered an interrupted recording");
    ASSERT_EQ(store.warnings().size(), 1u);
    EXPECT_TRUE(store.warnings()[0].starts_with("History could not be read")) << store.warnings()[0];

    // Time passes for both; the notice is gone afterwards and the warning is not.
    h.advance(std::chrono::minutes(5));
    EXPECT_FALSE(store.notice());
    EXPECT_EQ(store.warnings().size(), 1u);
    // The same file reported again is not shown twice.
    store.addWarning(store.warnings()[0]);
    EXPECT_EQ(store.warnings().size(), 1u);
    // There is one warning, at index 0, so index 1 lies just past the end. Such a call must leave
    // the list as it is; a click on a line that has already gone would otherwise hit another one.
    store.dismissWarning(1);
    EXPECT_EQ(store.warnings().size(), 1u);
    store.dismissWarning(0);
    EXPECT_TRUE(store.warnings().empty());
}

// A recording of no bytes (a dictation refused for a full disk) holds no
// audio: it is deleted, not adopted as a recovered recording.
TEST_F(PersistentStateTest, OrphanedRecordingsAreAdoptedButNotTheOneBeingRecordedNorOneOfNoBytes) {
    const auto orphan = recordingFiles.makeRecordingURL(base::UUID::random());
    const auto active = recordingFiles.makeRecordingURL(base::UUID::random());
    const auto empty = recordingFiles.makeRecordingURL(base::UUID::random());
    std::ofstream(orphan) << "RIFF";
    std::ofstream(active) << "RIFF";
    // The braces matter: with parentheses this would declare a new stream named empty instead of
    // opening the file, and nothing would be created on disk.
    std::ofstream{empty};
    auto& store = build();
    // Set before the reload, because the reload goes through the recordings. Without it the file
    // in use would look like an orphan and the history would hold 2 entries instead of 1.
    store.captureSession().recordingURL = active;
    reload(store);
    ASSERT_EQ(history.entries().size(), 1u);
    ASSERT_TRUE(history.entries()[0].recordingPath.has_value());
    // The file names are compared and not the whole paths, so the test does not depend on how the
    // entry spells the folder.
    EXPECT_EQ(std::filesystem::path(*history.entries()[0].recordingPath).filename(), orphan.filename());
    EXPECT_TRUE(std::filesystem::exists(active));
    EXPECT_FALSE(std::filesystem::exists(empty));
}

}  // namespace
