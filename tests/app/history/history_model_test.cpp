#include "app/history/history_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture/recording/audio_file_writer.h"
#include "history_fixtures.h"
#include "platform/audio/audio_file_reader.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using history_test::entry;
namespace fs = std::filesystem;

// A history and its recordings folder in a private folder, with the real
// recording-file store.
class HistoryModelTest : public ::testing::Test {
protected:
    // A recording file of the folder, modified `age` seconds before a fixed moment.
    fs::path recording(const std::string& name, int age = 0) {
        fs::create_directories(files_.directory());
        fs::path path = files_.directory() / name;
        std::ofstream(path) << "RIFF";
        fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'000'000 - age)));
        return path;
    }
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
    // Makes the next save fail: a folder stands where the file goes.
    void breakSaving() {
        fs::rename(dir_ / "history.json", dir_ / "saved.json");
        fs::create_directory(dir_ / "history.json");
        std::ofstream(dir_ / "history.json" / "x") << "x";
    }

    test_support::TempDir dir_;
    HistoryStore store_{dir_.path()};
    vantoril::capture::RecordingFileStore files_{dir_.path()};
    RecordingFolder recordings_{files_};
    vantoril::core::MeetingQualityCheckpointStore checkpoints_{dir_ / "MeetingQuality"};
    HistoryModel model_{store_, recordings_, &checkpoints_};
};

TEST_F(HistoryModelTest, EntriesLeavingTheHistoryTakeTheirReviewCheckpoints) {
    // A checkpoint for each of four entries; the limit of three trims the oldest.
    std::vector<HistoryEntry> added;
    for (int number = 1; number <= 4; ++number) {
        added.push_back(entry(number));
        checkpoints_.save({}, added.back().id);
        model_.add(added.back(), 3);
    }
    const auto exists = [&](const HistoryEntry& e) { return fs::exists(checkpoints_.path(e.id)); };
    EXPECT_FALSE(exists(added[0]));
    EXPECT_TRUE(exists(added[1]));

    model_.remove(added[1].id);
    EXPECT_FALSE(exists(added[1]));
    EXPECT_TRUE(exists(added[2]));

    model_.setMaximumEntryCount(1);
    EXPECT_FALSE(exists(added[2]));
    EXPECT_TRUE(exists(added[3]));

    model_.removeAll();
    EXPECT_FALSE(exists(added[3]));
}

TEST_F(HistoryModelTest, TrimmingDeletesRecordingsAndMovesTheSelection) {
    HistoryEntry older = withRecording(1);
    model_.add(older, 2);
    model_.add(withRecording(2), 2);
    model_.setSelectedID(older.id);
    int selectionChanges = 0, listChanges = 0;
    model_.setSelectionObserver([&] { ++selectionChanges; });
    model_.setEntriesObserver([&] { ++listChanges; });
    model_.add(withRecording(3), 2);
    EXPECT_EQ(ids(), (std::vector<base::UUID>{entry(3).id, entry(2).id}));
    EXPECT_FALSE(fs::exists(*older.recordingPath));
    EXPECT_EQ(model_.selectedID(), entry(3).id);
    EXPECT_EQ(selectionChanges, 1);
    EXPECT_EQ(listChanges, 1);

    EXPECT_EQ(model_.setMaximumEntryCount(5), 0u);
    EXPECT_EQ(listChanges, 1) << "an equal list notifies nobody";
    EXPECT_EQ(model_.selectedID(), entry(3).id);
    model_.setSelectedID(entry(3).id);
    EXPECT_EQ(selectionChanges, 1);
}

TEST_F(HistoryModelTest, RemovingMovesTheSelectionOnlyWhenTheSelectedEntryGoes) {
    for (int n = 1; n <= 3; ++n) model_.add(withRecording(n), std::nullopt);
    model_.setSelectedID(entry(2).id);
    fs::path second = *model_.entries()[1].recordingPath;
    model_.remove(entry(1).id);
    EXPECT_EQ(model_.selectedID(), entry(2).id);
    // The History page passes the id of the entry it shows, which lives in
    // the list the removal replaces.
    model_.remove(model_.entries()[1].id);
    EXPECT_EQ(ids(), std::vector<base::UUID>{entry(3).id});
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(model_.selectedID(), entry(3).id);
    model_.remove(entry(3).id);
    EXPECT_TRUE(model_.entries().empty());
    EXPECT_FALSE(model_.selectedID());
    EXPECT_TRUE(fs::is_empty(files_.directory()));
}

