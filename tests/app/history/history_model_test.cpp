/*
 * Drives a HistoryModel against real files and checks that the list in memory, the stored list,
 * the recordings and the review checkpoints stay in step. A change shows in memory at once, the
 * list is written afterwards, and files of dropped entries go only after that write; flush brings
 * the pending work to its end, so checks on the disk come after it. Cleared entries are held back
 * until their offer ends. The later tests cover changes made before or after a failed read, and
 * the recovery of recordings that no entry names.
 */
#include "app/history/history_model.h"

#include "base/fs/data_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/concurrency/manual_executor.h"
#include "base/fs/files.h"
#include "capture/recording/audio_file_writer.h"
#include "history_fixtures.h"
#include "platform/audio/audio_file_reader.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using history_test::entry;
namespace fs = std::filesystem;

// A history and its recordings folder in a private folder, with the real
// recording-file store; the model's thread is a manual executor, read
// before each test.
class HistoryModelTest : public ::testing::Test {
protected:
    // The failure callback is set before loading, so a failure during the read would be counted as
    // well. The task returned by load is not started here: waiting for isLoaded is enough, while
    // tests that ask the task for isDone or its result start it first.
    void SetUp() override {
        model_.onSaveFailure = [this](const std::exception_ptr&) { ++failures_; };
        auto loading = model_.load();
        ASSERT_TRUE(executor_.runUntil([&] { return model_.isLoaded(); }));
    }

    // A recording file of the folder, modified `age` seconds before a fixed moment.
    fs::path recording(const std::string& name, int age = 0) {
        // Four bytes of text stand in for a recording, which is enough where only the path and the
        // time matter. A larger age means an older file: age 30 gives second 999,970 and age 10
        // gives 999,990, so recovery puts the second one on top.
        fs::create_directories(files_.directory());
        fs::path path = files_.directory() / name;
        std::ofstream(path) << "RIFF";
        fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'000'000 - age)));
        return path;
    }
    // Names the file after the entry's id, the link by which recovery can tell which entry a
    // recording belongs to. The file exists on disk before the entry reaches a model.
    HistoryEntry withRecording(int number) {
        HistoryEntry e = entry(number);
        e.recordingPath = recording(e.id.uuidString() + ".wav").string();
        return e;
    }
    std::vector<base::UUID> ids() const {
        std::vector<base::UUID> out;
        for (const auto& e : model_.entries()) out.push_back(e.id);
        return out;
    }
    // Makes the next save fail, also for root: a file stands where the
    // history's folder goes, so no file can be made in it.
    void breakSaving() {
        // The folder is created first because nothing may have been saved yet, and the rename
        // needs a source. Renaming instead of deleting keeps the stored list for mendSaving.
        fs::create_directories(historyFolder_);
        fs::rename(historyFolder_, dir_ / "History.saved");
        std::ofstream(historyFolder_) << "not a folder";
    }
    void mendSaving() {
        // The blocking file has to go first, since a folder cannot be renamed onto a regular file.
        fs::remove(historyFolder_);
        fs::rename(dir_ / "History.saved", historyFolder_);
    }

    // Declaration order matters for the members from here on. The folder comes first because the
    // others build their paths from it, and the model comes last so that it is destroyed first,
    // while its store, executor, recordings, checkpoints and the failure counter its callback
    // writes to still exist.
    test_support::TempDir dir_;
    // The history's own folder, beside the recordings.
    const fs::path historyFolder_ = dir_ / "History";
    base::ManualExecutor executor_;
    std::shared_ptr<HistoryStore> store_ = std::make_shared<HistoryStore>(historyFolder_);
    vantoril::capture::RecordingFileStore files_{dir_.path()};
    RecordingFolder recordings_{files_};
    vantoril::core::MeetingQualityCheckpointStore checkpoints_{dir_ / "MeetingQuality"};
    int failures_ = 0;
    HistoryModel model_{store_, recordings_, executor_, &checkpoints_};
};

