/*
 * Tests the history from the bare list up to its file. HistoryList is checked first for order,
 * limits and what each change reports as removed; the store tests then write lists and read them
 * back, often through a second store so that nothing held in memory can help. They cover the exact
 * text and permissions of the file, and what happens when something else stands in its place:
 * damaged content and folders are moved aside, links to no file are refused, and a failed write
 * leaves the old file alone.
 */
#include "app/history/history_store.h"

#include "base/fs/data_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "app/history/history_list.h"
#include "base/fs/files.h"
#include "history_fixtures.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using history_test::entry;
namespace fs = std::filesystem;

std::vector<base::UUID> ids(const std::vector<HistoryEntry>& entries) {
    std::vector<base::UUID> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

// Takes fixture numbers, so an expected order can be written as ids({7, 1}) and compared with the
// ids of a list.
std::vector<base::UUID> ids(std::initializer_list<int> numbers) {
    std::vector<base::UUID> out;
    for (int n : numbers) out.push_back(entry(n).id);
    return out;
}

std::string readText(const fs::path& path) { return base::fs::readTextFile(path); }

TEST(HistoryListTest, AddKeepsInsertionOrderAndTrimsToTheLimit) {
    struct Case {
        std::optional<int> limit;
        std::vector<int> kept;
        std::vector<int> trimmed;
    };
    // The entry just added survives every limit: 0 and -5 keep it as a limit of 1 does. No limit
    // keeps all three.
    const Case cases[] = {
        {1, {3}, {2, 1}}, {0, {3}, {2, 1}}, {-5, {3}, {2, 1}}, {2, {3, 2}, {1}}, {std::nullopt, {3, 2, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit.value_or(999));
        HistoryList list;
        list.add(entry(1), std::nullopt);
        list.add(entry(2), std::nullopt);
        HistoryEntry newest = entry(3);
        newest.createdAt = entry(0).createdAt;  // older than the rest, still on top
        HistoryList::Removed trimmed = list.add(newest, c.limit);
        std::vector<base::UUID> kept, dropped;
        for (int n : c.kept) kept.push_back(entry(n).id);
        for (int n : c.trimmed) dropped.push_back(entry(n).id);
        EXPECT_EQ(ids(list.entries), kept);
        // An add changes the list even when nothing is trimmed, so the result holds a value,
        // possibly an empty vector. An empty optional is what the list returns when a change did
        // not happen.
        ASSERT_TRUE(trimmed);
        EXPECT_EQ(ids(*trimmed), dropped);
    }
}

TEST(HistoryListTest, ReplaceRemoveAndTrimByIdIncludingDuplicates) {
    HistoryList list;
    list.add(entry(1), std::nullopt);
    list.add(entry(2), std::nullopt);
    list.add(entry(1, "duplicate"), std::nullopt);  // [1 dup, 2, 1]
    list.replace(entry(1, "changed"), std::nullopt);
    ASSERT_EQ(list.entries.size(), 3u);
    EXPECT_EQ(list.entries[0].text, "changed");
    EXPECT_EQ(list.entries[2].text, "hello world") << "only the first is replaced";
    // No entry has id 7, so it goes on top of 1, 2, 1; the limit of two then keeps 7 and the
    // changed 1 and reports the other two in list order.
    HistoryList::Removed trimmed = list.replace(entry(7), 2);
    EXPECT_EQ(ids(list.entries), ids({7, 1})) << "unknown id goes on top";
    EXPECT_EQ(ids(trimmed.value()), ids({2, 1}));
    list.add(entry(1), std::nullopt);
    // The id of an entry of the list itself, as the History page passes it.
    HistoryList::Removed removed = list.remove(list.entries[0].id);
    EXPECT_EQ(ids(list.entries), ids({7})) << "every match goes";
    EXPECT_EQ(removed.value().size(), 2u);

    EXPECT_FALSE(list.remove(entry(5).id)) << "an unknown id changes nothing";
    EXPECT_FALSE(list.trim(1)) << "nothing over the limit changes nothing";
    EXPECT_EQ(ids(list.removeAll().value()), ids({7}));
    EXPECT_FALSE(list.removeAll());
}

TEST(HistoryListTest, PendingMeetingReviewReplacesOnlyAReviewUnderWayWithTheExpectedText) {
    using State = MeetingQualityReviewState;
    struct Case {
        const char* name;
        std::optional<State> state;
        std::optional<std::string> stored;
        std::optional<std::string> expected;
        bool replaced;
    };
    // Two conditions have to hold together: the stored state is pending or running, and the stored
    // original text equals the expected one. Two absent texts count as equal; absent against
    // present does not. The settled states use absent texts on both sides, so the state alone
    // decides there.
    const Case cases[] = {
        {"pending", State::pending, std::nullopt, std::nullopt, true},
        {"running with equal text", State::running, "first", "first", true},
        {"running with other text", State::running, "first", "other", false},
        {"stored absent, expected present", State::pending, std::nullopt, "first", false},
        {"stored present, expected absent", State::pending, "first", std::nullopt, false},
        {"kept primary", State::keptPrimary, std::nullopt, std::nullopt, false},
        {"improved", State::improved, std::nullopt, std::nullopt, false},
        {"failed open", State::failedOpen, std::nullopt, std::nullopt, false},
        {"cancelled", State::cancelled, std::nullopt, std::nullopt, false},
        {"not requested", State::notRequested, std::nullopt, std::nullopt, false},
        {"no report", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryList list;
        HistoryEntry stored = entry(1);
        if (c.state) stored.meetingQualityReport = MeetingQualityReport{*c.state};
        stored.originalRawText = c.stored;
        list.add(entry(2), std::nullopt);
        // Added last, so the stored entry is on top and front() finds its replacement, while entry
        // 2 shows that a neighbour is left as it was.
        list.add(stored, std::nullopt);
        const std::vector<HistoryEntry> before = list.entries;
        HistoryEntry reviewed = entry(1, "reviewed");
        EXPECT_EQ(list.replacePendingMeetingReview(reviewed, c.expected, std::nullopt).has_value(), c.replaced);
        if (c.replaced) {
            EXPECT_EQ(list.entries.front(), reviewed);
            EXPECT_EQ(list.entries.size(), 2u);
        } else {
            EXPECT_EQ(list.entries, before) << "nothing may change";
        }
    }
    HistoryList empty;
    EXPECT_FALSE(empty.replacePendingMeetingReview(entry(3), std::nullopt, std::nullopt)) << "no such entry";
}

// The store's folder does not exist when a test begins, so a first write has to create it. file_
// spells out the expected path independently of what the store reports.
class HistoryStoreTest : public ::testing::Test {
protected:
    test_support::TempDir dir_;
    fs::path file_ = dir_ / "Vantoril" / "history.json";
    HistoryStore store_{dir_ / "Vantoril"};
};

TEST_F(HistoryStoreTest, FileIsCompactSortedUtcWholeSecondsAndPrivate) {
    EXPECT_TRUE(store_.read().entries.empty()) << "no file reads as an empty history";
    HistoryEntry fractional = entry(1, "a/b");
    // The file keeps whole seconds: 22:13:21.7 is written as 22:13:21 and reads back as the
    // creation time of the plain entry 1.
    fractional.createdAt += std::chrono::milliseconds(700);
    store_.write({fractional});
    std::string text = readText(file_);
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"("createdAt":"2023-11-14T22:13:21Z","detectedLanguages":[])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("text":"a\/b")"), std::string::npos) << text;
    EXPECT_EQ(HistoryStore(dir_ / "Vantoril").read().entries.front().createdAt, entry(1).createdAt);

    // The mask keeps the permission bits and drops the file type. The owner may read and write the
    // file and enter the folder; group and others get nothing.
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(HistoryStoreTest, EveryWriteIsExactlyTheEncodedList) {
    // Writes reuse the text of entries they wrote before; the file must still
    // be the encoding of the whole list after every kind of change.
    const base::json::EncodeOptions options{.sortedKeys = true,
                                            .dateEncoding = base::json::DateEncodingStrategy::iso8601};
    HistoryList list;
    // One store does all the writes, so whatever text it reuses carries over from step to step. A
    // fresh encoding of the whole list is the measure, and a fresh store confirms that the file
    // decodes to the same entries.
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        store_.write(list.entries);
        EXPECT_EQ(readText(file_), base::json::encode(list.entries, options));
        EXPECT_EQ(HistoryStore(dir_ / "Vantoril").read().entries, list.entries);
    };
    for (int n = 1; n <= 3; ++n) list.add(entry(n), std::nullopt);
    check("add");
    list.replace(entry(2, "changed"), std::nullopt);
    check("replace");
    // The list becomes 2, 3, 2, 1 with different texts under the same id, so reusing text by id
    // alone would write one of them twice.
    list.add(entry(2, "same id, other text"), std::nullopt);
    check("duplicate id");
    list.remove(entry(1).id);
    check("remove");
    // Replaces the first entry with id 2 in 2, 3, 2 and trims to two, which leaves the changed 2
    // and 3. The old text of that id must not come back.
    list.replace(entry(2, "changed again"), 2);
    check("replace and trim");
    list.removeAll();
    check("remove all");
}

TEST_F(HistoryStoreTest, ExistingFolderIsMadePrivate) {
    fs::create_directories(file_.parent_path());
    fs::permissions(file_.parent_path(), fs::perms::all);
    store_.write({entry(1)});
    struct stat info {};
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(HistoryStoreTest, ADamagedFileIsKeptAsideWholeAndTheHistoryStartsAnew) {
    // Valid JSON that does not decode (an entry lacks "languages"), and text
    // that is not JSON at all.
    const std::vector<std::string> damaged = {
        R"([{"audioDuration":2,"createdAt":"2023-11-14T22:13:21Z","id":"00000000-0000-4000-8000-000000000001",)"
        R"("mode":"dictation","modelID":"m","processingTime":0.5,"rawText":"kept","text":"kept"}])",
        "[{\"id\": ",
        "",
    };
    // A folder in the file's place holds no history and would fail every
    // save: it goes aside the same way, with what it holds.
    const std::string folder = "a folder";
    std::vector<std::string> cases = damaged;
    cases.push_back(folder);
    // Each case starts from a new folder, so a file set aside in one round cannot be mistaken for
    // that of the next. A file without content counts as damaged too, unlike a missing file, which
    // is an empty history.
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 12));
        fs::remove_all(file_.parent_path());
        fs::create_directories(file_.parent_path());
        if (text == folder) {
            fs::create_directory(file_);
            std::ofstream(file_ / "kept") << "x";
        } else {
            std::ofstream(file_) << text;
        }
        HistoryFileContents contents = store_.read();
        EXPECT_TRUE(contents.entries.empty());
        ASSERT_TRUE(contents.setAsideFile);
        EXPECT_EQ(contents.setAsideFile->parent_path(), file_.parent_path());
        // rfind with position 0 can match at the start alone, so the result 0 means that the name
        // begins with this prefix.
        EXPECT_EQ(contents.setAsideFile->filename().string().rfind("history.unreadable-", 0), 0u);
        EXPECT_EQ(text == folder ? readText(*contents.setAsideFile / "kept") : readText(*contents.setAsideFile),
                  text == folder ? "x" : text);
        // The damaged file was moved, not copied, so the place is free for the write below while
        // the old content stays in the file set aside.
        EXPECT_FALSE(fs::exists(file_));
        // Later writes reach the file again.
        store_.write({entry(3)});
        EXPECT_EQ(store_.read().entries, std::vector<HistoryEntry>{entry(3)});
    }
}

