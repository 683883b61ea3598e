// The root helper of the command link, run as a process with chosen
// arguments. The testing build of the helper has the fixture's paths and the
// builder's user id built in (the installed one has /usr/local/bin/vantoril,
// the install prefix and root), so it runs here without pkexec. Its fixture
// folder is fixed at build time: these tests hold a lock on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/system/cli_command_installation.h"
#include "app/system/pkexec_cli_command_administrator_runner.h"
#include "base/concurrency/manual_executor.h"

namespace {

using namespace vantoril::app;
namespace fs = std::filesystem;

const fs::path kFixture = VANTORIL_CLI_LINK_FIXTURE;
const fs::path kHelper = VANTORIL_CLI_LINK_HELPER;
// The paths below build on the ones above, which works because constants in one source file are
// initialized from top to bottom.
const fs::path kCommand = kFixture / "usr/local/bin/vantoril";
const fs::path kPrefix = kFixture / "prefix";
const fs::path kTool = kPrefix / "bin/vantoril-cli";

// This is mode 0755: the owner may do everything, while group and others may read and enter but
// not write.
constexpr auto kClosedFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;

// Runs the helper and returns its exit status, or -1 if a signal ended it. If it cannot be
// started, the child exits with 127. The argv entries point into the strings of the vector, so the
// vector must not change once they are collected.
int runHelper(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kHelper.string());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    // The child does nothing but exec. If that fails, _exit ends it without running the test
    // program's exit handlers or flushing its copied buffers.
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh installation: the tool executable and every folder closed to
// others, the command folder missing.
class CLILinkHelperTest : public ::testing::Test {
protected:
    CLILinkHelperTest() { reset(); }
    ~CLILinkHelperTest() override { fs::remove_all(kFixture); }

    // Static and repeatable, so a table of cases can return to the same start before each row.
    static void reset() {
        fs::remove_all(kFixture);
        fs::create_directories(kTool.parent_path());
        // Modes are set explicitly because the umask could leave a group write bit on, and the
        // helper would then refuse for a reason that the test did not intend.
        for (const fs::path& folder : {kFixture, kPrefix, kTool.parent_path()}) fs::permissions(folder, kClosedFolder);
        std::ofstream(kTool) << "#!/bin/sh\n";
        fs::permissions(kTool, kClosedFolder);
    }
    // Makes the command's folders and closes "bin", "local" and "usr" in turn, stopping at the
    // fixture folder. The loop ends because the command path lies below that folder.
    static void commandFolder() {
        fs::create_directories(kCommand.parent_path());
        for (fs::path folder = kCommand.parent_path(); folder != kFixture; folder = folder.parent_path())
            fs::permissions(folder, kClosedFolder);
    }
};

TEST_F(CLILinkHelperTest, InstallsAndRemovesItsLink) {
    EXPECT_EQ(runHelper({"install"}), 0);
    EXPECT_EQ(fs::read_symlink(kCommand), kTool) << "the missing folders are made";
    // The folders that the helper makes must have exactly this mode. A group or other write bit
    // would make its own later runs refuse them.
    EXPECT_EQ(fs::status(kCommand.parent_path()).permissions(), kClosedFolder);
    EXPECT_EQ(runHelper({"install"}), 0) << "already there";
    EXPECT_EQ(runHelper({"remove"}), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(kCommand)));
    EXPECT_EQ(runHelper({"remove"}), 0) << "nothing there";
}

