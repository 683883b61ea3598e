#include "platform/defaults/user_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <map>
#include <stdexcept>

#include "base/fs/files.h"

namespace {

namespace fs = std::filesystem;

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("vantoril-defaults-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                   "-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        file_ = folder_ / "Vantoril" / "defaults.json";
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
    fs::path file_;
};

TEST_F(UserDefaultsTest, EveryKindReadsBackFromANewInstanceAsItsOwnKind) {
    {
        platform::UserDefaults defaults(file_);
        defaults.setBool("b", true);
        defaults.setInteger("i", 500);
        defaults.setString("s", "auto");
        defaults.setStringArray("l", {"a", "b"});
        defaults.setData("d", {0x7b, 0x00, 0xff});
        defaults.setInteger("neg", -7);
        defaults.setInteger("max", INT64_MAX);
        defaults.setObject("huge", base::json::Value::unsignedInteger(std::uint64_t(INT64_MAX) + 1));
    }
    platform::UserDefaults reread(file_);
    EXPECT_TRUE(reread.boolean("b"));
    EXPECT_EQ(reread.integer("i"), 500);
    EXPECT_EQ(reread.string("s"), "auto");
    EXPECT_EQ(reread.stringArray("l"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(reread.data("d"), (std::vector<std::uint8_t>{0x7b, 0x00, 0xff}));
    EXPECT_EQ(reread.integer("neg"), -7);
    EXPECT_EQ(reread.integer("max"), INT64_MAX);
    EXPECT_FALSE(reread.integer("huge")) << "beyond the signed range";
    // Each kind stays itself: data is no string, a Boolean no integer.
    EXPECT_FALSE(reread.string("d"));
    EXPECT_FALSE(reread.integer("b"));
    EXPECT_FALSE(reread.data("s"));
    EXPECT_FALSE(reread.boolean("s"));
}

TEST_F(UserDefaultsTest, AbsentKeysAreDistinctFromStoredFalseAndRemovalPersists) {
    platform::UserDefaults defaults(file_);
    EXPECT_FALSE(defaults.object("flag"));
    EXPECT_FALSE(fs::exists(file_)) << "reading creates no file";
    defaults.setBool("flag", false);
    ASSERT_TRUE(defaults.object("flag"));
    EXPECT_FALSE(defaults.boolean("flag"));
    defaults.remove("flag");
    EXPECT_FALSE(platform::UserDefaults(file_).object("flag"));
    defaults.setObject("other", base::json::Value());
    EXPECT_FALSE(platform::UserDefaults(file_).object("other")) << "writing nothing removes the key";
}

TEST_F(UserDefaultsTest, UnreadableFileIsKeptAsideWhenReadNotOverwritten) {
    struct Case {
        const char* name;
        std::string content;
        bool throughLink;
    };
    for (const Case& c : {Case{"broken json", "{\"a\": tru", false}, Case{"not an object", "[1, 2]", false},
                          Case{"broken json behind a link", "{\"a\": tru", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        base::fs::createDirectories(file_.parent_path());
        const fs::path damaged = c.throughLink ? folder_ / "dotfiles" / "vantoril.json" : file_;
        base::fs::createDirectories(damaged.parent_path());
        base::fs::writeAtomically(damaged, c.content);
        if (c.throughLink) fs::create_symlink(damaged, file_);

        platform::UserDefaults defaults(file_);
        EXPECT_TRUE(defaults.loadError());
        EXPECT_FALSE(defaults.object("a"));
        // Known before anything is written, so the user can be told where.
        auto aside = defaults.setAsideFile();
        ASSERT_TRUE(aside);
        EXPECT_EQ(aside->parent_path(), damaged.parent_path());
        EXPECT_EQ(aside->filename().string().rfind(damaged.stem().string() + ".unreadable-", 0), 0u);
        EXPECT_EQ(base::fs::readTextFile(*aside), c.content);

        defaults.setBool("a", true);
        EXPECT_EQ(defaults.setAsideFile(), aside);
        EXPECT_EQ(base::fs::readTextFile(*aside), c.content) << "the kept file is never written over";
        EXPECT_TRUE(platform::UserDefaults(file_).boolean("a"));
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(file_)), c.throughLink);
    }
}

TEST_F(UserDefaultsTest, ALinkTheUserMadeIsReadAndWrittenThroughAtomically) {
    // A dotfile manager's layout: a relative link, two hops.
    base::fs::createDirectories(file_.parent_path());
    const fs::path repo = folder_ / "dotfiles";
    base::fs::createDirectories(repo);
    const fs::path target = repo / "vantoril.json";
    base::fs::writeAtomically(target, "{\"a\": true}");
    fs::create_symlink(target, folder_ / "hop.json");
    fs::create_symlink(fs::relative(folder_ / "hop.json", file_.parent_path()), file_);

    platform::UserDefaults defaults(file_);
    EXPECT_FALSE(defaults.loadError());
    EXPECT_TRUE(defaults.boolean("a"));
    defaults.setBool("b", true);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_))) << "the link stays";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_ / "hop.json")));
    platform::UserDefaults reread(target);
    EXPECT_TRUE(reread.boolean("a") && reread.boolean("b"));
    // Only the target remains in its folder: the temporary file was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(repo), fs::directory_iterator()), 1);
}