TEST_F(HistoryModelTest, EntriesLeavingTheHistoryTakeTheirReviewCheckpoints) {
    // A checkpoint for each of four entries; the limit of three trims the oldest.
    std::vector<HistoryEntry> added;
    for (int number = 1; number <= 4; ++number) {
        added.push_back(entry(number));
        checkpoints_.save({}, added.back().id);
        // The fourth add finds 3, 2 and 1 in the list, puts 4 on top and drops entry 1, so the
        // checkpoint of entry 1 is the one that goes with the next write.
        model_.add(added.back(), 3);
    }
    model_.flush();
    const auto exists = [&](const HistoryEntry& e) { return fs::exists(checkpoints_.path(e.id)); };
    EXPECT_FALSE(exists(added[0]));
    EXPECT_TRUE(exists(added[1]));

    model_.remove(added[1].id);
    EXPECT_TRUE(exists(added[1])) << "a checkpoint goes only once the list without its entry is written";
    model_.flush();
    EXPECT_FALSE(exists(added[1]));
    EXPECT_TRUE(exists(added[2]));

    // The list is 4, 3 at this point; a limit of one drops entry 3 and leaves the newest.
    model_.setMaximumEntryCount(1);
    model_.flush();
    EXPECT_FALSE(exists(added[2]));
    EXPECT_TRUE(exists(added[3]));

    model_.clearAll();
    // Clearing alone keeps the checkpoint for a possible restore. Ending the offer releases it,
    // and the flush then deletes it.
    model_.discardCleared();
    model_.flush();
    EXPECT_FALSE(exists(added[3]));
}

// A cleared history waits for its offer to end: restoring puts the entries
// back below what was added since, a later clear ends the earlier offer, and
// so does the model's end; only then do recordings and checkpoints go.
TEST_F(HistoryModelTest, AClearedHistoryKeepsItsRecordingsUntilTheOfferEnds) {
    HistoryEntry first = withRecording(1), second = withRecording(2);
    checkpoints_.save({}, second.id);
    model_.add(first, std::nullopt);
    model_.add(second, std::nullopt);
    model_.clearAll();
    model_.flush();
    EXPECT_TRUE(model_.entries().empty());
    EXPECT_EQ(model_.clearedCount(), 2u);
    EXPECT_TRUE(fs::exists(*first.recordingPath) && fs::exists(*second.recordingPath));
    EXPECT_TRUE(fs::exists(checkpoints_.path(second.id)));

    HistoryEntry later = entry(3);
    // An entry added while the offer is open does not end it. The restore puts the cleared 2, 1
    // below it, which gives 3, 2, 1 and brings the cleared count back to zero.
    model_.add(later, std::nullopt);
    model_.restoreCleared(std::nullopt);
    EXPECT_EQ(ids(), (std::vector<base::UUID>{later.id, second.id, first.id}));
    EXPECT_EQ(model_.clearedCount(), 0u);
    model_.flush();
    // A new store reads the file itself, so the check does not depend on anything the model or its
    // own store holds in memory.
    EXPECT_EQ(HistoryStore(historyFolder_).read().entries.size(), 3u) << "the restored list is written";

    // A second clear ends the first offer; the limit applies to a restore.
    model_.clearAll();
    // The clear took 3, 2, 1 and the restore may bring back two, so entry 1 is trimmed and its
    // recording goes with the next write, as for an ordinary trim.
    model_.restoreCleared(2);
    EXPECT_EQ(ids(), (std::vector<base::UUID>{later.id, second.id}));
    model_.flush();
    EXPECT_FALSE(fs::exists(*first.recordingPath)) << "trimmed by the limit";
    model_.clearAll();
    model_.clearAll();  // nothing to clear: the offer ends all the same
    model_.flush();
    EXPECT_FALSE(fs::exists(*second.recordingPath));
    EXPECT_FALSE(fs::exists(checkpoints_.path(second.id)));
}

TEST_F(HistoryModelTest, AClearedHistoryGoesWithTheModel) {
    HistoryEntry kept = withRecording(1);
    {
        // A second model over the same store and recordings, built without a checkpoint store. It
        // needs its own scope because its destructor is what is being tested.
        HistoryModel model{store_, recordings_, executor_};
        auto loading = model.load();
        loading.start(executor_);
        ASSERT_TRUE(executor_.runUntil([&] { return loading.isDone(); }));
        model.add(kept, std::nullopt);
        model.clearAll();
        model.flush();
        // The empty list is already written here, so the recording survives because of the open
        // offer and not because a save is still waiting.
        EXPECT_TRUE(fs::exists(*kept.recordingPath));
    }
    EXPECT_FALSE(fs::exists(*kept.recordingPath));
}