// What takes the file's place after it was read: a folder would fail every
// save, so the next write keeps it aside whole and lands; a link the user
// made to a file is written through and stays.
TEST_F(HistoryStoreTest, AFolderThatTakesTheFilesPlaceIsKeptAsideByTheNextWrite) {
    store_.write({entry(1)});
    fs::remove(file_);
    fs::create_directory(file_);
    std::ofstream(file_ / "kept") << "x";
    store_.write({entry(2), entry(1)});
    EXPECT_EQ(ids(store_.read().entries), ids({2, 1}));
    // Hands over the path where the last obstacle went and forgets it, so a caller can tell the
    // user once. Later calls return nothing until something is set aside again.
    const std::optional<fs::path> aside = store_.takeSetAside();
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->parent_path(), file_.parent_path());
    EXPECT_EQ(aside->filename().string().rfind("history.unreadable-", 0), 0u);
    EXPECT_EQ(readText(*aside / "kept"), "x");
    EXPECT_FALSE(store_.takeSetAside()) << "told once";
    store_.write({entry(3)});
    EXPECT_FALSE(store_.takeSetAside()) << "a file in its place is simply replaced";

    const fs::path elsewhere = dir_ / "elsewhere.json";
    std::ofstream(elsewhere) << "theirs";
    fs::remove(file_);
    fs::create_symlink(elsewhere, file_);
    // The link leads to an ordinary file, so the write replaces the content behind it and leaves
    // the link in place; nothing is set aside.
    store_.write({entry(4)});
    EXPECT_FALSE(store_.takeSetAside());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));
    EXPECT_EQ(ids(store_.read().entries), ids({4}));
    EXPECT_NE(readText(elsewhere), "theirs");
}

