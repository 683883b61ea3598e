// A cleared history across starts. A process killed while the clear could
// still be put back: the next start finishes the clear or finds the entries
// whole, and never takes the cleared recordings for interrupted captures.
// An offer that ended leaves no note behind, so a later damaged history
// file cannot make a stale note delete what the user kept. The kill is
// real: the history is changed in a child process that ends by SIGKILL, so
// no destructor and no shutdown runs; the next start reads the same folder.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

#include "app/history/history_model.h"
#include "base/concurrency/manual_executor.h"
#include "history_fixtures.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
namespace fs = std::filesystem;

// One start of the application's history over the folder.
struct HistoryStart {
    explicit HistoryStart(const fs::path& folder)
        : store(std::make_shared<history_test::BreakableStore>(folder)),
          files(folder),
          recordings(files),
          checkpoints(folder / "MeetingQuality"),
          model(store, recordings, executor, &checkpoints) {
        auto loading = model.load();
        loading.start(executor);
        executor.runUntil([&] { return loading.isDone(); });
    }
    base::ManualExecutor executor;
    std::shared_ptr<history_test::BreakableStore> store;
    vantoril::capture::RecordingFileStore files;
    RecordingFolder recordings;
    vantoril::core::MeetingQualityCheckpointStore checkpoints;
    HistoryModel model;
};

// Runs `work` in a child process, then kills it. What `work` should leave
// alive for the kill must outlive its return.
::testing::AssertionResult runThenKill(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(3);
        }
        ::raise(SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "no child";
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        return ::testing::AssertionFailure() << "the child did not get to its kill: status " << status;
    return ::testing::AssertionSuccess();
}

// A folder in the place of the note makes its writes and its removal fail;
// the note itself is kept as `file`.saved for mend().
void breakFile(const fs::path& file) {
    if (fs::exists(file)) fs::rename(file, file.string() + ".saved");
    fs::create_directory(file);
    std::ofstream(file / "x") << "x";
}
// The folder goes and the file kept by breakFile() comes back.
void mend(const fs::path& file) {
    fs::remove_all(file);
    if (fs::exists(file.string() + ".saved")) fs::rename(file.string() + ".saved", file);
}

// The note of a clear and the list are two writes. A write that fails
// between them, or a kill, leaves the disk as the first write left it; the
// next start must then finish the clear or find the entries whole (or,
// where the entries put back never reached the list, recover their
// recordings), but never delete what the user kept.
TEST(ClearedHistoryAfterAKill, IsFinishedOrFoundWholeButNeverDeletesWhatWasKept) {
    enum class Expect { cleared, whole, recovered };
    struct Case {
        const char* name;
        // After the entries were saved, before the kill.
        std::function<void(HistoryStart&, const fs::path& folder)> beforeKill;
        // In the parent, before the next start.
        std::function<void(const fs::path& folder)> beforeRestart;
        Expect expect;
    };
    const auto clear = [](HistoryStart& start, const fs::path&) {
        start.model.clearAll();
        start.model.flush();
    };
    const std::vector<Case> cases = {
        {"killed while the clear could be put back", clear, nullptr, Expect::cleared},
        {"killed after the clear was put back",
         [&](HistoryStart& start, const fs::path& folder) {
             clear(start, folder);
             start.model.restoreCleared(std::nullopt);
             start.model.flush();
         },
         nullptr, Expect::whole},
        {"killed before the emptied list reached the file",
         [&](HistoryStart& start, const fs::path& folder) {
             // The note is written, the list is not.
             start.store->failWrites = true;
             clear(start, folder);
         },
         nullptr, Expect::whole},
        // The note that names the cleared entries goes first: when it cannot
        // be written, neither is the list without them.
        {"killed after the note of the clear could not be written",
         [&](HistoryStart& start, const fs::path& folder) {
             breakFile(folder / "history-cleared.json");
             clear(start, folder);
         },
         [](const fs::path& folder) { mend(folder / "history-cleared.json"); }, Expect::whole},
        // The note that forgets the entries put back goes after the list:
        // the disk holds the list with them and the old note, as a kill
        // between the two writes leaves it.
        {"killed after a put-back whose note could not be updated",
         [&](HistoryStart& start, const fs::path& folder) {
             clear(start, folder);
             breakFile(folder / "history-cleared.json");
             start.model.restoreCleared(std::nullopt);
             start.model.flush();
         },
         [](const fs::path& folder) { mend(folder / "history-cleared.json"); }, Expect::whole},
        // The list with the entries put back cannot be written, then the
        // application ends: the note must not name them any more.
        {"killed after a put-back whose list could not be written",
         [&](HistoryStart& start, const fs::path& folder) {
             clear(start, folder);
             start.store->failWrites = true;
             start.model.restoreCleared(std::nullopt);
             start.model.flush();
         },
         nullptr, Expect::recovered},
        {"quit after a put-back whose list could not be written",
         [&](HistoryStart& start, const fs::path& folder) {
             clear(start, folder);
             start.store->failWrites = true;
             start.model.restoreCleared(std::nullopt);
             delete &start;  // a clean quit: the model tries the list once more and ends
         },
         nullptr, Expect::recovered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir folder;
        std::vector<HistoryEntry> saved = {history_test::entry(2), history_test::entry(1)};
        ASSERT_TRUE(runThenKill([&] {
            // Never destroyed: the kill ends the process with the model alive.
            HistoryStart& start = *new HistoryStart(folder.path());
            fs::create_directories(start.files.directory());
            for (HistoryEntry& entry : saved) {
                entry.recordingPath = (start.files.directory() / (entry.id.uuidString() + ".wav")).string();
                std::ofstream(*entry.recordingPath) << "RIFF";
                start.checkpoints.save({}, entry.id);
            }
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) start.model.add(*it, std::nullopt);
            start.model.flush();
            c.beforeKill(start, folder.path());
        }));
        if (c.beforeRestart) c.beforeRestart(folder.path());

        HistoryStart next(folder.path());
        EXPECT_EQ(next.model.recoverUnreferencedRecordings(std::nullopt), c.expect == Expect::recovered ? 2u : 0u);
        next.model.flush();
        const std::vector<HistoryEntry> stored = HistoryStore(folder.path()).read().entries;
        for (const HistoryEntry& original : saved) {
            const fs::path recording = next.files.directory() / (original.id.uuidString() + ".wav");
            const bool kept = c.expect != Expect::cleared;
            EXPECT_EQ(fs::exists(recording), kept) << recording;
            EXPECT_EQ(fs::exists(next.checkpoints.path(original.id)), kept);
        }
        if (c.expect == Expect::recovered) {
            EXPECT_EQ(next.model.entries().size(), 2u);
            for (const HistoryEntry& entry : next.model.entries())
                EXPECT_EQ(entry.modelID.rawValue, HistoryModel::kRecoveredModelID);
        } else if (c.expect == Expect::whole) {
            ASSERT_EQ(next.model.entries().size(), 2u);
            EXPECT_EQ(next.model.entries()[0].id, history_test::entry(2).id);
            EXPECT_EQ(next.model.entries()[0].text, "hello world");
            EXPECT_EQ(next.model.entries()[0].mode, history_test::entry(2).mode);
        } else {
            EXPECT_TRUE(next.model.entries().empty());
        }
        // A recovered entry's time has a fraction the file drops: the ids tell.
        EXPECT_EQ(stored.size(), next.model.entries().size());
        for (std::size_t i = 0; i < std::min(stored.size(), next.model.entries().size()); ++i)
            EXPECT_EQ(stored[i].id, next.model.entries()[i].id);
        EXPECT_FALSE(fs::exists(folder / "history-cleared.json")) << "the note is done with";
    }
}