TEST_F(HistoryModelTest, TrimmingDeletesRecordingsAndMovesTheSelection) {
    HistoryEntry older = withRecording(1);
    model_.add(older, 2);
    model_.add(withRecording(2), 2);
    model_.setSelectedID(older.id);
    int selectionChanges = 0, listChanges = 0;
    // The observers are attached after the setup above, so both counters start with the add that
    // trims.
    model_.setSelectionObserver([&] { ++selectionChanges; });
    model_.setEntriesObserver([&] { ++listChanges; });
    // With a limit of two, this add turns 2, 1 into 3, 2. The selected entry 1 is gone, so the
    // selection moves to the new top entry, with one notification for the list and one for the
    // selection.
    model_.add(withRecording(3), 2);
    EXPECT_EQ(ids(), (std::vector<base::UUID>{entry(3).id, entry(2).id}));
    EXPECT_TRUE(fs::exists(*older.recordingPath)) << "deleted only once the shorter list is written";
    ASSERT_TRUE(executor_.runUntil([&] { return !fs::exists(*older.recordingPath); }));
    EXPECT_EQ(model_.selectedID(), entry(3).id);
    EXPECT_EQ(selectionChanges, 1);
    EXPECT_EQ(listChanges, 1);

    // The result is the number of entries dropped: two entries under a limit of five lose none.
    // Selecting the entry that is already selected is likewise no change and notifies nobody.
    EXPECT_EQ(model_.setMaximumEntryCount(5), 0u);
    EXPECT_EQ(listChanges, 1) << "an equal list notifies nobody";
    EXPECT_EQ(model_.selectedID(), entry(3).id);
    model_.setSelectedID(entry(3).id);
    EXPECT_EQ(selectionChanges, 1);
}

TEST_F(HistoryModelTest, RemovingMovesTheSelectionOnlyWhenTheSelectedEntryGoes) {
    for (int n = 1; n <= 3; ++n) model_.add(withRecording(n), std::nullopt);
    model_.setSelectedID(entry(2).id);
    // The list is 3, 2, 1, so index 1 is the selected entry 2. Its path is copied now because the
    // entry is gone by the time the file is checked.
    fs::path second = *model_.entries()[1].recordingPath;
    model_.remove(entry(1).id);
    EXPECT_EQ(model_.selectedID(), entry(2).id);
    // The History page passes the id of the entry it shows, which lives in
    // the list the removal replaces.
    model_.remove(model_.entries()[1].id);
    EXPECT_EQ(ids(), std::vector<base::UUID>{entry(3).id});
    model_.flush();
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(model_.selectedID(), entry(3).id);
    model_.remove(entry(3).id);
    EXPECT_TRUE(model_.entries().empty());
    EXPECT_FALSE(model_.selectedID());
    model_.flush();
    EXPECT_TRUE(fs::is_empty(files_.directory()));
}

