/*
 * Tests the service that links a command to the bundled command-line tool, reports the state of
 * that link and removes it. The fixture lays out the tool, the command path and an older per-user
 * path in a temporary folder, and decides through a flag whether the command's folder counts as
 * writable. Operations are coroutines that run() starts on a manual executor and drives to their
 * end. They change the disk themselves or go through a scripted runner that records the calls.
 * Steps within a test build on the links that earlier steps left.
 */
#include "app/system/cli_command_installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "base/concurrency/manual_executor.h"
#include "base/concurrency/task.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
namespace fs = std::filesystem;
using Status = CLICommandInstallationStatus;
using Kind = CLICommandInstallationError::Kind;

// Stands in for the password prompt: does what the helper would, or fails,
// and records each call. The helper itself runs as a process in
// cli_link_helper_test.cpp.
class ScriptedRunner : public CLICommandAdministratorRunning {
public:
    // When false, the call is still recorded and still waits for the gate before it throws.
    bool succeed = true;
    std::vector<std::string> calls;
    std::shared_future<void> gate;  // when set, the call waits for it

    // Not a coroutine itself, so the call is recorded as soon as it is made, before anything is
    // awaited.
    base::Async<void> install(fs::path command, fs::path tool) override {
        calls.push_back("install");
        return act(std::move(command), std::move(tool), true);
    }
    base::Async<void> remove(fs::path command, fs::path tool) override {
        calls.push_back("remove");
        return act(std::move(command), std::move(tool), false);
    }

private:
    // Takes its paths by value because they must live in the coroutine's frame across the wait.
    // References could dangle by the time the link is made.
    base::Async<void> act(fs::path command, fs::path tool, bool install) {
        if (gate.valid()) {
            std::shared_future<void> wait = gate;
            // The blocking wait runs in a task that is awaited, which leaves the test's thread
            // free to go on and open the gate. Waiting here directly would lock up that thread,
            // since it is the one that sets the promise.
            base::Task<void> waiting([wait] { wait.wait(); });
            co_await std::move(waiting);
        }
        // A plain runtime_error, which the service has to turn into
        // administratorAuthorizationFailed.
        if (!succeed) throw std::runtime_error("cancelled");
        if (install) {
            fs::create_directories(command.parent_path());
            // Throws if anything is already at the command path, so this runner cannot replace an
            // existing entry.
            fs::create_symlink(tool, command);
        } else {
            fs::remove(command);
        }
    }
};

class CLICommandInstallationTest : public ::testing::Test {
protected:
    // The tool needs the execute bit, or the service would report bundledCLIUnavailable.
    CLICommandInstallationTest() {
        fs::create_directories(tool_.parent_path());
        std::ofstream(tool_) << "#!/bin/sh\n";
        fs::permissions(tool_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    // Fills in just the options that a test left unset. The legacy and relocatable paths then stay
    // inside the temporary folder, and the writable flag is read when the service asks, not when
    // it is built.
    std::unique_ptr<CLICommandInstallationService> service(CLICommandInstallationOptions options = {}) {
        if (!options.legacyCommandPath) options.legacyCommandPath = legacy_;
        if (!options.relocatableCLIPath) options.relocatableCLIPath = relocatable_;
        if (!options.directWriteEligibility)
            options.directWriteEligibility = [this](const fs::path&) { return writable_; };
        return std::make_unique<CLICommandInstallationService>(command_, tool_, runner_, std::move(options));
    }
    // Takes the place of the link first and its target second, the reverse of create_symlink.
    void link(const fs::path& at, const fs::path& to) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(to, at);
    }
    void file(const fs::path& at) {
        fs::create_directories(at.parent_path());
        std::ofstream(at) << "someone else's";
    }
    // Runs an operation to its end; the error kind it threw, if any.
    std::optional<Kind> run(base::Async<void> operation) {
        operation.start(executor_);
        EXPECT_TRUE(executor_.runUntil([&] { return operation.isDone(); }));
        try {
            // Rethrows what the coroutine threw, so it is called after the operation is done. Just
            // the service's own error type becomes a kind; another exception escapes and fails the
            // test.
            operation.result();
            return std::nullopt;
        } catch (const CLICommandInstallationError& error) {
            return error.kind();
        }
    }
    // Reads the text stored in the link without following it, so it also works when the target is
    // gone.
    fs::path target(const fs::path& at) { return fs::read_symlink(at); }

    // Declared before the paths below, because their initializers use it and members are
    // initialized in order of declaration.
    test_support::TempDir dir_;
    fs::path tool_ = dir_ / "prefix/bin/vantoril-cli";
    // No file is made here. A link to this path is recognised as relocated by its target text
    // alone.
    fs::path relocatable_ = dir_ / "other/bin/vantoril-cli";
    fs::path command_ = dir_ / "usr/local/bin/vantoril";
    fs::path legacy_ = dir_ / "home/.local/bin/vantoril";
    bool writable_ = true;
    ScriptedRunner runner_;
    base::ManualExecutor executor_;
};

TEST_F(CLICommandInstallationTest, InspectionStatuses) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        Status status;
    };
    // The link's stored text decides, not the file it leads to: a relative link that reaches the
    // tool is still a conflict. When the legacy link and the command link both exist, the legacy
    // state is the one reported.
    const Row rows[] = {
        {"nothing", [] {}, Status::notInstalled},
        {"installed", [&] { link(command_, tool_); }, Status::installed},
        {"regular file", [&] { file(command_); }, Status::conflict},
        {"foreign legacy file", [&] { file(legacy_); }, Status::conflict},
        {"relative link to the tool", [&] { link(command_, fs::relative(tool_, command_.parent_path())); },
         Status::conflict},
        {"link elsewhere", [&] { link(command_, "/bin/true"); }, Status::conflict},
        {"legacy only", [&] { link(legacy_, tool_); }, Status::legacyInstalled},
        {"legacy and command",
         [&] {
             link(legacy_, tool_);
             link(command_, tool_);
         },
         Status::legacyInstalled},
        {"relocated", [&] { link(command_, relocatable_); }, Status::relocated},
        {"broken",
         [&] {
             link(command_, tool_);
             fs::remove(tool_);
         },
         Status::broken},
        {"no tool", [&] { fs::remove(tool_); }, Status::bundledCLIUnavailable},
        {"tool not executable", [&] { fs::permissions(tool_, fs::perms::owner_read); }, Status::bundledCLIUnavailable},
    };
    for (const Row& row : rows) {
        // Each row starts from an emptied folder with an executable tool. The row's own step comes
        // last, so that it can remove the tool or change its permissions.
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        CLICommandInstallationTest::file(tool_);
        fs::permissions(tool_, fs::perms::owner_all);
        row.arrange();
        EXPECT_EQ(service()->status(), row.status) << row.name;
    }
    EXPECT_EQ(label(Status::conflict), "Name conflict");
    EXPECT_EQ(detail(Status::installed), "Run vantoril from Terminal.");
}

