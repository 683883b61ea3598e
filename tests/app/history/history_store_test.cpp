#include "app/history/history_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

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

std::string readText(const fs::path& path) { return base::fs::readTextFile(path); }

class HistoryStoreTest : public ::testing::Test {
protected:
    test_support::TempDir dir_;
    fs::path file_ = dir_ / "Vantoril" / "history.json";
    HistoryStore store_{dir_ / "Vantoril"};
};

TEST_F(HistoryStoreTest, AddKeepsInsertionOrderAndTrimsToTheLimit) {
    struct Case {
        std::optional<int> limit;
        std::vector<int> kept;
        std::vector<int> trimmed;
    };
    const Case cases[] = {
        {1, {3}, {2, 1}}, {0, {3}, {2, 1}}, {-5, {3}, {2, 1}}, {2, {3, 2}, {1}}, {std::nullopt, {3, 2, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit.value_or(999));
        test_support::TempDir dir;
        HistoryStore store(dir.path());
        store.add(entry(1), std::nullopt);
        store.add(entry(2), std::nullopt);
        HistoryEntry newest = entry(3);
        newest.createdAt = entry(0).createdAt;  // older than the rest, still on top
        HistoryStoreUpdate update = store.add(newest, c.limit);
        std::vector<base::UUID> kept, trimmed;
        for (int n : c.kept) kept.push_back(entry(n).id);
        for (int n : c.trimmed) trimmed.push_back(entry(n).id);
        EXPECT_EQ(ids(update.entries), kept);
        EXPECT_EQ(ids(update.trimmedEntries), trimmed);
        EXPECT_EQ(ids(HistoryStore(dir.path()).setMaximumEntryCount(std::nullopt).entries), kept) << "the file";
    }
}

TEST_F(HistoryStoreTest, FileIsCompactSortedUtcWholeSecondsAndPrivate) {
    HistoryEntry fractional = entry(1, "a/b");
    fractional.createdAt += std::chrono::milliseconds(700);
    auto update = store_.add(fractional, std::nullopt);
    EXPECT_EQ(update.entries.front().createdAt, fractional.createdAt) << "memory keeps the full value";
    std::string text = readText(file_);
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"("createdAt":"2023-11-14T22:13:21Z","detectedLanguages":[])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("text":"a\/b")"), std::string::npos) << text;
    EXPECT_EQ(HistoryStore(dir_ / "Vantoril").remove(entry(9).id).front().createdAt, entry(1).createdAt);

    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(HistoryStoreTest, EveryChangeWritesExactlyTheEncodedList) {
    // Saves reuse the text of entries they wrote before; the file must still
    // be the encoding of the whole list after every kind of change.
    const base::json::EncodeOptions options{.sortedKeys = true,
                                            .dateEncoding = base::json::DateEncodingStrategy::iso8601};
    std::vector<HistoryEntry> list;
    auto check = [&](const char* step, std::vector<HistoryEntry> entries) {
        SCOPED_TRACE(step);
        EXPECT_EQ(readText(file_), base::json::encode(entries, options));
    };
    for (int n = 1; n <= 3; ++n) list = store_.add(entry(n), std::nullopt).entries;
    check("add", list);
    list = store_.replace(entry(2, "changed"), std::nullopt).entries;
    check("replace", list);
    list = store_.add(entry(2, "same id, other text"), std::nullopt).entries;
    check("duplicate id", list);
    list = store_.remove(entry(1).id);
    check("remove", list);
    list = store_.replace(entry(2, "changed again"), 2).entries;
    check("replace and trim", list);
    list = HistoryStore(dir_ / "Vantoril").add(entry(4), std::nullopt).entries;
    check("a new store over the file", list);
}