TEST_F(HistoryModelTest, AFailedSaveIsReportedKeepsEveryRecordingAndIsRetriedWithTheNextChange) {
    for (int n = 1; n <= 2; ++n) model_.add(withRecording(n), std::nullopt);
    model_.flush();
    // Collected before entry 3 exists, so the paths are those of entries 1 and 2, the two that
    // leave the list below. Entry 3 stays in the list and its recording is not among them.
    std::vector<std::string> paths;
    for (const auto& e : model_.entries()) paths.push_back(*e.recordingPath);
    breakSaving();
    model_.remove(entry(1).id);
    // After the removal the list is 2; this add under a limit of one drops that entry too. Both
    // recordings now wait for a list that cannot be written: deleting them early would leave the
    // stored list naming files that no longer exist.
    model_.add(withRecording(3), 1);
    ASSERT_TRUE(executor_.runUntil([&] { return failures_ > 0; }));
    model_.flush();
    EXPECT_EQ(ids(), std::vector<base::UUID>{entry(3).id}) << "the change stays in memory";
    for (const auto& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
    // The count is taken after the flush, which may have reported a further failure. From here on
    // it must not grow, which shows that the retry succeeded.
    const int reported = failures_;

    mendSaving();
    model_.flush();  // the list not written yet is tried again
    EXPECT_EQ(failures_, reported);
    EXPECT_EQ(HistoryStore(historyFolder_).read().entries, model_.entries());
    for (const auto& path : paths) EXPECT_FALSE(fs::exists(path)) << path;
}

TEST_F(HistoryModelTest, ChangesMadeWhileTheFileIsReadAreReplayedOverTheStoredList) {
    // Stored: 3 (with a recording), 2, 1. While a second model reads them, a
    // dictation arrives under a limit of three and entry 2 is deleted.
    HistoryEntry oldest = withRecording(1);
    store_->write({entry(3), entry(2), oldest});
    // The second model gets its own store on the same folder, so it learns the stored entries from
    // the file alone.
    HistoryModel late(std::make_shared<HistoryStore>(historyFolder_), recordings_, executor_);
    int notified = 0;
    late.setEntriesObserver([&] { ++notified; });
    auto loading = late.load();
    // The replay keeps the order of the changes: 4 on top of 3, 2, 1 under a limit of three gives
    // 4, 3, 2, and removing entry 2 leaves 4, 3. Replayed the other way round, entry 1 would have
    // stayed. The removal does not alter the list shown while reading, so it notifies nobody.
    late.add(entry(4, "said while loading"), 3);
    late.remove(entry(2).id);
    EXPECT_FALSE(late.isLoaded());
    EXPECT_EQ(late.entries(), std::vector<HistoryEntry>{entry(4, "said while loading")}) << "shown at once";
    EXPECT_EQ(HistoryStore(historyFolder_).read().entries.size(), 3u) << "nothing written before the read";

    ASSERT_TRUE(executor_.runUntil([&] { return late.isLoaded(); }));
    EXPECT_EQ(late.entries(), (std::vector<HistoryEntry>{entry(4, "said while loading"), entry(3)}));
    EXPECT_EQ(notified, 2) << "the dictation and the read list";
    EXPECT_TRUE(fs::exists(*oldest.recordingPath));
    late.flush();
    EXPECT_EQ(HistoryStore(historyFolder_).read().entries, late.entries());
    EXPECT_FALSE(fs::exists(*oldest.recordingPath)) << "the limit counts the stored entries too";
}

TEST_F(HistoryModelTest, LeavingBeforeTheReadFinishedStillSavesTheLastDictation) {
    store_->write({entry(2), entry(1)});
    {
        HistoryModel late(std::make_shared<HistoryStore>(historyFolder_), recordings_, executor_);
        auto loading = late.load();
        // Accepted before the read is published, so the entry exists in memory alone. The
        // destructor has to join it with the stored entries before writing: saving the one-entry
        // list as it stands would lose entries 2 and 1.
        late.add(entry(3, "the last dictation"), std::nullopt);
    }  // the executor never ran: the read's result was never published
    EXPECT_EQ(HistoryStore(historyFolder_).read().entries,
              (std::vector<HistoryEntry>{entry(3, "the last dictation"), entry(2), entry(1)}));
}

TEST_F(HistoryModelTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    test_support::TempDir other;
    const fs::path elsewhere = other / "elsewhere";
    fs::create_directory(elsewhere);
    // A link to a folder stands where the history file goes. The read refuses it instead of taking
    // it for an empty history, which the next save would have written out.
    fs::create_symlink(elsewhere, other / "history.json");
    auto linked = std::make_shared<HistoryStore>(other.path());
    HistoryModel model(linked, recordings_, executor_);
    int reported = 0;
    model.onSaveFailure = [&](const std::exception_ptr&) { ++reported; };
    auto loading = model.load();
    model.add(entry(1), std::nullopt);  // made while reading: kept in memory, reported unsaved
    // The task is started here because the test asks for its end and its result, and the result
    // carries the exception of the failed read.
    loading.start(executor_);
    ASSERT_TRUE(executor_.runUntil([&] { return loading.isDone(); }));
    EXPECT_THROW(loading.result(), base::fs::DataFileLinkError);
    EXPECT_EQ(reported, 1);
    // Once the read has failed, a change throws to its caller instead of being kept and reported
    // later. The list checked below still holds just entry 1, so a refused change leaves nothing
    // behind.
    EXPECT_THROW(model.add(entry(2), std::nullopt), base::fs::DataFileNotReadError);
    EXPECT_THROW(model.clearAll(), base::fs::DataFileNotReadError);
    model.flush();
    EXPECT_EQ(model.entries(), std::vector<HistoryEntry>{entry(1)});
    // symlink_status looks at the link itself; a plain status would follow it and describe the
    // folder.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(other / "history.json")));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The link leads to nothing when the history is read, and the user then
// mends it: the model's list still lacks what the file holds, so every
// change is refused, saying how the link stands at that change, and the
// user's file stays as it is until a new model reads it.
TEST_F(HistoryModelTest, ALinkMendedAfterTheReadStillRefusesChangesAndTellsSo) {
    test_support::TempDir other;
    // Neither the file nor its parent folder exists yet, so the link leads to nothing when the
    // model reads it.
    const fs::path elsewhere = other / "kept" / "history.json";
    fs::create_symlink(elsewhere, other / "history.json");
    auto linked = std::make_shared<HistoryStore>(other.path());
    HistoryModel model(linked, recordings_, executor_);
    std::vector<std::exception_ptr> reported;
    model.onSaveFailure = [&](const std::exception_ptr& failure) { reported.push_back(failure); };
    auto loading = model.load();
    model.add(entry(1), std::nullopt);
    loading.start(executor_);
    ASSERT_TRUE(executor_.runUntil([&] { return loading.isDone(); }));
    ASSERT_EQ(reported.size(), 1u);
    // Turns a failure into text that can be compared: the description of the broken link, or
    // \"mended\" when the refusal carries none. An exception of another type gives nullopt, which
    // matches neither expectation.
    const auto told = [](const std::exception_ptr& failure) -> std::optional<std::string> {
        try {
            std::rethrow_exception(failure);
        } catch (const base::fs::DataFileNotReadError& refused) {
            return refused.brokenLink().value_or("mended");
        } catch (...) {}
        return std::nullopt;
    };
    EXPECT_EQ(told(reported[0]), "it is a link to " + elsewhere.string() + ", which does not exist");

    // Writing through a store on the target folder creates the linked file, so the link now leads
    // to a real history with an entry that the model has not read.
    HistoryStore(other / "kept").write({entry(7, "the user's own")});
    const std::string users = base::fs::readTextFile(elsewhere);
    try {
        // The refusal describes the link as it is now, not as it was at the read. ADD_FAILURE
        // records the failure without throwing, so the handler below is reached by the model's
        // exception alone.
        model.add(entry(2), std::nullopt);
        ADD_FAILURE() << "a change over a list that lacks the file's entries";
    } catch (...) {
        EXPECT_EQ(told(std::current_exception()), "mended");
    }
    model.flush();
    EXPECT_EQ(base::fs::readTextFile(elsewhere), users);
    EXPECT_EQ(HistoryStore(other.path()).read().entries, std::vector<HistoryEntry>{entry(7, "the user's own")});
}

TEST_F(HistoryModelTest, OnlyRegularFilesInsideTheRecordingsFolderAreDeleted) {
    // Every claim names a file called like the recording another entry keeps
    // in the folder; deleting the claiming entry must leave that one alone.
    test_support::TempDir outside;
    const std::string kept = "kept.wav";
    fs::create_directories(outside / "Recordings");
    std::ofstream(outside / kept) << "keep";
    std::ofstream(outside / "Recordings" / kept) << "keep";
    fs::create_directories(files_.directory());
    // A folder link makes a path that begins inside the recordings folder but ends outside it, so
    // comparing path prefixes would not be enough to refuse it.
    fs::create_directory_symlink(outside.path(), files_.directory() / "sub");

    const std::vector<std::pair<const char*, fs::path>> claims = {
        {"a file outside the folder", outside / kept},
        {"a folder named like ours elsewhere", outside / "Recordings" / kept},
        {"through a linked folder inside ours", files_.directory() / "sub" / kept},
        {"climbing out with ..", files_.directory() / ".." / ".." / outside.path().filename() / kept},
    };
    for (std::size_t i = 0; i < claims.size(); ++i) {
        const auto& [name, claim] = claims[i];
        SCOPED_TRACE(name);
        HistoryEntry owner = entry(100);
        // The owner and its file are made anew in each round, since the end of the round removes
        // the owner. Its file has the same name as the claimed one, so a deletion that went by the
        // name alone would hit it.
        owner.recordingPath = recording(kept).string();
        model_.add(owner, std::nullopt);
        HistoryEntry claimant = entry(static_cast<int>(i) + 1);
        claimant.recordingPath = claim.string();
        model_.add(claimant, std::nullopt);

        // Removing the claimant asks for its recording to be deleted, and the flush carries that
        // out before the three files are checked.
        model_.remove(claimant.id);
        model_.flush();
        EXPECT_TRUE(fs::exists(files_.directory() / kept)) << "another entry's recording was deleted";
        EXPECT_TRUE(fs::exists(outside / kept));
        EXPECT_TRUE(fs::exists(outside / "Recordings" / kept));
        model_.remove(owner.id);
    }

    // A link in the folder is never followed to its target.
    std::ofstream(outside / "victim.wav") << "keep";
    fs::create_symlink(outside / "victim.wav", files_.directory() / "link.wav");
    HistoryEntry linked = entry(50);
    linked.recordingPath = (files_.directory() / "link.wav").string();
    model_.add(linked, std::nullopt);
    model_.clearAll();
    model_.discardCleared();
    model_.flush();
    EXPECT_TRUE(fs::exists(outside / "victim.wav"));
    // The link itself stays as well: it is not a regular file, so it is left alone rather than
    // unlinked.
    EXPECT_TRUE(fs::is_symlink(files_.directory() / "link.wav"));
}

TEST_F(HistoryModelTest, RecoveryAdoptsUnreferencedRecordingsNewestOnTopAndSelected) {
    // This entry names its recording, so recovery passes over the file. Adopted entries go above
    // it although its file is the youngest of those in the list.
    model_.add(withRecording(9), std::nullopt);
    fs::path oldest = recording("9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D.wav", 30);
    fs::path middle = recording("notes.wav", 20);
    fs::path newest = recording("1F0E6C4A-2C57-4E3A-9E0B-5C8F3E1A0D11.wav", 10);
    // Younger than the three others, but named below as the recording in progress and therefore
    // left out. The last call does not name it, so it is adopted then.
    fs::path active = recording("2A0E6C4A-2C57-4E3A-9E0B-5C8F3E1A0D11.wav", 0);

    // Three files qualify, and they end up by file time as 10, 20 and 30 seconds old, above entry
    // 9. Their content is no readable audio, yet they are adopted: doubtful files are kept, unlike
    // a readable recording of length zero.
    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt, active.string()), 3u);
    ASSERT_EQ(model_.entries().size(), 4u);
    const HistoryEntry& top = model_.entries()[0];
    EXPECT_EQ(top.id.uuidString(), "1F0E6C4A-2C57-4E3A-9E0B-5C8F3E1A0D11");
    EXPECT_EQ(model_.selectedID(), top.id);
    EXPECT_EQ(top.recordingPath, newest.string());
    EXPECT_EQ(top.modelID, vantoril::core::SpeechModelID("recovered.unknown"));
    EXPECT_EQ(top.mode, vantoril::core::TranscriptionMode::meeting);
    EXPECT_EQ(top.languages, std::vector<vantoril::core::SpeechLanguage>{vantoril::core::SpeechLanguage::automatic});
    // The creation time comes from the file's modification time, converted from the file clock to
    // the system clock and cut to the precision of base::Date.
    EXPECT_EQ(top.createdAt, std::chrono::time_point_cast<base::Date::duration>(
                                 std::chrono::file_clock::to_sys(fs::last_write_time(newest))));
    EXPECT_TRUE(top.text.empty());
    EXPECT_EQ(model_.entries()[1].recordingPath, middle.string());
    EXPECT_EQ(model_.entries()[2].recordingPath, oldest.string());
    EXPECT_NE(model_.entries()[1].id, base::UUID()) << "a name that is no UUID gets a new one";

    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt, active.string()), 0u) << "all referenced now";
    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt), 1u) << "the finished capture";
}