// A link that leads to no file (a folder, nothing) is never read, moved nor
// written through.
TEST_F(HistoryStoreTest, ALinkThatLeadsToNoFileIsNotReadNorWrittenThrough) {
    fs::create_directories(file_.parent_path());
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_symlink(elsewhere, file_);
    EXPECT_THROW(store_.read(), base::fs::DataFileLinkError);
    EXPECT_THROW(store_.write({entry(1)}), base::fs::DataFileLinkError);
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    // The same link now leads to a folder instead of nothing. Both states are refused for reading
    // and writing, and the checks below show that the link stays and nothing was put into the
    // folder.
    fs::create_directory(elsewhere);
    EXPECT_THROW(store_.read(), base::fs::DataFileLinkError);
    EXPECT_THROW(store_.write({entry(1)}), base::fs::DataFileLinkError);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(HistoryStoreTest, AFailedWriteLeavesTheFileAsItWas) {
    store_.write({entry(2), entry(1)});
    const std::string saved = readText(file_);
    // A file where the history's folder goes: no file can be made in it,
    // also for root.
    const fs::path folder = file_.parent_path();
    fs::rename(folder, dir_ / "saved");
    std::ofstream(folder) << "not a folder";
    EXPECT_THROW(store_.write({entry(3)}), base::fs::FileError);
    EXPECT_EQ(readText(folder), "not a folder");
    // The file that blocks the folder is left where it is and not reported as set aside; moving
    // things away applies to the history file's own place.
    EXPECT_FALSE(store_.takeSetAside());
    fs::remove(folder);
    fs::rename(dir_ / "saved", folder);
    EXPECT_EQ(readText(file_), saved);
    // The next write starts from the list it is given, not the failed one.
    store_.write({entry(4), entry(2), entry(1)});
    EXPECT_EQ(ids(store_.read().entries), ids({4, 2, 1}));
}

}  // namespace