TEST_F(CLICommandInstallationTest, InstallsRepairsAndRemovesItsOwnLinks) {
    // Nothing there: the folder is made and the link written.
    auto installer = service();
    EXPECT_EQ(run(installer->install()), std::nullopt);
    EXPECT_EQ(target(command_), tool_);
    EXPECT_EQ(installer->status(), Status::installed);
    EXPECT_FALSE(installer->isOperationInProgress());

    // A relocated link is repaired, then removed.
    fs::remove(command_);
    // The old link had to go first, since create_symlink throws when its path is taken.
    link(command_, relocatable_);
    installer = service();
    EXPECT_EQ(run(installer->install()), std::nullopt);
    EXPECT_EQ(target(command_), tool_);
    EXPECT_EQ(run(installer->remove()), std::nullopt);
    // symlink_status looks at the link itself. A plain exists() follows it, and would also be
    // false for a dangling link that was left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(command_)));
    EXPECT_EQ(installer->status(), Status::notInstalled);

    // The older per-user link moves to the system path.
    link(legacy_, tool_);
    installer = service();
    EXPECT_EQ(installer->status(), Status::legacyInstalled);
    EXPECT_EQ(run(installer->install()), std::nullopt);
    EXPECT_EQ(target(command_), tool_);
    // Installing at the system path also takes the legacy link away. Were it left, the status
    // would stay legacyInstalled, as the table above shows for both links together.
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacy_)));
    EXPECT_EQ(installer->status(), Status::installed);
    EXPECT_TRUE(runner_.calls.empty()) << "a writable folder needs no administrator";
}

TEST_F(CLICommandInstallationTest, NeverTouchesWhatIsNotItsOwn) {
    file(command_);
    auto installer = service();
    EXPECT_EQ(run(installer->install()), Kind::conflict);
    EXPECT_EQ(run(installer->remove()), Kind::conflict);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(command_)));

    // A broken installation cannot be installed but can be removed.
    fs::remove(command_);
    // The link still names the tool's path after the tool is deleted, so the service knows it as
    // its own and may remove it. Installing needs the tool itself and is refused.
    link(command_, tool_);
    fs::remove(tool_);
    installer = service();
    EXPECT_EQ(run(installer->install()), Kind::bundledCLIUnavailable);
    EXPECT_EQ(run(installer->remove()), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(command_)));
}

