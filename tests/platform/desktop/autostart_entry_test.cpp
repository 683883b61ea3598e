/*
 * Checks the autostart entry against real files: the bytes it writes, how it quotes the Exec line,
 * and how on and off follow from what is on disk. Each test builds an AutostartEntry from the
 * fixture's configuration, whose user folder and one system folder both lie in a temporary
 * directory. It then calls setEnabled and isEnabled and reads the folders back. A test that plants
 * a file in one of them creates that folder first.
 */
#include "platform/desktop/autostart_entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/common/temp_dir.h"

namespace {

using namespace platform::desktop;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so a
// comparison fails instead of throwing.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AutostartEntryTest : public ::testing::Test {
protected:
    AutostartConfiguration configuration(fs::path executable = "/opt/vantoril/bin/vantoril") {
        return {"org.vantoril.Vantoril", "Vantoril", std::move(executable), {}, dir_ / "user", {dir_ / "system"}};
    }
    test_support::TempDir dir_;
};

TEST_F(AutostartEntryTest, WritesTheEntryByteForByte) {
    // The path passes through two layers of escaping. Quoting puts one backslash before a quote,
    // dollar sign or backslash, and the file's string escaping then doubles every backslash, so a
    // quote ends up behind two and a lone backslash becomes four. A percent sign doubles because a
    // single one starts a field code.
    AutostartEntry entry(configuration("/opt/My Apps/it's \"quoted\" $HOME 100%\\x/vantoril"));
    entry.setEnabled(true);
    EXPECT_EQ(entry.userFile(), dir_ / "user/org.vantoril.Vantoril.desktop");
    EXPECT_EQ(contents(entry.userFile()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Vantoril\n"
              "Exec=\"/opt/My Apps/it's \\\\\"quoted\\\\\" \\\\$HOME 100%%\\\\\\\\x/vantoril\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(fs::status(entry.userFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(AutostartEntryTest, ExecLinesQuoteOnlyWhatNeedsIt) {
    struct Row {
        std::vector<std::string> arguments;
        const char* exec;
    };
    // A space, an equals sign or a backtick forces quotes, while --hidden stays bare. The empty
    // argument must become a pair of quotes, or it would vanish from the command line.
    const Row rows[] = {
        {{}, "/usr/bin/vantoril"},
        {{"--hidden"}, "/usr/bin/vantoril --hidden"},
        {{"a b", ""}, "/usr/bin/vantoril \"a b\" \"\""},
        {{"x=1", "`id`"}, "/usr/bin/vantoril \"x=1\" \"\\\\`id\\\\`\""},
    };
    for (const Row& row : rows) EXPECT_EQ(AutostartEntry::execLine("/usr/bin/vantoril", row.arguments), row.exec);
    EXPECT_THROW(AutostartEntry::execLine("/usr/bin/van\ntoril", {}), AutostartError);
    EXPECT_THROW(AutostartEntry(configuration("relative/vantoril")), AutostartError);
    AutostartConfiguration badID = configuration();
    // The ID becomes the file name in the user folder, so a path separator in it would lead
    // outside that folder.
    badID.applicationID = "../escape";
    EXPECT_THROW(AutostartEntry{badID}, AutostartError);
}

TEST_F(AutostartEntryTest, OnAndOffFollowTheUserFileThenTheSystemFolders) {
    AutostartEntry entry(configuration());
    EXPECT_FALSE(entry.isEnabled());
    entry.setEnabled(true);
    EXPECT_TRUE(entry.isEnabled());
    entry.setEnabled(false);
    EXPECT_FALSE(fs::exists(entry.userFile()));
    entry.setEnabled(false);  // nothing to remove is fine

    // A user file with Hidden=true is off, whatever else it says.
    fs::create_directories(dir_ / "user");
    // Spaces around the equals sign are accepted, and the later Hidden=false belongs to another
    // group, so it must not win.
    std::ofstream(entry.userFile())
        << "[Desktop Entry]\nType=Application\nExec=x\nHidden = true\n[Other]\nHidden=false\n";
    EXPECT_FALSE(entry.isEnabled());

    // A system entry starts the application unless the user file hides it;
    // turning off then writes a hiding user file instead of removing one.
    fs::remove(entry.userFile());
    fs::create_directories(dir_ / "system");
    std::ofstream(dir_ / "system/org.vantoril.Vantoril.desktop") << "[Desktop Entry]\nType=Application\nExec=x\n";
    EXPECT_TRUE(entry.isEnabled());
    entry.setEnabled(false);
    EXPECT_FALSE(entry.isEnabled());
    EXPECT_NE(contents(entry.userFile()).find("Hidden=true\n"), std::string::npos);
    entry.setEnabled(true);
    EXPECT_TRUE(entry.isEnabled());
}

TEST_F(AutostartEntryTest, ALinkAtTheNameIsReplacedNeverWrittenThrough) {
    AutostartEntry entry(configuration());
    fs::create_directories(dir_ / "user");
    std::ofstream(dir_ / "target.desktop") << "[Desktop Entry]\nExec=other\n";
    fs::create_symlink(dir_ / "target.desktop", entry.userFile());
    EXPECT_THROW(entry.isEnabled(), std::exception) << "a link is not read";

    entry.setEnabled(true);
    EXPECT_FALSE(fs::is_symlink(entry.userFile()));
    EXPECT_EQ(contents(dir_ / "target.desktop"), "[Desktop Entry]\nExec=other\n");

    fs::remove(entry.userFile());
    fs::create_symlink(dir_ / "target.desktop", entry.userFile());
    entry.setEnabled(false);
    // symlink_status looks at the name itself, where a plain exists would follow a link to its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry.userFile())));
    EXPECT_TRUE(fs::exists(dir_ / "target.desktop"));
}

}  // namespace
