#pragma once
// The terminal command "vantoril": a symbolic link at /usr/local/bin/vantoril
// whose text is the absolute path of the installed command-line tool. The
// service inspects what lies there and at the older per-user place
// (~/.local/bin/vantoril), installs, repairs and removes the link, and never
// touches a file it does not recognise as its own. It writes directly when
// the user may write the folder, and otherwise asks the administrator route.
//
// It offers installation only for a system-wide installation: the tool
// inside the install prefix, owned by root and writable by no one else, so a
// system folder never links to something the user could change.
//
// Bound to one thread (the GUI thread); install and remove suspend only
// while the administrator route runs.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string_view>

#include "base/concurrency/coroutine.h"
#include "base/error/error.h"

namespace vantoril::app {

enum class CLICommandInstallationStatus {
    unknown,
    notInstalled,
    legacyInstalled,
    installed,
    relocated,
    broken,
    conflict,
    bundledCLIUnavailable,
    installationUnavailable,
    appLocationUnavailable,
};
std::string_view label(CLICommandInstallationStatus status);
std::string_view detail(CLICommandInstallationStatus status);

class CLICommandInstallationError : public base::Error {
public:
    enum class Kind {
        operationInProgress,
        bundledCLIUnavailable,
        installationUnavailable,
        appLocationUnavailable,
        conflict,
        administratorAuthorizationFailed,  // authorised, but the helper failed
        administratorPromptDismissed,      // the user closed the password prompt
        administratorNotAuthorized,        // the password was wrong or the policy says no
        administratorHelperMissing,        // the installed link helper is not there
        operationFailed,
    };
    explicit CLICommandInstallationError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// What an installer does, as the settings see it.
class CLICommandInstalling {
public:
    virtual ~CLICommandInstalling() = default;
    virtual CLICommandInstallationStatus status() const = 0;
    virtual bool isOperationInProgress() const = 0;
    virtual base::Async<void> install() = 0;
    virtual base::Async<void> remove() = 0;
    virtual void refreshStatus() = 0;
};

// The privileged route for a folder the user may not write.
class CLICommandAdministratorRunning {
public:
    virtual ~CLICommandAdministratorRunning() = default;
    virtual base::Async<void> install(std::filesystem::path commandPath, std::filesystem::path bundledCLIPath) = 0;
    virtual base::Async<void> remove(std::filesystem::path commandPath, std::filesystem::path bundledCLIPath) = 0;
};

struct CLICommandInstallationOptions {
    // Replaces the writability probe of a folder.
    std::function<bool(const std::filesystem::path&)> directWriteEligibility;
    // Replace the system-installation and install-prefix checks.
    std::function<bool()> installationScopeEligibility;
    std::function<bool()> stableAppLocationEligibility;
    std::optional<std::filesystem::path> legacyCommandPath;
    std::optional<std::filesystem::path> relocatableCLIPath;
};

class CLICommandInstallationService : public CLICommandInstalling {
public:
    static const std::filesystem::path defaultCommandPath;  // /usr/local/bin/vantoril
    static std::filesystem::path defaultLegacyCommandPath(const std::filesystem::path& home);

    // With the default command path, the legacy place and the installation
    // checks apply; any other command path (an isolated test folder) has
    // neither unless given. The runner outlives the service.
    CLICommandInstallationService(std::filesystem::path commandPath, std::filesystem::path bundledCLIPath,
                                  CLICommandAdministratorRunning& runner, CLICommandInstallationOptions options = {},
                                  std::filesystem::path home = {});

    CLICommandInstallationStatus status() const override { return status_; }
    bool isOperationInProgress() const override { return inProgress_; }
    // Throw CLICommandInstallationError.
    base::Async<void> install() override;
    base::Async<void> remove() override;
    void refreshStatus() override { status_ = inspectedStatus(); }

    // The tool and every folder from the prefix down to it are owned by root
    // (or `owner`) and writable by no one else.
    static bool installationIsSystemOwned(const std::filesystem::path& tool, const std::filesystem::path& prefix,
                                          uid_t owner = 0);
    // The tool's real path lies inside the real install prefix.
    static bool installationIsInsidePrefix(const std::filesystem::path& tool, const std::filesystem::path& prefix);

    enum class ManagedEntry { missing, bundledLink, relocatedLink, foreign, unreadable };
    ManagedEntry managedEntry(const std::filesystem::path& path) const;

private:
    using Kind = CLICommandInstallationError::Kind;

    bool bundledCLIIsAvailable() const;
    bool canWriteDirectly(const std::filesystem::path& folder) const;
    CLICommandInstallationStatus inspectedStatus() const;
    CLICommandInstallationError mappedError(Kind fallback, bool requiresBundledCLI) const;
    void removeOwnedLinkAfterRecheck(const std::filesystem::path& path, bool requiresBundledCLI) const;
    void removeLegacyLinkAfterRecheck() const;
    void installDirectly() const;
    // The command's and the legacy link's entries, once the scope allows the
    // change and neither is foreign or unreadable (else throws).
    std::pair<ManagedEntry, ManagedEntry> changeableEntries() const;
    // The change through the administrator route; the route's own answer
    // (prompt closed, not authorised, helper missing) reaches the user as it is.
    base::Async<void> runAdministrator(bool install);
    // Ends every install and removal, whatever its outcome: a fresh
    // inspection and the flag cleared.
    struct OperationEnd {
        CLICommandInstallationService& service;
        ~OperationEnd();
    };
    base::Async<void> runInstall();
    base::Async<void> runRemove();

    std::filesystem::path commandPath_;
    std::filesystem::path bundledCLIPath_;
    CLICommandAdministratorRunning& runner_;
    std::function<bool(const std::filesystem::path&)> directWriteEligibility_;
    std::optional<CLICommandInstallationError::Kind> installationScopeError_;
    std::optional<std::filesystem::path> legacyCommandPath_;
    std::optional<std::filesystem::path> relocatableCLIPath_;
    CLICommandInstallationStatus status_ = CLICommandInstallationStatus::unknown;
    bool inProgress_ = false;
};

}  // namespace vantoril::app