TEST_F(HistoryModelTest, AFailedSaveKeepsEveryRecording) {
    for (int n = 1; n <= 2; ++n) model_.add(withRecording(n), std::nullopt);
    std::vector<std::string> paths;
    for (const auto& e : model_.entries()) paths.push_back(*e.recordingPath);
    breakSaving();
    EXPECT_ANY_THROW(model_.remove(entry(1).id));
    EXPECT_ANY_THROW(model_.removeAll());
    EXPECT_ANY_THROW(model_.add(withRecording(3), 1));
    EXPECT_ANY_THROW(model_.setMaximumEntryCount(1));
    for (const auto& path : paths) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(model_.entries().size(), 2u);

    fs::remove_all(dir_ / "history.json");
    fs::rename(dir_ / "saved.json", dir_ / "history.json");
    model_.removeAll();
    EXPECT_TRUE(model_.entries().empty());
    for (const auto& path : paths) EXPECT_FALSE(fs::exists(path)) << path;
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
        owner.recordingPath = recording(kept).string();
        model_.add(owner, std::nullopt);
        HistoryEntry claimant = entry(static_cast<int>(i) + 1);
        claimant.recordingPath = claim.string();
        model_.add(claimant, std::nullopt);

        model_.remove(claimant.id);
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
    model_.removeAll();
    EXPECT_TRUE(fs::exists(outside / "victim.wav"));
    EXPECT_TRUE(fs::is_symlink(files_.directory() / "link.wav"));
}

TEST_F(HistoryModelTest, RecoveryAdoptsUnreferencedRecordingsNewestOnTopAndSelected) {
    model_.add(withRecording(9), std::nullopt);
    fs::path oldest = recording("9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D.wav", 30);
    fs::path middle = recording("notes.wav", 20);
    fs::path newest = recording("1F0E6C4A-2C57-4E3A-9E0B-5C8F3E1A0D11.wav", 10);
    fs::path active = recording("2A0E6C4A-2C57-4E3A-9E0B-5C8F3E1A0D11.wav", 0);

    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt, active.string()), 3u);
    ASSERT_EQ(model_.entries().size(), 4u);
    const HistoryEntry& top = model_.entries()[0];
    EXPECT_EQ(top.id.uuidString(), "1F0E6C4A-2C57-4E3A-9E0B-5C8F3E1A0D11");
    EXPECT_EQ(model_.selectedID(), top.id);
    EXPECT_EQ(top.recordingPath, newest.string());
    EXPECT_EQ(top.modelID, vantoril::core::SpeechModelID("recovered.unknown"));
    EXPECT_EQ(top.mode, vantoril::core::TranscriptionMode::meeting);
    EXPECT_EQ(top.languages, std::vector<vantoril::core::SpeechLanguage>{vantoril::core::SpeechLanguage::automatic});
    EXPECT_EQ(top.createdAt, std::chrono::time_point_cast<base::Date::duration>(
                                 std::chrono::file_clock::to_sys(fs::last_write_time(newest))));
    EXPECT_TRUE(top.text.empty());
    EXPECT_EQ(model_.entries()[1].recordingPath, middle.string());
    EXPECT_EQ(model_.entries()[2].recordingPath, oldest.string());
    EXPECT_NE(model_.entries()[1].id, base::UUID()) << "a name that is no UUID gets a new one";

    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt, active.string()), 0u) << "all referenced now";
    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt), 1u) << "the finished capture";
}

TEST_F(HistoryModelTest, RecoverySweepsARecordingItsSavedDictationDidNotKeep) {
    // The dictation's entry was saved without its recording (recordings not
    // kept), and the process ended before the recording was deleted.
    HistoryEntry saved = entry(1);
    model_.add(saved, std::nullopt);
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
    EXPECT_EQ(model_.recoverUnreferencedRecordings(1), 1u) << "entries really kept";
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
        fs::copy_file(files_.directory() / "speaking.wav", spoken);
        fs::copy_file(files_.directory() / "quiet.wav", silent);
    }
    fs::remove(files_.directory() / "speaking.wav");
    fs::remove(files_.directory() / "quiet.wav");

    EXPECT_EQ(model_.recoverUnreferencedRecordings(std::nullopt), 1u);
    ASSERT_EQ(model_.entries().size(), 1u);
    EXPECT_EQ(model_.entries()[0].recordingPath, spoken.string());
    EXPECT_EQ(platform::AudioFileReader(spoken).length(), 1600);
    EXPECT_FALSE(fs::exists(silent)) << "a recording without audio is nothing to recover";
}

}  // namespace