TEST_F(CLICommandInstallationTest, AnInstallationTheUserCouldChangeIsRefusedBeforeAnything) {
    struct Row {
        bool identity;
        bool location;
        Status status;
        Kind error;
    };
    // When both conditions fail, the installation is reported and not the location, as the third
    // row shows.
    for (const Row& row : {Row{false, true, Status::installationUnavailable, Kind::installationUnavailable},
                           Row{true, false, Status::appLocationUnavailable, Kind::appLocationUnavailable},
                           Row{false, false, Status::installationUnavailable, Kind::installationUnavailable}}) {
        // This is the real default command path and not one in the fixture, so the refusals must
        // come before any change on disk.
        CLICommandInstallationService installer(CLICommandInstallationService::defaultCommandPath, tool_, runner_,
                                                {.installationScopeEligibility = [&] { return row.identity; },
                                                 .stableAppLocationEligibility = [&] { return row.location; }},
                                                dir_ / "home");
        EXPECT_EQ(installer.status(), row.status);
        EXPECT_EQ(run(installer.install()), row.error);
        EXPECT_EQ(run(installer.remove()), row.error);
    }
    EXPECT_TRUE(runner_.calls.empty());

    // Judged on disk: a tool outside the install prefix this build was made
    // for is not a system installation.
    CLICommandInstallationService onDisk(CLICommandInstallationService::defaultCommandPath, tool_, runner_, {},
                                         dir_ / "home");
    // With no callbacks given, the service makes its own checks, and the fixture's tool does not
    // pass them.
    EXPECT_EQ(onDisk.status(), Status::installationUnavailable);
    // Write permission for others on the folder is enough to fail the check, since whoever can
    // write there can replace the tool.
    fs::permissions(tool_.parent_path(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(CLICommandInstallationService::installationIsSystemOwned(tool_, dir_ / "prefix", ::geteuid()));
    fs::permissions(tool_.parent_path(), fs::perms::others_write, fs::perm_options::remove);
    // A loose umask may have left group or other write bits on these folders, so they are cleared
    // before the check that must succeed.
    fs::permissions(dir_.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    fs::permissions(dir_ / "prefix", fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    // The owner passed is the current user, because the fixture's files belong to whoever runs the
    // test.
    EXPECT_TRUE(CLICommandInstallationService::installationIsSystemOwned(tool_, dir_ / "prefix", ::geteuid()));
    EXPECT_FALSE(CLICommandInstallationService::installationIsInsidePrefix(tool_, dir_ / "other"));
    // The link lies inside the prefix but leads out of it, so the path must be resolved before it
    // is compared.
    link(dir_ / "prefix/bin/outside", "/bin/true");
    EXPECT_FALSE(
        CLICommandInstallationService::installationIsInsidePrefix(dir_ / "prefix/bin/outside", dir_ / "prefix"));
}

TEST_F(CLICommandInstallationTest, AFolderTheUserMayNotWriteGoesThroughTheAdministrator) {
    writable_ = false;
    auto installer = service();
    EXPECT_EQ(run(installer->install()), std::nullopt);
    EXPECT_EQ(target(command_), tool_);
    EXPECT_EQ(run(installer->remove()), std::nullopt);
    EXPECT_EQ(runner_.calls, (std::vector<std::string>{"install", "remove"}));

    // A refused prompt, or a foreign file that appeared meanwhile.
    runner_.succeed = false;
    EXPECT_EQ(run(installer->install()), Kind::administratorAuthorizationFailed);
    file(command_);
    // The runner would still fail here, yet the answer is conflict, so a foreign file takes
    // precedence over a refused prompt. The same service object notices the file, so it looks at
    // the disk again for each install.
    EXPECT_EQ(run(installer->install()), Kind::conflict);

    // The legacy link in the user's home is removed directly, never as root.
    fs::remove(command_);
    runner_.succeed = true;
    // Forgets the earlier calls, so the last check can demand exactly one.
    runner_.calls.clear();
    link(legacy_, tool_);
    installer = service();
    EXPECT_EQ(run(installer->install()), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacy_)));
    // Two paths changed but a single call was made, so the legacy link was removed without the
    // runner.
    EXPECT_EQ(runner_.calls, std::vector<std::string>{"install"});
}

TEST_F(CLICommandInstallationTest, ASecondOperationWhileTheFirstWaitsFailsAtOnce) {
    writable_ = false;
    std::promise<void> release;
    // The runner's task waits on a copy of this future, which is why it is shared.
    runner_.gate = release.get_future().share();
    auto installer = service();
    auto first = installer->install();
    first.start(executor_);
    // Returns once nothing is ready to run, which leaves the first operation parked at the gate.
    executor_.runUntilIdle();
    EXPECT_TRUE(installer->isOperationInProgress());
    try {
        // The error comes from the call itself, before any operation exists to be started.
        auto second = installer->install();
        ADD_FAILURE() << "no error";
    } catch (const CLICommandInstallationError& error) {
        EXPECT_EQ(error.kind(), Kind::operationInProgress);
    }
    EXPECT_THROW((void)installer->remove(), CLICommandInstallationError);
    // Released after both refusals. Opened sooner, the gate could let the first operation end and
    // the later calls would no longer be refused.
    release.set_value();
    ASSERT_TRUE(executor_.runUntil([&] { return first.isDone(); }));
    EXPECT_EQ(installer->status(), Status::installed);
    EXPECT_FALSE(installer->isOperationInProgress());
}

}  // namespace
