/*
 * Drives the model that ties launch at login and the command-line link to the user interface,
 * against two scripted services and once against a real autostart entry. Calls go into the model,
 * which asks the service, keeps the resulting status and sends short notices through onNotice; the
 * tests compare the calls, the status and the notices. The command operations are coroutines run
 * on a manual executor, and a shared future can hold one of them in the middle.
 */
#include "app/system/system_integration_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/concurrency/manual_executor.h"
#include "base/concurrency/task.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
namespace fs = std::filesystem;
using Login = LaunchAtLoginStatus;

class ScriptedLogin : public LaunchAtLoginControlling {
public:
    Login current = Login::disabled;
    bool fail = false;
    std::vector<bool> calls;
    Login status() const override { return current; }
    // The call is recorded before the throw, so refused attempts count too, and current keeps its
    // old value on failure.
    void setEnabled(bool enabled) override {
        calls.push_back(enabled);
        if (fail) throw std::runtime_error("refused");
        current = enabled ? Login::enabled : Login::disabled;
    }
};

class ScriptedInstaller : public CLICommandInstalling {
public:
    CLICommandInstallationStatus current = CLICommandInstallationStatus::notInstalled;
    bool inProgress = false;
    int installs = 0;
    std::optional<CLICommandInstallationError::Kind> failure;
    // A default-constructed shared_future is not valid, and run() then goes ahead without waiting.
    std::shared_future<void> gate;

    CLICommandInstallationStatus status() const override { return current; }
    bool isOperationInProgress() const override { return inProgress; }
    // No coroutine itself: the count and the progress flag change at the call, and the rest
    // happens in run().
    base::Async<void> install() override {
        ++installs;
        inProgress = true;
        return run(CLICommandInstallationStatus::installed);
    }
    base::Async<void> remove() override {
        inProgress = true;
        return run(CLICommandInstallationStatus::notInstalled);
    }
    void refreshStatus() override {}

private:
    base::Async<void> run(CLICommandInstallationStatus after) {
        if (gate.valid()) {
            std::shared_future<void> wait = gate;
            // The blocking wait sits in a Task of its own that is awaited, which leaves the test's
            // executor free to run a second operation meanwhile.
            base::Task<void> waiting([wait] { wait.wait(); });
            co_await std::move(waiting);
        }
        // Cleared before the throw, so a failed operation does not leave the installer busy.
        inProgress = false;
        if (failure) throw CLICommandInstallationError(*failure);
        current = after;
    }
};

class SystemIntegrationModelTest : public ::testing::Test {
protected:
    SystemIntegrationModelTest() {
        model_.onNotice = [this](const std::string& text) { notices_.push_back(text); };
    }
    void finish(base::Async<void> operation) {
        operation.start(executor_);
        ASSERT_TRUE(executor_.runUntil([&] { return operation.isDone(); }));
        // Rethrows what the operation failed with, so an unexpected error fails the test.
        operation.result();
    }

    ScriptedLogin login_;
    ScriptedInstaller installer_;
    SystemIntegrationModel model_{login_, installer_};
    std::vector<std::string> notices_;
    base::ManualExecutor executor_;
};

TEST_F(SystemIntegrationModelTest, LaunchAtLoginIsChangedOnlyWhenItDiffers) {
    struct Row {
        Login current;
        bool wanted;
        std::vector<bool> calls;
        Login result;
    };
    // Approval pending counts as already on when true is wanted and is left alone when false is
    // wanted. Unavailable and unknown lead to a call for true and none for false: {unavailable,
    // true} records one true, and the double then answers enabled.
    const Row rows[] = {
        {Login::requiresApproval, false, {}, Login::requiresApproval},
        {Login::requiresApproval, true, {}, Login::requiresApproval},
        {Login::disabled, false, {}, Login::disabled},
        {Login::enabled, true, {}, Login::enabled},
        {Login::disabled, true, {true}, Login::enabled},
        {Login::enabled, false, {false}, Login::disabled},
        {Login::unavailable, true, {true}, Login::enabled},
        {Login::unknown, true, {true}, Login::enabled},
        {Login::unavailable, false, {}, Login::unavailable},
        {Login::unknown, false, {}, Login::unknown},
    };
    for (const Row& row : rows) {
        login_.current = row.current;
        login_.calls.clear();
        model_.applyLaunchAtLogin(row.wanted);
        EXPECT_EQ(login_.calls, row.calls) << static_cast<int>(row.current) << " " << row.wanted;
        // Rows without a call still expect the row's own status, so the model must read the
        // service again even when it changes nothing.
        EXPECT_EQ(model_.launchAtLoginStatus(), row.result);
    }
    EXPECT_TRUE(notices_.empty());
}