// The recordings of a clear that can still be put back are no interrupted
// captures: adopting them would bring each back twice.
TEST_F(HistoryModelTest, RecoveryLeavesTheRecordingsOfAClearedHistoryToItsOffer) {
    HistoryEntry first = withRecording(1), second = withRecording(2);
    model_.add(first, std::nullopt);
    model_.add(second, std::nullopt);
    model_.clearAll();
    model_.flush();
    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt), 0u);
    EXPECT_TRUE(model_.entries().empty());
    model_.restoreCleared(std::nullopt);
    EXPECT_EQ(ids(), (std::vector<base::UUID>{second.id, first.id}));
}

TEST_F(HistoryModelTest, RecoverySweepsARecordingItsSavedDictationDidNotKeep) {
    // The dictation's entry was saved without its recording (recordings not
    // kept), and the process ended before the recording was deleted.
    HistoryEntry saved = entry(1);
    model_.add(saved, std::nullopt);
    // The file name carries the id of an entry that is in the list without a recording path. That
    // tells recovery the dictation was saved, so the file is deleted rather than adopted and is
    // not counted.
    const fs::path leftover = recording(saved.id.uuidString() + ".wav");
    const fs::path interrupted = recording("1F0E6C4A-2C57-4E3A-9E0B-5C8F3E1A0D11.wav");

    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt), 1u);
    EXPECT_FALSE(fs::exists(leftover));
    ASSERT_EQ(model_.entries().size(), 2u);
    EXPECT_EQ(model_.entries()[0].recordingPath, interrupted.string()) << "an interrupted capture is still adopted";
    EXPECT_EQ(model_.entries()[1].id, saved.id);
    EXPECT_FALSE(model_.entries()[1].recordingPath);
}

