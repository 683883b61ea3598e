#pragma once
// The state of the two system integrations the settings offer, launch at
// login and the terminal command, and the one place that changes them.
// Results the user should notice leave as short notices through onNotice.
//
// Bound to one thread (the GUI thread); observers are called on it, only on
// a real change. Both services outlive the model.
#include <functional>
#include <optional>
#include <string>

#include "app/system/cli_command_installation.h"
#include "app/system/launch_at_login.h"
#include "base/concurrency/coroutine.h"

namespace vantoril::app {

class SystemIntegrationModel {
public:
    SystemIntegrationModel(LaunchAtLoginControlling& launchAtLoginController,
                           CLICommandInstalling& cliCommandInstaller);

    LaunchAtLoginStatus launchAtLoginStatus() const noexcept { return launchAtLoginStatus_; }
    CLICommandInstallationStatus cliCommandInstallationStatus() const noexcept { return cliStatus_; }
    bool isCLICommandInstallationInProgress() const noexcept { return cliInProgress_; }
    const std::optional<std::string>& cliCommandInstallationError() const noexcept { return cliError_; }

    std::function<void(const std::string&)> onNotice;
    void setObserver(std::function<void()> observer) { onChange_ = std::move(observer); }

    void refreshLaunchAtLoginStatus();
    void applyLaunchAtLogin(bool enabled);
    // After the launch-at-login preference was stored: before onboarding is
    // complete only the status is read (completing onboarding applies the
    // preference); afterwards the entry follows the preference.
    void launchAtLoginPreferenceChanged(bool enabled, bool onboardingComplete);
    void refreshCLICommandInstallationStatus();
    // A second call while one runs returns at once.
    base::Async<void> installCLICommand();
    base::Async<void> removeCLICommand();

    // The short settings text for a failed command operation.
    static std::string failureNotice(const std::exception_ptr& error);

private:
    base::Async<void> runCLIOperation(bool install);
    template <class T>
    void assign(T& field, T value);
    void copyInstallerState();

    LaunchAtLoginControlling& launchAtLogin_;
    CLICommandInstalling& installer_;
    LaunchAtLoginStatus launchAtLoginStatus_ = LaunchAtLoginStatus::unknown;
    CLICommandInstallationStatus cliStatus_;
    bool cliInProgress_ = false;
    std::optional<std::string> cliError_;
    std::function<void()> onChange_;
};

}  // namespace vantoril::app
