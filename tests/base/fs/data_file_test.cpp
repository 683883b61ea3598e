// The user's data files over real files: links the user made, and things
// that take a file's place.
#include "base/fs/data_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/files.h"
#include "support/common/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using base::fs::DataFileLinkError;

std::vector<std::string> entries(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A data folder holding the name, and elsewhere the user's own folder a link
// may lead into.
class DataFileTest : public ::testing::Test {
protected:
    DataFileTest() {
        stdfs::create_directories(data_);
        stdfs::create_directories(elsewhere_);
    }
    test_support::TempDir dir_;
    stdfs::path data_ = dir_ / "Vantoril";
    stdfs::path elsewhere_ = dir_ / "dotfiles";
    stdfs::path name_ = data_ / "vocabulary.json";
};

// A link to a regular file elsewhere is read through, and a save replaces
// that file in its own folder: the link stays, nothing is left beside it or
// beside the target.
TEST_F(DataFileTest, ALinkToAFileIsReadAndWrittenThroughAndStays) {
    const stdfs::path target = elsewhere_ / "words.json";
    std::ofstream(target) << "old";
    stdfs::create_symlink(target, name_);

    EXPECT_EQ(base::fs::readDataFile(name_, 100), "old");
    EXPECT_EQ(base::fs::writeDataFile(name_, "new", {.permissions = stdfs::perms(0600)}), std::nullopt);

    EXPECT_TRUE(stdfs::is_symlink(name_));
    EXPECT_EQ(stdfs::read_symlink(name_), target);
    EXPECT_EQ(base::fs::readTextFile(target), "new");
    EXPECT_EQ(entries(data_), std::vector<std::string>{"vocabulary.json"});
    EXPECT_EQ(entries(elsewhere_), std::vector<std::string>{"words.json"});
    EXPECT_FALSE(base::fs::brokenDataFileLink(name_));

    // A chain of links and a relative one lead to the same file.
    stdfs::create_symlink("../dotfiles/words.json", data_ / "relative.json");
    stdfs::create_symlink(data_ / "relative.json", data_ / "chain.json");
    EXPECT_EQ(base::fs::readDataFile(data_ / "chain.json", 100), "new");
    base::fs::writeDataFile(data_ / "chain.json", "newer");
    EXPECT_EQ(base::fs::readTextFile(target), "newer");
    EXPECT_TRUE(stdfs::is_symlink(data_ / "chain.json"));
}

// The user's file behind a link keeps the mode they gave it whatever mode a
// store asks for, so a file others may read stays readable; a file made
// anew behind a link, and a file at the name itself, get the store's mode.
TEST_F(DataFileTest, ASaveThroughALinkKeepsTheModeOfTheUsersFile) {
    struct Case {
        const char* name;
        std::optional<stdfs::perms> asked;
    };
    const stdfs::path target = elsewhere_ / "words.json";
    stdfs::create_symlink(target, name_);
    for (const Case& c : {Case{"the store asks for 0600", stdfs::perms(0600)}, Case{"the store asks for none", {}}}) {
        for (const unsigned mode : {0644u, 0640u, 0664u, 0600u}) {
            SCOPED_TRACE(std::string(c.name) + ", the user's file " + std::to_string(mode));
            std::ofstream(target, std::ios::trunc) << "old";
            stdfs::permissions(target, stdfs::perms(mode));
            base::fs::writeDataFile(name_, "new", {.permissions = c.asked});
            EXPECT_EQ(base::fs::readTextFile(target), "new");
            EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all, stdfs::perms(mode));
            EXPECT_EQ(entries(elsewhere_), std::vector<std::string>{"words.json"});
        }
    }

    stdfs::remove(target);
    base::fs::writeDataFile(name_, "new", {.permissions = stdfs::perms(0600)}, true);
    EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all, stdfs::perms(0600)) << "a new file";

    const stdfs::path own = data_ / "history.json";
    std::ofstream(own) << "old";
    stdfs::permissions(own, stdfs::perms(0644));
    base::fs::writeDataFile(own, "new", {.permissions = stdfs::perms(0600)});
    EXPECT_EQ(stdfs::status(own).permissions() & stdfs::perms::all, stdfs::perms(0600)) << "no link: the store's mode";
}

// A store that refuses saves because a link at its name led to no file when
// it read it tells how the link stands at the refusal: still broken, with
// its reason, or mended, without a stale one.
TEST_F(DataFileTest, ARefusalOfAFileNotReadTellsHowTheLinkStandsNow) {
    const stdfs::path target = elsewhere_ / "words.json";
    stdfs::create_symlink(target, name_);
    const base::fs::DataFileNotReadError broken(name_);
    EXPECT_EQ(broken.brokenLink(), "it is a link to " + target.string() + ", which does not exist");
    EXPECT_EQ(std::string(broken.what()), name_.string() + " was not read: it is a link to " + target.string() +
                                              ", which does not exist. Changes are not saved until it leads to a "
                                              "file and the application starts again.");

    std::ofstream(target) << "the user's words";
    const base::fs::DataFileNotReadError mended(name_);
    EXPECT_FALSE(mended.brokenLink());
    EXPECT_EQ(std::string(mended.what()), name_.string() +
                                              " was not read: it led to no file when the application started. "
                                              "Changes are not saved until the application starts again.");
    EXPECT_EQ(std::string(mended.what()).find("does not exist"), std::string::npos);
}

