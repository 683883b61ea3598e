/*
 * Mirrors the state of two services, launch at login and the terminal command, and carries out
 * changes to them. State changes after construction go through assign, which calls the observer
 * only when a value differs. A launch-at-login change reads the service, decides whether a call is
 * needed and reads the service again afterwards. A command change runs as a coroutine guarded by
 * cliInProgress_, ends in a notice or an error text, and then copies the installer's state.
 */
#include "app/system/system_integration_model.h"

#include "base/log/logger.h"
#include "app/models/application_identity.h"

namespace vantoril::app {
namespace {

const base::Logger& lifecycleLog() {
    static const base::Logger log(std::string(kApplicationID), "lifecycle");
    return log;
}

}  // namespace

// cliStatus_ is read from installer_, so installer_ must stay declared before it. The
// launch-at-login status stays unknown until the first refresh or change.
SystemIntegrationModel::SystemIntegrationModel(LaunchAtLoginControlling& launchAtLoginController,
                                               CLICommandInstalling& cliCommandInstaller)
    : launchAtLogin_(launchAtLoginController), installer_(cliCommandInstaller), cliStatus_(installer_.status()) {}

// The observer runs inside this call, after the new value is stored. Where a method assigns
// several fields, it may see the later ones still unchanged.
template <class T>
void SystemIntegrationModel::assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    if (onChange_) onChange_();
}

void SystemIntegrationModel::refreshLaunchAtLoginStatus() { assign(launchAtLoginStatus_, launchAtLogin_.status()); }

void SystemIntegrationModel::applyLaunchAtLogin(bool enabled) {
    // Decides on the service's present status, not on the stored copy, which may be out of date.
    const LaunchAtLoginStatus current = launchAtLogin_.status();
    bool call = false;
    switch (current) {
        // An entry that waits for approval is left alone whichever value is asked for.
        case LaunchAtLoginStatus::requiresApproval: break;
        case LaunchAtLoginStatus::disabled: call = enabled; break;
        case LaunchAtLoginStatus::enabled: call = !enabled; break;
        // From these states only switching on leads to a call. With failed and enabled = false,
        // nothing is called and the status just read is stored.
        case LaunchAtLoginStatus::unavailable:
        case LaunchAtLoginStatus::unknown:
        case LaunchAtLoginStatus::failed: call = enabled; break;
    }
    if (!call) {
        assign(launchAtLoginStatus_, current);
        return;
    }
    try {
        launchAtLogin_.setEnabled(enabled);
    } catch (...) {
        // Set without asking the service; the next refresh replaces it with the service's own
        // answer.
        assign(launchAtLoginStatus_, LaunchAtLoginStatus::failed);
        if (onNotice) onNotice("Launch at login could not be updated");
        lifecycleLog().error("Launch at login update failed");
        return;
    }
    // Read back instead of assumed, so the field shows what the service reports after the change.
    assign(launchAtLoginStatus_, launchAtLogin_.status());
}

void SystemIntegrationModel::launchAtLoginPreferenceChanged(bool enabled, bool onboardingComplete) {
    if (!onboardingComplete) {
        refreshLaunchAtLoginStatus();
        return;
    }
    applyLaunchAtLogin(enabled);
}

void SystemIntegrationModel::copyInstallerState() {
    assign(cliStatus_, installer_.status());
    assign(cliInProgress_, installer_.isOperationInProgress());
}

void SystemIntegrationModel::refreshCLICommandInstallationStatus() {
    installer_.refreshStatus();
    copyInstallerState();
    // A refresh also drops the error text of the last failed operation.
    assign(cliError_, std::optional<std::string>());
}

base::Async<void> SystemIntegrationModel::installCLICommand() { return runCLIOperation(true); }
base::Async<void> SystemIntegrationModel::removeCLICommand() { return runCLIOperation(false); }

base::Async<void> SystemIntegrationModel::runCLIOperation(bool install) {
    // The flag is tested and set with no suspension between, which is enough on the model's single
    // thread.
    if (cliInProgress_) co_return;
    assign(cliInProgress_, true);
    assign(cliError_, std::optional<std::string>());
    // The exception is kept beyond the handler so that success and failure both reach the state
    // copy at the end.
    std::exception_ptr failure;
    try {
        if (install) {
            co_await installer_.install();
        } else {
            co_await installer_.remove();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        assign(cliError_, std::optional<std::string>(failureNotice(failure)));
    } else if (onNotice) {
        onNotice(install ? "vantoril command installed" : "vantoril command removed");
    }
    // Replaces the in-progress flag set above with the installer's own, after the notice has gone
    // out.
    copyInstallerState();
}

// Rethrows the stored exception to sort it by type, so error must not be null. Exceptions of other
// types and operationFailed get the general text at the end.
std::string SystemIntegrationModel::failureNotice(const std::exception_ptr& error) {
    using Kind = CLICommandInstallationError::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const CLICommandInstallationError& e) {
        switch (e.kind()) {
            case Kind::operationInProgress: return "A CLI installation change is already in progress";
            case Kind::bundledCLIUnavailable: return "This app build does not include the CLI";
            case Kind::installationUnavailable: return "Install the command from a system-wide Vantoril installation";
            case Kind::appLocationUnavailable:
                return "Install Vantoril in its system location before installing the command";
            case Kind::conflict: return "The vantoril command name is already in use";
            case Kind::administratorAuthorizationFailed:
                return "CLI installation was canceled or could not be authorized";
            case Kind::administratorPromptDismissed: return "The administrator prompt was closed; nothing was changed";
            case Kind::administratorNotAuthorized: return "The change was not authorized; nothing was changed";
            case Kind::administratorHelperMissing: return "The command-line link helper is missing; reinstall Vantoril";
            case Kind::operationFailed: break;
        }
    } catch (...) {}
    return "CLI installation could not be changed";
}

}  // namespace vantoril::app