// Two dictations with recordings, cleared; the offer ends one way or
// another; the application ends; history.json is then damaged, and the next
// start sets it aside. A recording the user kept comes back as a recovered
// entry; one whose clear was finished is gone; a clear still noted is never
// finished against the set-aside file.
TEST(ClearedHistoryAfterADamagedFile, RecoversWhatWasKeptAndNeverFinishesAClearOverIt) {
    const auto clear = [](HistoryStart& start) {
        start.model.clearAll();
        start.model.flush();
    };
    struct Case {
        const char* name;
        std::function<void(HistoryStart&)> act;
        bool killed;          // else a clean quit
        bool noteLeft;        // history-cleared.json after the application ended
        bool recordingsBack;  // recovered after the damaged file was set aside
    };
    const std::vector<Case> cases = {
        {"put back, then quit",
         [&](HistoryStart& start) {
             clear(start);
             start.model.restoreCleared(std::nullopt);
             start.model.flush();
         },
         false, false, true},
        {"put back, then killed",
         [&](HistoryStart& start) {
             clear(start);
             start.model.restoreCleared(std::nullopt);
             start.model.flush();
         },
         true, false, true},
        {"dismissed, then killed",
         [&](HistoryStart& start) {
             clear(start);
             start.model.discardCleared();
             start.model.flush();
         },
         true, false, false},
        {"quit while it could be put back", clear, false, false, false},
        {"killed while it could be put back", clear, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir folder;
        const fs::path note = folder / "history-cleared.json";
        const fs::path recordingsFolder = vantoril::capture::RecordingFileStore(folder.path()).directory();
        std::vector<HistoryEntry> dictations = {history_test::entry(1), history_test::entry(2)};
        for (HistoryEntry& dictation : dictations)
            dictation.recordingPath = (recordingsFolder / (dictation.id.uuidString() + ".wav")).string();
        const auto firstRun = [&](HistoryStart& start) {
            fs::create_directories(recordingsFolder);
            for (const HistoryEntry& dictation : dictations) {
                std::ofstream(*dictation.recordingPath) << "RIFF";
                start.model.add(dictation, std::nullopt);
            }
            start.model.flush();
            c.act(start);
        };
        if (c.killed) {
            ASSERT_TRUE(runThenKill([&] { firstRun(*new HistoryStart(folder.path())); }));
        } else {
            HistoryStart start(folder.path());
            firstRun(start);
        }
        EXPECT_EQ(fs::exists(note), c.noteLeft);

        std::ofstream(folder / "history.json", std::ios::trunc) << "[{\"id\": ";
        HistoryStart next(folder.path());
        EXPECT_TRUE(next.model.setAsideFile());
        EXPECT_EQ(next.model.recoverUnreferencedRecordings(std::nullopt), c.recordingsBack ? 2u : 0u);
        for (const HistoryEntry& dictation : dictations)
            EXPECT_EQ(fs::exists(*dictation.recordingPath), c.recordingsBack) << *dictation.recordingPath;
        EXPECT_FALSE(fs::exists(note));
    }
}

}  // namespace