TEST_F(CLILinkHelperTest, RefusesWhatItShouldNotLinkOrReplace) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> arguments;
        int status;
    };
    // The status tells the kinds of refusal apart: 64 for wrong arguments, 77 for a tool or folder
    // that others could change or that leads outside the prefix, 75 for a tool that is missing or
    // cannot be run, and 73 for something else at the command path.
    const Row rows[] = {
        {"no argument", [] {}, {}, 64},
        {"two arguments", [] {}, {"install", "/tmp/x"}, 64},
        {"unknown verb", [] {}, {"link"}, 64},
        {"tool writable by others",
         [] { fs::permissions(kTool, fs::perms::others_write, fs::perm_options::add); },
         {"install"},
         77},
        {"tool folder writable by its group",
         [] { fs::permissions(kTool.parent_path(), fs::perms::group_write, fs::perm_options::add); },
         {"install"},
         77},
        {"tool resolving outside the prefix",
         [] {
             fs::remove(kTool);
             std::ofstream(kFixture / "outside") << "#!/bin/sh\n";
             // The outside file is as closed and executable as the real tool, so its location is
             // the one thing left to refuse.
             fs::permissions(kFixture / "outside", kClosedFolder);
             fs::create_symlink(kFixture / "outside", kTool);
         },
         {"install"},
         77},
        {"tool missing", [] { fs::remove(kTool); }, {"install"}, 75},
        {"tool a folder",
         [] {
             fs::remove(kTool);
             fs::create_directory(kTool);
         },
         {"install"},
         75},
        {"tool not executable", [] { fs::permissions(kTool, fs::perms::owner_read); }, {"install"}, 75},
        {"command folder writable by others",
         [] {
             // The folders are made closed first, so the write bit added next is the sole
             // difference from a good layout.
             commandFolder();
             fs::permissions(kCommand.parent_path(), fs::perms::others_write, fs::perm_options::add);
         },
         {"install"},
         77},
        {"a file at the command (install)",
         [] {
             commandFolder();
             std::ofstream(kCommand) << "mine";
         },
         {"install"},
         73},
        {"a file at the command (remove)",
         [] {
             commandFolder();
             std::ofstream(kCommand) << "mine";
         },
         {"remove"},
         73},
        {"a link elsewhere (install)",
         [] {
             commandFolder();
             fs::create_symlink("/bin/true", kCommand);
         },
         {"install"},
         73},
        {"a link elsewhere (remove)",
         [] {
             commandFolder();
             fs::create_symlink("/bin/true", kCommand);
         },
         {"remove"},
         73},
    };
    for (const Row& row : rows) {
        reset();
        row.arrange();
        // Recorded after the row's step and before the helper runs, so the checks below see the
        // helper's changes alone.
        const bool hadCommandFolder = fs::exists(kCommand.parent_path());
        const fs::file_status before = fs::symlink_status(kCommand);
        EXPECT_EQ(runHelper(row.arguments), row.status) << row.name;
        // Uses symlink_status, so a link to /bin/true counts as a link and not as the program
        // behind it.
        EXPECT_EQ(fs::symlink_status(kCommand).type(), before.type()) << row.name << ": nothing changed";
        if (fs::is_symlink(before)) EXPECT_EQ(fs::read_symlink(kCommand), "/bin/true") << row.name;
        if (fs::is_regular_file(before)) {
            std::ifstream in(kCommand);
            std::string text;
            in >> text;
            EXPECT_EQ(text, "mine") << row.name;
        }
        // A refused install must not leave folders behind. The "tool missing" row, for example,
        // starts without the command's folder and has to end without it.
        EXPECT_EQ(fs::exists(kCommand.parent_path()), hadCommandFolder) << row.name << ": no folder made";
    }
}

TEST_F(CLILinkHelperTest, RefusesAToolOwnedBySomeoneElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    // The mode stays closed and just the owner changes, so the refusal with 77 comes from
    // ownership.
    ASSERT_EQ(::chown(kTool.c_str(), 65534, 65534), 0);
    EXPECT_EQ(runHelper({"install"}), 77);
    EXPECT_FALSE(fs::exists(kCommand.parent_path()));
}