// A link that leads to a folder or to nothing is told as such; neither the
// link nor what it points to is moved, and no write of this run goes
// through it (the defaults in memory lack whatever the user keeps there).
TEST_F(UserDefaultsTest, ALinkThatLeadsToNoFileIsToldNeverMovedNorWrittenThrough) {
    const fs::path repo = folder_ / "dotfiles";
    for (const bool toFolder : {true, false}) {
        SCOPED_TRACE(toFolder ? "to a folder" : "to nothing");
        fs::remove_all(folder_);
        base::fs::createDirectories(file_.parent_path());
        base::fs::createDirectories(repo);
        const fs::path target = repo / "vantoril.json";
        if (toFolder) fs::create_directory(target);
        fs::create_symlink(target, file_);

        platform::UserDefaults defaults(file_);
        ASSERT_TRUE(defaults.loadError());
        EXPECT_EQ(*defaults.loadError(), file_.string() + " is a link to " + target.string() +
                                             (toFolder ? ", which is a folder." : ", which does not exist."));
        EXPECT_FALSE(defaults.setAsideFile());
        defaults.setBool("a", true);
        EXPECT_TRUE(defaults.boolean("a")) << "kept in memory";
        ASSERT_TRUE(defaults.writeFailure());
        EXPECT_NE(defaults.writeFailure()->find(" is a link to "), std::string::npos) << *defaults.writeFailure();
        EXPECT_EQ(fs::read_symlink(file_), target);
        EXPECT_EQ(fs::is_directory(target), toFolder);
        EXPECT_EQ(fs::exists(target), toFolder);
        EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
    }
}

// The settings were not read through a link that led to nothing at the
// start, so what the store holds is the defaults: once the user mends the
// link (makes the file it leads to, with their settings), a change of one
// setting must not write the defaults over their file, and the next start
// reads their settings. Every refusal says how the link stands then, and the
// observer hears when that changes.
TEST_F(UserDefaultsTest, MendingALinkWhileRunningNeverWritesTheDefaultsOverTheUsersSettings) {
    const fs::path target = folder_ / "dotfiles" / "vantoril.json";
    base::fs::createDirectories(file_.parent_path());
    base::fs::createDirectories(target.parent_path());
    fs::create_symlink(target, file_);

    platform::UserDefaults defaults(file_);
    ASSERT_TRUE(defaults.loadError());
    int heard = 0;
    defaults.setWriteObserver([&] { ++heard; });
    defaults.setBool("launchAtLogin", true);
    ASSERT_TRUE(defaults.writeFailure());
    EXPECT_NE(defaults.writeFailure()->find("which does not exist"), std::string::npos) << *defaults.writeFailure();
    EXPECT_EQ(heard, 1);

    const std::string users = "{\n  \"hasCompletedOnboarding\" : true,\n  \"language\" : \"de\"\n}";
    std::ofstream(target) << users;
    defaults.setInteger("historyEntryLimit", 50);
    EXPECT_EQ(base::fs::readTextFile(target), users) << "the user's settings stay as they were";
    ASSERT_TRUE(defaults.writeFailure());
    EXPECT_EQ(defaults.writeFailure()->find("does not exist"), std::string::npos) << *defaults.writeFailure();
    EXPECT_NE(defaults.writeFailure()->find("starts again"), std::string::npos) << *defaults.writeFailure();
    EXPECT_EQ(heard, 2) << "the refusal is told anew";
    defaults.setInteger("historyEntryLimit", 60);
    EXPECT_EQ(heard, 2) << "the same refusal again is no news";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file_)));

    platform::UserDefaults restarted(file_);
    EXPECT_FALSE(restarted.loadError());
    EXPECT_TRUE(restarted.boolean("hasCompletedOnboarding"));
    EXPECT_EQ(restarted.string("language"), "de");
    EXPECT_FALSE(restarted.integer("historyEntryLimit"));
    restarted.setInteger("historyEntryLimit", 50);
    EXPECT_FALSE(restarted.writeFailure());
    EXPECT_EQ(platform::UserDefaults(file_).string("language"), "de") << "saved through the link from now on";
    EXPECT_EQ(platform::UserDefaults(target).integer("historyEntryLimit"), 50);
}

// A folder that takes the file's place while the application runs is kept
// aside whole by the next write, which saves every setting; the observer
// hears of it and takeKeptAsideAtSave() says where it went, once.
TEST_F(UserDefaultsTest, AFolderInTheFilesPlaceIsKeptAsideByTheNextWrite) {
    platform::UserDefaults defaults(file_);
    int heard = 0;
    defaults.setWriteObserver([&] { ++heard; });
    defaults.setBool("a", true);
    fs::remove(file_);
    fs::create_directories(file_ / "in the way");
    defaults.setBool("b", true);
    EXPECT_FALSE(defaults.writeFailure());
    EXPECT_EQ(heard, 1);
    const auto aside = defaults.takeKeptAsideAtSave();
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->parent_path(), file_.parent_path());
    EXPECT_TRUE(fs::is_directory(*aside / "in the way"));
    EXPECT_FALSE(defaults.takeKeptAsideAtSave());
    platform::UserDefaults reread(file_);
    EXPECT_TRUE(reread.boolean("a") && reread.boolean("b"));
    defaults.setWriteObserver({});
}

TEST(UserDefaultsPaths, SuitesLiveBesideTheStandardStoreAndNamesAreChecked) {
    auto env = base::fs::Environment::fromMap({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}});
    EXPECT_EQ(platform::UserDefaults::standardFile(env), fs::path("/cfg/Vantoril/defaults.json"));
    EXPECT_EQ(platform::UserDefaults::suiteFile("qa.isolated-1", env), fs::path("/cfg/Vantoril/qa.isolated-1.json"));
    for (const char* bad : {"", "../x", "a/b", ".hidden", "with space"})
        EXPECT_THROW(platform::UserDefaults::suiteFile(bad, env), std::invalid_argument) << bad;
}

}  // namespace