TEST_F(HistoryModelTest, RecoveryUnderALimitNeverDeletesWhatItAdopted) {
    HistoryEntry old = withRecording(9);
    model_.add(old, std::nullopt);
    std::vector<fs::path> found = {recording("a.wav", 30), recording("b.wav", 20), recording("c.wav", 10)};
    // Three files are found, but the limit leaves room for one, so the result is 1 and the newest,
    // c.wav, stays. The two others lose their entries and keep their files, whereas the old entry
    // is trimmed in the ordinary way, recording included.
    EXPECT_EQ(model_.recoverUnreferencedRecordings(1), 1u) << "entries really kept";
    model_.flush();
    ASSERT_EQ(model_.entries().size(), 1u);
    EXPECT_EQ(model_.entries()[0].recordingPath, found[2].string());
    EXPECT_FALSE(fs::exists(*old.recordingPath)) << "an older entry's recording goes with its entry";
    for (const auto& path : found) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(HistoryModelTest, RecoveryAdoptsWhatACrashLeftOnDiskButNeverAnEmptyRecording) {
    fs::create_directories(files_.directory());
    const fs::path spoken = files_.directory() / "1F0E6C4A-2C57-4E3A-9E0B-5C8F3E1A0D11.wav";
    const fs::path silent = files_.directory() / "2A0E6C4A-2C57-4E3A-9E0B-5C8F3E1A0D11.wav";
    {
        // The files as a crash leaves them: written to, never finished.
        vantoril::capture::AudioFileWriter speaking(files_.directory() / "speaking.wav");
        vantoril::capture::AudioFileWriter quiet(files_.directory() / "quiet.wav");
        speaking.append(std::vector<float>(1600, 0.25f));
        // Copied while both writers are still open, so the copies lack whatever finishing a file
        // adds. The samples must already have reached the disk through append for the copy to
        // contain them.
        fs::copy_file(files_.directory() / "speaking.wav", spoken);
        fs::copy_file(files_.directory() / "quiet.wav", silent);
    }
    // The finished originals would otherwise be unreferenced recordings too, and the one with
    // sound would raise the count to 2.
    fs::remove(files_.directory() / "speaking.wav");
    fs::remove(files_.directory() / "quiet.wav");

    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt), 1u);
    ASSERT_EQ(model_.entries().size(), 1u);
    EXPECT_EQ(model_.entries()[0].recordingPath, spoken.string());
    EXPECT_EQ(platform::AudioFileReader(spoken).length(), 1600);
    // Its length comes from the file: 1600 samples at 16 kHz.
    EXPECT_DOUBLE_EQ(model_.entries()[0].audioDuration, 0.1);
    EXPECT_FALSE(fs::exists(silent)) << "a recording without audio is nothing to recover";
}

}  // namespace