// The service over the real helper, started by the runner without pkexec.
TEST_F(CLILinkHelperTest, TheServiceInstallsThroughTheHelper) {
    // The first field is the launcher placed in front of the helper. Left empty, it makes the
    // runner start the helper directly.
    PkexecCLICommandAdministratorRunner runner({{}, kHelper, kCommand, kTool});
    // The user running the test can write to the fixture, so without this answer the service could
    // make the link itself and the helper would go untested.
    CLICommandInstallationService service(kCommand, kTool, runner,
                                          {.directWriteEligibility = [](const fs::path&) { return false; }});
    base::ManualExecutor executor;
    // The final result() rethrows a failure, which lets the refused install below reach its catch
    // block.
    auto finish = [&](base::Async<void> operation) {
        operation.start(executor);
        EXPECT_TRUE(executor.runUntil([&] { return operation.isDone(); }));
        operation.result();
    };
    EXPECT_EQ(service.status(), CLICommandInstallationStatus::notInstalled);
    finish(service.install());
    EXPECT_EQ(service.status(), CLICommandInstallationStatus::installed);
    finish(service.remove());
    EXPECT_EQ(service.status(), CLICommandInstallationStatus::notInstalled);

    // The helper refuses, so the service reports the helper's failure.
    fs::permissions(kTool, fs::perms::others_write, fs::perm_options::add);
    try {
        finish(service.install());
        ADD_FAILURE() << "no error";
    } catch (const CLICommandInstallationError& error) {
        // The helper's exit status for a tool writable by others is 77. The service reports any
        // such failure of the helper itself under this one kind.
        EXPECT_EQ(error.kind(), CLICommandInstallationError::Kind::administratorAuthorizationFailed);
    }

    // Another command path never reaches the helper.
    PkexecCLICommandAdministratorRunner strict({{"/bin/false"}, kHelper, kCommand, kTool});
    auto elsewhere = strict.install(kFixture / "elsewhere/vantoril", kTool);
    elsewhere.start(executor);
    ASSERT_TRUE(executor.runUntil([&] { return elsewhere.isDone(); }));
    try {
        elsewhere.result();
        ADD_FAILURE() << "no error";
    } catch (const CLICommandInstallationError& error) {
        EXPECT_EQ(error.kind(), CLICommandInstallationError::Kind::operationFailed);
    }
}

// Each refusal on the administrator route reaches the user as what it was,
// told by pkexec's exit status (a stand-in launcher exits with it).
TEST_F(CLILinkHelperTest, EachRefusalOfTheAdministratorRouteIsToldApart) {
    using Kind = CLICommandInstallationError::Kind;
    struct Case {
        const char* name;
        int status;
        bool helperThere;
        Kind kind;
    };
    // Status 127 has two meanings, and the presence of the helper file decides between them: not
    // authorised if it is there, helper missing if it is not. Status 75 is one of the helper's own
    // codes, so it counts as a failure of the helper.
    const Case cases[] = {
        {"prompt dismissed", 126, true, Kind::administratorPromptDismissed},
        {"not authorised", 127, true, Kind::administratorNotAuthorized},
        {"helper missing", 127, false, Kind::administratorHelperMissing},
        {"the helper failed", 75, true, Kind::administratorAuthorizationFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path helper = c.helperThere ? kHelper : kFixture / "no-such-helper";
        // The shell takes the trailing "sh" as its own name, and whatever the runner adds after it
        // becomes unused arguments. The command is then just "exit 126" or the like, and the
        // helper does not run.
        PkexecCLICommandAdministratorRunner runner(
            {{"/bin/sh", "-c", "exit " + std::to_string(c.status), "sh"}, helper, kCommand, kTool});
        CLICommandInstallationService service(kCommand, kTool, runner,
                                              {.directWriteEligibility = [](const fs::path&) { return false; }});
        base::ManualExecutor executor;
        auto install = service.install();
        install.start(executor);
        ASSERT_TRUE(executor.runUntil([&] { return install.isDone(); }));
        try {
            install.result();
            ADD_FAILURE() << "no error";
        } catch (const CLICommandInstallationError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
        // A refusal must leave no link behind, whichever of the four kinds it was.
        EXPECT_EQ(service.status(), CLICommandInstallationStatus::notInstalled);
    }
}

}  // namespace