TEST_F(HistoryStoreTest, ExistingFolderIsMadePrivate) {
    fs::create_directories(file_.parent_path());
    fs::permissions(file_.parent_path(), fs::perms::all);
    store_.add(entry(1), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(HistoryStoreTest, WhatIsWrittenWhenNothingChanges) {
    store_.setMaximumEntryCount(1);
    EXPECT_FALSE(fs::exists(file_)) << "nothing to trim creates no file";
    store_.remove(entry(5).id);
    EXPECT_EQ(readText(file_), "[]") << "remove always saves";
}

TEST_F(HistoryStoreTest, ReplaceAndRemoveByIdIncludingDuplicates) {
    store_.add(entry(1), std::nullopt);
    store_.add(entry(2), std::nullopt);
    store_.add(entry(1, "duplicate"), std::nullopt);  // [1 dup, 2, 1]
    auto update = store_.replace(entry(1, "changed"), std::nullopt);
    ASSERT_EQ(update.entries.size(), 3u);
    EXPECT_EQ(update.entries[0].text, "changed");
    EXPECT_EQ(update.entries[2].text, "hello world") << "only the first is replaced";
    update = store_.replace(entry(7), 2);
    EXPECT_EQ(ids(update.entries), (std::vector<base::UUID>{entry(7).id, entry(1).id})) << "unknown id goes on top";
    EXPECT_EQ(ids(update.trimmedEntries), (std::vector<base::UUID>{entry(2).id, entry(1).id}));
    store_.add(entry(1), std::nullopt);
    EXPECT_EQ(ids(store_.remove(entry(1).id)), std::vector<base::UUID>{entry(7).id}) << "every match goes";
}

TEST_F(HistoryStoreTest, PendingMeetingReviewReplacesOnlyAReviewUnderWayWithTheExpectedText) {
    using State = MeetingQualityReviewState;
    struct Case {
        const char* name;
        std::optional<State> state;
        std::optional<std::string> stored;
        std::optional<std::string> expected;
        bool replaced;
    };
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
        test_support::TempDir dir;
        HistoryStore store(dir.path());
        HistoryEntry stored = entry(1);
        if (c.state) stored.meetingQualityReport = MeetingQualityReport{*c.state};
        stored.originalRawText = c.stored;
        store.add(entry(2), std::nullopt);
        store.add(stored, std::nullopt);
        std::string before = readText(dir / "history.json");
        HistoryEntry reviewed = entry(1, "reviewed");
        auto update = store.replacePendingMeetingReview(reviewed, c.expected, std::nullopt);
        EXPECT_EQ(update.has_value(), c.replaced);
        if (update) {
            EXPECT_EQ(update->entries.front(), reviewed);
            EXPECT_EQ(update->entries.size(), 2u);
        } else {
            EXPECT_EQ(readText(dir / "history.json"), before) << "nothing may be written";
        }
    }
    EXPECT_FALSE(store_.replacePendingMeetingReview(entry(3), std::nullopt, std::nullopt)) << "no such entry";
}

TEST_F(HistoryStoreTest, ADamagedFileIsKeptAsideWholeAndTheHistoryStartsAnew) {
    // Valid JSON that does not decode (an entry lacks "languages"), and text
    // that is not JSON at all.
    const std::vector<std::string> damaged = {
        R"([{"audioDuration":2,"createdAt":"2023-11-14T22:13:21Z","id":"00000000-0000-4000-8000-000000000001",)"
        R"("mode":"dictation","modelID":"m","processingTime":0.5,"rawText":"kept","text":"kept"}])",
        "[{\"id\": ",
    };
    const std::vector<std::pair<const char*, std::function<void(HistoryStore&)>>> operations = {
        {"add", [](HistoryStore& s) { s.add(entry(2), 1); }},
        {"replace", [](HistoryStore& s) { s.replace(entry(2), std::nullopt); }},
        {"limit", [](HistoryStore& s) { s.setMaximumEntryCount(1); }},
        {"remove", [](HistoryStore& s) { s.remove(entry(1).id); }},
        {"remove all", [](HistoryStore& s) { s.removeAll(); }},
    };
    for (const std::string& text : damaged) {
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(std::string(name) + " over " + text.substr(0, 12));
            fs::remove_all(file_.parent_path());
            fs::create_directories(file_.parent_path());
            std::ofstream(file_) << text;
            HistoryStore store(dir_ / "Vantoril");
            EXPECT_NO_THROW(operation(store));
            ASSERT_TRUE(store.setAsideFile());
            EXPECT_EQ(store.setAsideFile()->parent_path(), file_.parent_path());
            EXPECT_EQ(store.setAsideFile()->filename().string().rfind("history.unreadable-", 0), 0u);
            EXPECT_EQ(readText(*store.setAsideFile()), text);
            // Later saves reach the file again.
            auto update = store.add(entry(3), std::nullopt);
            EXPECT_EQ(HistoryStore(dir_ / "Vantoril").add(entry(4), std::nullopt).entries.size(),
                      update.entries.size() + 1);
        }
    }
}

TEST_F(HistoryStoreTest, LinksAndOversizedFilesAreNotRead) {
    fs::create_directories(file_.parent_path());
    fs::path elsewhere = dir_ / "elsewhere.json";
    std::ofstream(elsewhere) << "[]";
    fs::create_symlink(elsewhere, file_);
    EXPECT_THROW(store_.add(entry(1), std::nullopt), base::fs::FileError);
    EXPECT_EQ(readText(elsewhere), "[]");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));

    fs::remove(file_);
    fs::create_directory(file_);  // not a regular file
    EXPECT_THROW(HistoryStore(dir_ / "Vantoril").remove(entry(1).id), base::fs::FileError);
}

TEST_F(HistoryStoreTest, AFailedSavePutsTheListBackToWhatTheFileHolds) {
    store_.add(entry(1), std::nullopt);
    store_.add(entry(2), std::nullopt);
    const std::string saved = readText(file_);
    // A folder where the file goes makes the atomic replacement fail.
    fs::rename(file_, dir_ / "saved.json");
    fs::create_directory(file_);
    std::ofstream(file_ / "keep") << "x";
    EXPECT_ANY_THROW(store_.add(entry(3), 1));
    EXPECT_ANY_THROW(store_.remove(entry(2).id));
    EXPECT_ANY_THROW(store_.removeAll());
    fs::remove_all(file_);
    fs::rename(dir_ / "saved.json", file_);
    // The next successful change starts from the saved list, not the failed ones.
    auto update = store_.add(entry(4), std::nullopt);
    EXPECT_EQ(ids(update.entries), (std::vector<base::UUID>{entry(4).id, entry(2).id, entry(1).id}));
    EXPECT_TRUE(update.trimmedEntries.empty());
    EXPECT_NE(readText(file_), saved);
}

}  // namespace