// A link that leads to no regular file is told by name, for a read, a save
// and a setting aside alike, and neither the link nor what it points to is
// touched.
TEST_F(DataFileTest, ALinkThatLeadsToNoFileIsToldAndNothingIsMovedOrWritten) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& target)> make;
        const char* leadsTo;
        const char* ledTo;  // as told of the moment it was found
    };
    const std::vector<Case> cases = {
        {"a folder",
         [](const stdfs::path& target) {
             stdfs::create_directory(target);
             std::ofstream(target / "kept") << "x";
         },
         "which is a folder", "which was a folder"},
        {"nothing", [](const stdfs::path&) {}, "which does not exist", "which did not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path target = elsewhere_ / c.name;
        c.make(target);
        stdfs::remove(name_);
        stdfs::create_symlink(target, name_);
        const std::string reason = "it is a link to " + target.string() + ", " + c.leadsTo;

        try {
            base::fs::readDataFile(name_, 100);
            ADD_FAILURE() << "read";
        } catch (const DataFileLinkError& error) {
            EXPECT_EQ(error.reason(), reason);
            EXPECT_EQ(error.pastReason(), "it was a link to " + target.string() + ", " + c.ledTo);
            EXPECT_EQ(std::string(error.what()),
                      name_.string() + " is a link to " + target.string() + ", " + c.leadsTo + ".");
        }
        EXPECT_THROW(base::fs::writeDataFile(name_, "new"), DataFileLinkError);
        EXPECT_THROW(base::fs::setAsideDataFile(name_), DataFileLinkError);
        EXPECT_EQ(base::fs::brokenDataFileLink(name_), reason);

        EXPECT_EQ(stdfs::read_symlink(name_), target);
        EXPECT_EQ(entries(data_), std::vector<std::string>{"vocabulary.json"});
        if (stdfs::is_directory(target))
            EXPECT_EQ(entries(target), std::vector<std::string>{"kept"});
        else
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(target)));
    }

    stdfs::remove(name_);
    stdfs::create_symlink("loop.json", data_ / "loop.json");
    EXPECT_THROW(base::fs::readDataFile(data_ / "loop.json", 100), DataFileLinkError);
    EXPECT_THROW(base::fs::writeDataFile(data_ / "loop.json", "new"), DataFileLinkError);
}

// A damaged file behind a link goes aside beside itself and the link stays;
// the save that follows writes the file again where the link leads.
TEST_F(DataFileTest, ADamagedFileBehindALinkIsKeptAsideBesideItselfAndWrittenAgain) {
    const stdfs::path target = elsewhere_ / "words.json";
    std::ofstream(target) << "{damaged";
    stdfs::create_symlink(target, name_);

    const auto aside = base::fs::setAsideDataFile(name_);
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->parent_path(), elsewhere_);
    EXPECT_TRUE(aside->filename().string().starts_with("words.unreadable-")) << *aside;
    EXPECT_EQ(aside->extension(), ".json");
    EXPECT_EQ(base::fs::readTextFile(*aside), "{damaged");
    EXPECT_TRUE(stdfs::is_symlink(name_));

    EXPECT_THROW(base::fs::writeDataFile(name_, "new"), DataFileLinkError) << "not a target this caller moved";
    base::fs::writeDataFile(name_, "new", {}, true);
    EXPECT_EQ(base::fs::readTextFile(target), "new");
    EXPECT_TRUE(stdfs::is_symlink(name_));
}

// Something that is no file at the name (a folder that appeared there) does
// not read, and a save keeps it aside whole and writes the file.
TEST_F(DataFileTest, ASaveKeepsAsideWhatTookTheFilesPlaceThenWrites) {
    stdfs::create_directory(name_);
    std::ofstream(name_ / "kept") << "x";
    try {
        base::fs::readDataFile(name_, 100);
        ADD_FAILURE() << "read";
    } catch (const base::fs::FileError& error) {
        EXPECT_EQ(error.posixError(), EINVAL);
    }

    const auto aside = base::fs::writeDataFile(name_, "new");
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->parent_path(), data_);
    EXPECT_EQ(base::fs::readTextFile(*aside / "kept"), "x");
    EXPECT_EQ(base::fs::readTextFile(name_), "new");

    EXPECT_EQ(base::fs::writeDataFile(name_, "newer"), std::nullopt) << "a file is simply replaced";
    EXPECT_EQ(base::fs::readTextFile(name_), "newer");
    EXPECT_EQ(base::fs::readDataFile(data_ / "missing.json", 100), std::nullopt);
}

}  // namespace