TEST_F(SystemIntegrationModelTest, ThePreferenceTouchesTheEntryOnlyAfterOnboarding) {
    model_.launchAtLoginPreferenceChanged(true, /*onboardingComplete=*/false);
    EXPECT_TRUE(login_.calls.empty());
    EXPECT_EQ(model_.launchAtLoginStatus(), Login::disabled);
    // The same value as before must now go through; the earlier call may not make it look
    // unchanged.
    model_.launchAtLoginPreferenceChanged(true, /*onboardingComplete=*/true);
    EXPECT_EQ(login_.calls, std::vector<bool>{true});
    EXPECT_EQ(model_.launchAtLoginStatus(), Login::enabled);
}

TEST_F(SystemIntegrationModelTest, AFailedRegistrationSetsFailedAndTellsTheUserOnce) {
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    login_.fail = true;
    model_.applyLaunchAtLogin(true);
    // The double still says disabled, since it throws before changing anything; failed has to come
    // from the model.
    EXPECT_EQ(model_.launchAtLoginStatus(), Login::failed);
    EXPECT_EQ(notices_, std::vector<std::string>{"Launch at login could not be updated"});
    EXPECT_TRUE(sink->contains("Launch at login update failed"));
}

TEST_F(SystemIntegrationModelTest, TheRealAutostartEntryBehindTheModel) {
    test_support::TempDir dir;
    LaunchAtLoginService service(platform::desktop::AutostartEntry(
        {"org.vantoril.Vantoril", "Vantoril", "/usr/bin/vantoril", {}, dir / "autostart", {}}));
    SystemIntegrationModel model(service, installer_);
    model.refreshLaunchAtLoginStatus();
    EXPECT_EQ(model.launchAtLoginStatus(), Login::disabled);
    model.applyLaunchAtLogin(true);
    EXPECT_EQ(model.launchAtLoginStatus(), Login::enabled);
    EXPECT_TRUE(fs::exists(dir / "autostart/org.vantoril.Vantoril.desktop"));
    model.applyLaunchAtLogin(false);
    EXPECT_EQ(model.launchAtLoginStatus(), Login::disabled);

    // A folder the entry cannot be written to: failed, with the notice.
    fs::remove_all(dir / "autostart");
    // A plain file where the folder should be stops the entry from being written, whatever rights
    // the test runs with.
    std::ofstream(dir / "autostart") << "in the way";
    model.onNotice = [this](const std::string& text) { notices_.push_back(text); };
    model.applyLaunchAtLogin(true);
    EXPECT_EQ(model.launchAtLoginStatus(), Login::failed);
    EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(SystemIntegrationModelTest, CommandOperationsRunOnceAndReportShortTexts) {
    std::promise<void> release;
    installer_.gate = release.get_future().share();
    auto first = model_.installCLICommand();
    first.start(executor_);
    // Runs the first install up to the closed gate and returns, since nothing else is ready.
    executor_.runUntilIdle();
    EXPECT_TRUE(model_.isCLICommandInstallationInProgress());
    // The gate is still closed, so finish() could not complete if this call waited for or joined
    // the first install.
    finish(model_.installCLICommand());  // returns at once
    EXPECT_EQ(installer_.installs, 1);
    release.set_value();
    ASSERT_TRUE(executor_.runUntil([&] { return first.isDone(); }));
    EXPECT_EQ(model_.cliCommandInstallationStatus(), CLICommandInstallationStatus::installed);
    EXPECT_FALSE(model_.isCLICommandInstallationInProgress());
    EXPECT_EQ(notices_, std::vector<std::string>{"vantoril command installed"});

    // An empty future opens the way for the removals below.
    installer_.gate = {};
    using Kind = CLICommandInstallationError::Kind;
    struct Row {
        Kind kind;
        const char* text;
    };
    for (const Row& row :
         {Row{Kind::administratorAuthorizationFailed, "CLI installation was canceled or could not be authorized"},
          Row{Kind::administratorPromptDismissed, "The administrator prompt was closed; nothing was changed"},
          Row{Kind::administratorNotAuthorized, "The change was not authorized; nothing was changed"},
          Row{Kind::administratorHelperMissing, "The command-line link helper is missing; reinstall Vantoril"},
          Row{Kind::conflict, "The vantoril command name is already in use"},
          Row{Kind::operationFailed, "CLI installation could not be changed"}}) {
        installer_.failure = row.kind;
        // Removal shares the texts of installation, so operationFailed reads as an installation
        // that could not be changed here too.
        finish(model_.removeCLICommand());
        EXPECT_EQ(model_.cliCommandInstallationError(), std::optional<std::string>(row.text));
    }
    // The one notice is that of the successful install.
    EXPECT_EQ(notices_.size(), 1u) << "failures send no notice";
    model_.refreshCLICommandInstallationStatus();
    EXPECT_FALSE(model_.cliCommandInstallationError().has_value());
}

}  // namespace
