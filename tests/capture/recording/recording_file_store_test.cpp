/*
 * Checks how RecordingFileStore names, removes and lists recordings in the "Recordings" folder
 * under its root. Each test builds a store on a temporary root and sets up files, folders and
 * links by hand, then looks at what is on disk after the call. The folder need not exist when the
 * store is made: listing copes without it, and asking for a new recording address creates it.
 * Removal and moving aside are also checked for what they must leave alone.
 */
#include "capture/recording/recording_file_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/common/temp_dir.h"

namespace {

using test_support::TempDir;

using namespace vantoril::capture;
namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, before the time is set; a later close
// could write the byte and move the modification time again.
void touch(const fs::path& p, fs::file_time_type when = fs::file_time_type::clock::now()) {
    std::ofstream(p) << "x";
    fs::last_write_time(p, when);
}

TEST(RecordingFileStore, HandsOutUpperCaseUuidAddressesInTheRecordingsFolder) {
    TempDir dir;
    RecordingFileStore store(dir.path());
    EXPECT_EQ(store.directory(), dir.path() / "Recordings");
    EXPECT_FALSE(fs::exists(store.directory()));
    // The id is given in lower case to show that the file name is built in upper case.
    const auto id = *base::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const auto url = store.makeRecordingURL(id);
    EXPECT_EQ(url, dir.path() / "Recordings" / "E621E1F8-C36C-495A-93FC-0C247A3E6E5F.wav");
    EXPECT_TRUE(fs::is_directory(store.directory()));
    // Only the folder is made; the file itself is left to whoever writes the recording.
    EXPECT_FALSE(fs::exists(url));
}

// What stands in the folder's place and leads to no folder (a file, a link
// to nothing) is kept aside whole, and nothing else is moved: a folder, or a
// link to one, is the folder.
TEST(RecordingFileStore, WhatBlocksTheFolderIsKeptAsideAndAFolderIsLeftAlone) {
    TempDir dir;
    RecordingFileStore store(dir.path());
    EXPECT_EQ(store.keepAsideWhatBlocksTheFolder(), std::nullopt) << "nothing there";
    std::ofstream(store.directory()) << "not a folder";
    EXPECT_TRUE(store.unreferencedRecordings({}).empty()) << "no library text for a file in the place";
    // A folder cannot be created over a file, so no address is handed out until the file has been
    // moved aside.
    EXPECT_THROW(store.makeRecordingURL(base::UUID::random()), std::exception);

    const auto aside = store.keepAsideWhatBlocksTheFolder();
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->parent_path(), dir.path());
    EXPECT_TRUE(aside->filename().string().starts_with("Recordings.not-a-folder-")) << *aside;
    std::ifstream kept(*aside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a folder");
    EXPECT_NO_THROW(store.makeRecordingURL(base::UUID::random()));
    EXPECT_EQ(store.keepAsideWhatBlocksTheFolder(), std::nullopt) << "a folder stays";

    fs::remove(store.directory());
    fs::create_symlink(dir / "gone", store.directory());
    ASSERT_TRUE(store.keepAsideWhatBlocksTheFolder());
    // symlink_status() looks at the link itself. A plain exists() follows the link and would say
    // false for a dangling one even if it had not been moved.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.directory())));
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", store.directory());
    EXPECT_EQ(store.keepAsideWhatBlocksTheFolder(), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(store.directory()));
}

TEST(RecordingFileStore, DefaultRootIsTheDataHome) {
    TempDir dir;
    // The variable belongs to the whole process, so it is unset at the end to keep it from later
    // tests.
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(RecordingFileStore(std::nullopt).directory(), dir.path() / "Vantoril" / "Recordings");
    unsetenv("XDG_DATA_HOME");
}

TEST(RecordingFileStore, RemovesARecordingWithItsLaneArchiveAndNothingOutsideTheFolder) {
    TempDir dir;
    RecordingFileStore store(dir.path());
    fs::create_directories(store.directory());
    const auto a = store.directory() / "A.wav";
    touch(a);
    touch(store.directory() / "A.lanes.caf");
    touch(store.directory() / "B.wav");
    touch(dir.path() / "outside.wav");

    store.removeManagedRecording(a.string());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(store.directory() / "A.lanes.caf"));
    // "sub" does not exist, so the system could not open this path as written; it has to be
    // normalised to B.wav first. B.wav also has no lane archive, which is no error.
    store.removeManagedRecording((store.directory() / "sub" / ".." / "B.wav").string());  // only the recording
    EXPECT_FALSE(fs::exists(store.directory() / "B.wav"));
    store.removeManagedRecording((store.directory() / "missing.wav").string());

    // Three paths that must be refused: a file outside, the folder itself, and a path that starts
    // with the folder but leaves it through "..".
    for (const auto& path : {dir.path() / "outside.wav", store.directory(), store.directory() / ".." / "outside.wav"})
        store.removeManagedRecording(path.string());
    EXPECT_TRUE(fs::exists(dir.path() / "outside.wav"));
    EXPECT_TRUE(fs::exists(store.directory()));
}

TEST(RecordingFileStore, ListsOnlyUnreferencedRegularWavFilesOldestFirst) {
    TempDir dir;
    RecordingFileStore store(dir.path());
    EXPECT_TRUE(store.unreferencedRecordings({}).empty());  // no folder yet
    const auto& d = store.directory();
    fs::create_directories(d);
    const auto now = fs::file_time_type::clock::now();
    const std::string idText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    touch(d / (idText + ".wav"), now - std::chrono::hours(2));
    touch(d / "referenced.wav", now - std::chrono::hours(3));
    touch(d / "B.WAV", now - std::chrono::hours(1));
    // Both get the same time and are created in reverse name order, so the expected same1, same2
    // shows that ties are broken by name.
    touch(d / "same2.wav", now);
    touch(d / "same1.wav", now);
    touch(d / "notes.txt");
    touch(d / ".hidden.wav");
    touch(d / (idText + ".lanes.caf"));
    fs::create_directories(d / "folder.wav");
    fs::create_symlink(d / "gone.wav", d / "dangling.wav");
    // This link leads to a regular file and is still left out, since the link itself is not one.
    fs::create_symlink(d / "same1.wav", d / "link.wav");

    // The reference is spelled with "x/.." and must still match referenced.wav. Without the match
    // that file, three hours old, would head the list.
    const auto list = store.unreferencedRecordings({(d / "x" / ".." / "referenced.wav").string(), "/elsewhere/a.wav"});
    std::vector<std::string> names;
    for (const auto& f : list) names.push_back(f.url.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{idText + ".wav", "B.WAV", "same1.wav", "same2.wav"}));
    EXPECT_EQ(list[0].id, base::UUID::fromString(idText));
    // B.WAV is listed because the extension matches in any case, but its name is no UUID, so it
    // has no id.
    EXPECT_FALSE(list[1].id.has_value());
    EXPECT_EQ(list[0].url, d / (idText + ".wav"));
    EXPECT_LT(list[0].modifiedAt, list[1].modifiedAt);
}

}  // namespace
