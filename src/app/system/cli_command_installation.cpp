/*
 * Links the bundled command-line tool to the command path, removes that link again, and works out
 * the status to report. The disk is the record: managedEntry() sorts what stands at a path, and
 * the status, the permission to change and the choice of error build on its answer. install() and
 * remove() claim inProgress_ and start a coroutine that works directly or through the
 * administrator runner, then checks the disk for the result. OperationEnd refreshes status_ and
 * releases the claim when the coroutine ends.
 */
#include "app/system/cli_command_installation.h"

#include "app/system/install_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vantoril::app {
namespace {

namespace fs = std::filesystem;
using Status = CLICommandInstallationStatus;

// Both pointers lead to string literals, which is why label() and detail() can return views taken
// from a temporary Texts.
struct Texts {
    const char* label;
    const char* detail;
};

Texts texts(Status status) {
    switch (status) {
        case Status::unknown: return {"Checking", "The CLI installation status is not available yet."};
        case Status::notInstalled: return {"Not installed", "Install the vantoril command to use it from Terminal."};
        case Status::legacyInstalled:
            return {"Older install",
                    "The command uses the older ~/.local/bin link. Move it to the standard system path."};
        case Status::installed: return {"Installed", "Run vantoril from Terminal."};
        case Status::relocated:
            return {"Repair needed", "The command points to another Vantoril installation. Repair or uninstall it."};
        case Status::broken:
            return {"Broken installation",
                    "The installed link points to this app, but its CLI is missing. You can uninstall the link."};
        case Status::conflict:
            return {"Name conflict",
                    "Another file or link uses the vantoril command name. Remove it yourself, then check again."};
        case Status::bundledCLIUnavailable:
            return {"CLI unavailable", "This copy of Vantoril does not include the command-line tool."};
        case Status::installationUnavailable:
            return {"Release app required",
                    "Install the command from a system-wide Vantoril installation that only the administrator can "
                    "change."};
        case Status::appLocationUnavailable:
            return {"Move app first", "Install Vantoril in its system location first."};
    }
    // Reached by a value outside the enumerators. Keeping this out of a default case lets the
    // compiler warn about a new enumerator without texts.
    return {"Checking", "The CLI installation status is not available yet."};
}

const char* description(CLICommandInstallationError::Kind kind) {
    using Kind = CLICommandInstallationError::Kind;
    switch (kind) {
        case Kind::operationInProgress: return "A CLI installation operation is already in progress.";
        case Kind::bundledCLIUnavailable: return "This copy of Vantoril does not include the command-line tool.";
        case Kind::installationUnavailable:
            return "Command-line installation is available only from a system-wide Vantoril installation.";
        case Kind::appLocationUnavailable:
            return "Install Vantoril in its system location before installing the command-line tool.";
        case Kind::conflict: return "Another file or link uses the vantoril command name.";
        case Kind::administratorAuthorizationFailed:
            return "Vantoril could not complete the administrator-authorized operation.";
        case Kind::administratorPromptDismissed:
            return "The administrator password prompt was closed; nothing was changed.";
        case Kind::administratorNotAuthorized: return "The change was not authorized; nothing was changed.";
        case Kind::administratorHelperMissing:
            return "The command-line link helper is missing from this installation; reinstall Vantoril.";
        case Kind::operationFailed: return "Vantoril could not update the command-line tool installation.";
    }
    return "Vantoril could not update the command-line tool installation.";
}

const char* kindLabel(CLICommandInstallationError::Kind kind) {
    using Kind = CLICommandInstallationError::Kind;
    switch (kind) {
        case Kind::operationInProgress: return "operationInProgress";
        case Kind::bundledCLIUnavailable: return "bundledCLIUnavailable";
        case Kind::installationUnavailable: return "installationUnavailable";
        case Kind::appLocationUnavailable: return "appLocationUnavailable";
        case Kind::conflict: return "conflict";
        case Kind::administratorAuthorizationFailed: return "administratorAuthorizationFailed";
        case Kind::administratorPromptDismissed: return "administratorPromptDismissed";
        case Kind::administratorNotAuthorized: return "administratorNotAuthorized";
        case Kind::administratorHelperMissing: return "administratorHelperMissing";
        case Kind::operationFailed: return "operationFailed";
    }
    return "operationFailed";
}

// Compares whole components, so /usr/localx/tool is not within /usr/local although the text begins
// alike. The folder counts as within itself. Links and ".." are not resolved here, so callers pass
// canonical paths.
bool isWithin(const fs::path& path, const fs::path& folder) {
    auto [end, ignored] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Owned by `owner` (or root) and writable only by its owner.
bool isTrusted(const fs::path& path, uid_t owner) {
    // A path that cannot be examined fails. The mask looks for write permission of group and
    // others: mode 0755 has no bit of 0022 and passes, 0775 has 0020 and fails.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return (info.st_uid == owner || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string_view label(Status status) { return texts(status).label; }
std::string_view detail(Status status) { return texts(status).detail; }

CLICommandInstallationError::CLICommandInstallationError(Kind kind)
    : base::Error("Vantoril.CLICommandInstallationError", kindLabel(kind), static_cast<int>(kind), description(kind)),
      kind_(kind) {}

const fs::path CLICommandInstallationService::defaultCommandPath = "/usr/local/bin/vantoril";

fs::path CLICommandInstallationService::defaultLegacyCommandPath(const fs::path& home) {
    return home / ".local/bin/vantoril";
}

// Both paths are resolved first, so a link inside the prefix that leads out of it is judged by its
// target. A path that does not exist gives false. The prefix itself is ruled out separately
// because isWithin() accepts equal paths.
bool CLICommandInstallationService::installationIsInsidePrefix(const fs::path& tool, const fs::path& prefix) {
    std::error_code error;
    fs::path realTool = fs::canonical(tool, error);
    if (error) return false;
    fs::path realPrefix = fs::canonical(prefix, error);
    if (error) return false;
    return realTool != realPrefix && isWithin(realTool, realPrefix);
}

// Checks the tool and each folder above it up to and including the prefix: for /usr/lib/app/tool
// and prefix /usr that is the tool, /usr/lib/app, /usr/lib and /usr. The folders matter because
// whoever can write to one can replace what it contains, whatever the tool's own mode.
bool CLICommandInstallationService::installationIsSystemOwned(const fs::path& tool, const fs::path& prefix,
                                                              uid_t owner) {
    std::error_code error;
    fs::path realTool = fs::canonical(tool, error);
    if (error) return false;
    fs::path realPrefix = fs::canonical(prefix, error);
    if (error || !isWithin(realTool, realPrefix)) return false;
    for (fs::path step = realTool;; step = step.parent_path()) {
        if (!isTrusted(step, owner)) return false;
        if (step == realPrefix || step == step.parent_path()) break;
    }
    return true;
}

// Paths are normalised because managedEntry() compares them with the link text as written:
// /opt/app/../app/tool becomes /opt/app/tool, which is also the text installDirectly() puts into
// the link.
CLICommandInstallationService::CLICommandInstallationService(fs::path commandPath, fs::path bundledCLIPath,
                                                             CLICommandAdministratorRunning& runner,
                                                             CLICommandInstallationOptions options, fs::path home)
    : commandPath_(commandPath.lexically_normal()),
      bundledCLIPath_(bundledCLIPath.lexically_normal()),
      runner_(runner),
      directWriteEligibility_(std::move(options.directWriteEligibility)) {
    // The scope checks and the assumed link in the home folder belong to the default command path.
    // For another path no scope is checked, and a legacy link is considered only when the options
    // name one.
    if (commandPath_ == defaultCommandPath) {
        legacyCommandPath_ = options.legacyCommandPath ? options.legacyCommandPath->lexically_normal()
                                                       : defaultLegacyCommandPath(home).lexically_normal();
        if (options.relocatableCLIPath) relocatableCLIPath_ = options.relocatableCLIPath->lexically_normal();
        // Without a given check the installation is judged as it lies on
        // disk, against the install prefix this build was made for.
        const fs::path prefix = InstallLayout::prefix();
        bool identity = options.installationScopeEligibility ? options.installationScopeEligibility()
                                                             : installationIsSystemOwned(bundledCLIPath_, prefix);
        bool location = options.stableAppLocationEligibility ? options.stableAppLocationEligibility()
                                                             : installationIsInsidePrefix(bundledCLIPath_, prefix);
        // A tool that fails both checks is reported as installationUnavailable. Once an error is
        // set here, inspectedStatus() reports it without looking at the links, and
        // changeableEntries() refuses removal as well as installation.
        if (!identity) {
            installationScopeError_ = Kind::installationUnavailable;
        } else if (!location) {
            installationScopeError_ = Kind::appLocationUnavailable;
        }
    } else {
        if (options.legacyCommandPath) legacyCommandPath_ = options.legacyCommandPath->lexically_normal();
        if (options.relocatableCLIPath) relocatableCLIPath_ = options.relocatableCLIPath->lexically_normal();
    }
    status_ = inspectedStatus();
}

CLICommandInstallationService::ManagedEntry CLICommandInstallationService::managedEntry(const fs::path& path) const {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so nothing can stand there.
        // Other failures, such as EACCES, leave open what is there and must not pass for missing.
        return errno == ENOENT || errno == ENOTDIR ? ManagedEntry::missing : ManagedEntry::unreadable;
    }
    if (!S_ISLNK(info.st_mode)) return ManagedEntry::foreign;
    std::error_code error;
    fs::path text = fs::read_symlink(path, error);
    if (error) return ManagedEntry::unreadable;
    // Compared as written, not resolved: a relative link is someone else's.
    if (text == bundledCLIPath_) return ManagedEntry::bundledLink;
    // A link to the relocatable path counts as our own, so it can be repaired or uninstalled.
    // Without such a path the same link is foreign.
    if (relocatableCLIPath_ && text == *relocatableCLIPath_) return ManagedEntry::relocatedLink;
    return ManagedEntry::foreign;
}

// Follows links, unlike managedEntry(), since the question is whether the tool can be run. Folders
// are excluded because X_OK on a folder only means that it may be searched.
bool CLICommandInstallationService::bundledCLIIsAvailable() const {
    struct stat info {};
    return ::stat(bundledCLIPath_.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
           ::access(bundledCLIPath_.c_str(), X_OK) == 0;
}

// Without a given check, the nearest existing entry decides, since installDirectly() creates
// missing folders: if /usr/local/bin is missing but /usr/local exists, write access to /usr/local
// counts. A dangling link counts as existing, and access() then fails on its target.
bool CLICommandInstallationService::canWriteDirectly(const fs::path& folder) const {
    if (directWriteEligibility_) return directWriteEligibility_(folder);
    for (fs::path step = folder;; step = step.parent_path()) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(step, error))) return ::access(step.c_str(), W_OK) == 0;
        // The root is its own parent, so the loop would not end without this test.
        if (step == step.parent_path()) return false;
    }
}

CLICommandInstallationStatus CLICommandInstallationService::inspectedStatus() const {
    if (installationScopeError_)
        return *installationScopeError_ == Kind::appLocationUnavailable ? Status::appLocationUnavailable
                                                                        : Status::installationUnavailable;
    const ManagedEntry c = managedEntry(commandPath_);
    const ManagedEntry l = legacyCommandPath_ ? managedEntry(*legacyCommandPath_) : ManagedEntry::missing;
    auto either = [&](ManagedEntry e) { return c == e || l == e; };
    // The first test that fits wins, so the order is the precedence. A foreign entry at either
    // path outranks a good link at the other: c foreign with l bundledLink is a conflict.
    if (either(ManagedEntry::foreign)) return Status::conflict;
    if (either(ManagedEntry::unreadable)) return Status::unknown;
    // Foreign and unreadable entries are already dealt with, so no own link here means that both
    // paths are empty. An own link without a usable tool is broken but can still be removed.
    if (!bundledCLIIsAvailable())
        return either(ManagedEntry::bundledLink) || either(ManagedEntry::relocatedLink) ? Status::broken
                                                                                        : Status::bundledCLIUnavailable;
    if (either(ManagedEntry::relocatedLink)) return Status::relocated;
    // Tested before the command path, so an old link left beside a good new one still reads as
    // legacyInstalled. install() then skips the new link and clears the old one.
    if (l == ManagedEntry::bundledLink) return Status::legacyInstalled;
    if (c == ManagedEntry::bundledLink) return Status::installed;
    return Status::notInstalled;
}

// Looks at the disk again after a failure, and a cause visible there outranks the fallback: a
// dismissed password prompt with a foreign file at the command path is reported as conflict.
// runRemove() passes false for requiresBundledCLI because removal has to work with the tool gone.
CLICommandInstallationError CLICommandInstallationService::mappedError(Kind fallback, bool requiresBundledCLI) const {
    if (requiresBundledCLI && !bundledCLIIsAvailable()) return CLICommandInstallationError(Kind::bundledCLIUnavailable);
    if (managedEntry(commandPath_) == ManagedEntry::foreign) return CLICommandInstallationError(Kind::conflict);
    if (legacyCommandPath_ && managedEntry(*legacyCommandPath_) == ManagedEntry::foreign)
        return CLICommandInstallationError(Kind::conflict);
    return CLICommandInstallationError(fallback);
}

// Unlinks when two looks in a row find the same kind of own link; an entry exchanged between them
// is left alone. A missing entry also ends in the throw, so callers look first.
void CLICommandInstallationService::removeOwnedLinkAfterRecheck(const fs::path& path, bool requiresBundledCLI) const {
    ManagedEntry first = managedEntry(path);
    bool owned = first == ManagedEntry::bundledLink || first == ManagedEntry::relocatedLink;
    if (owned && managedEntry(path) == first && ::unlink(path.c_str()) == 0) return;
    throw mappedError(Kind::operationFailed, requiresBundledCLI);
}

void CLICommandInstallationService::removeLegacyLinkAfterRecheck() const {
    if (!legacyCommandPath_) return;
    removeOwnedLinkAfterRecheck(*legacyCommandPath_, false);
}

void CLICommandInstallationService::installDirectly() const {
    std::error_code error;
    fs::create_directories(commandPath_.parent_path(), error);
    if (error) throw CLICommandInstallationError(Kind::operationFailed);
    switch (managedEntry(commandPath_)) {
        case ManagedEntry::bundledLink: return;
        case ManagedEntry::foreign: throw CLICommandInstallationError(Kind::conflict);
        case ManagedEntry::unreadable: throw CLICommandInstallationError(Kind::operationFailed);
        // The old link has to go first, because symlink() fails while anything holds the name. If
        // a foreign file takes the name in between, mappedError() turns that failure into
        // conflict.
        case ManagedEntry::relocatedLink: removeOwnedLinkAfterRecheck(commandPath_, true); break;
        case ManagedEntry::missing: break;
    }
    // symlink never replaces what is there, so a file that appeared since
    // the check is not overwritten.
    if (::symlink(bundledCLIPath_.c_str(), commandPath_.c_str()) != 0) throw mappedError(Kind::operationFailed, true);
}

// Not a coroutine itself: the flag is tested and set within the call, so a second install() or
// remove() is refused by a direct throw, not through the returned Async.
base::Async<void> CLICommandInstallationService::install() {
    if (inProgress_) throw CLICommandInstallationError(Kind::operationInProgress);
    inProgress_ = true;
    return runInstall();
}

// Runs after success and after an exception alike, so status_ matches the disk even when a change
// stopped halfway, and the next operation can start.
CLICommandInstallationService::OperationEnd::~OperationEnd() {
    service.status_ = service.inspectedStatus();
    service.inProgress_ = false;
}

// Gives both entries when each is missing or an own link, and throws otherwise. A foreign file at
// the legacy path therefore stops a change at the command path before anything is touched.
std::pair<CLICommandInstallationService::ManagedEntry, CLICommandInstallationService::ManagedEntry>
CLICommandInstallationService::changeableEntries() const {
    if (installationScopeError_) throw CLICommandInstallationError(*installationScopeError_);
    const ManagedEntry c = managedEntry(commandPath_);
    const ManagedEntry l = legacyCommandPath_ ? managedEntry(*legacyCommandPath_) : ManagedEntry::missing;
    if (c == ManagedEntry::foreign || l == ManagedEntry::foreign) throw CLICommandInstallationError(Kind::conflict);
    if (c == ManagedEntry::unreadable || l == ManagedEntry::unreadable)
        throw CLICommandInstallationError(Kind::operationFailed);
    return {c, l};
}

base::Async<void> CLICommandInstallationService::runAdministrator(bool install) {
    // The runner's own kinds are kept, and other exceptions become
    // administratorAuthorizationFailed. mappedError() may still replace either by what the disk
    // shows; `install` doubles as its requiresBundledCLI.
    std::optional<Kind> failure;
    try {
        if (install)
            co_await runner_.install(commandPath_, bundledCLIPath_);
        else
            co_await runner_.remove(commandPath_, bundledCLIPath_);
    } catch (const CLICommandInstallationError& error) {
        failure = error.kind();
    } catch (...) {
        failure = Kind::administratorAuthorizationFailed;
    }
    if (failure) throw mappedError(*failure, install);
}

// The legacy link goes last, once the new link is confirmed, so a failure before that leaves the
// older command in place.
base::Async<void> CLICommandInstallationService::runInstall() {
    OperationEnd end{*this};
    if (installationScopeError_) throw CLICommandInstallationError(*installationScopeError_);
    if (!bundledCLIIsAvailable()) throw CLICommandInstallationError(Kind::bundledCLIUnavailable);
    const ManagedEntry c = changeableEntries().first;
    // A relocatedLink enters here too and is replaced. A bundledLink needs no write and so no
    // administrator prompt.
    if (c != ManagedEntry::bundledLink) {
        if (canWriteDirectly(commandPath_.parent_path()))
            installDirectly();
        else
            co_await runAdministrator(true);
    }
    // The disk decides, so an administrator run that returns normally without leaving the link in
    // place is a failure.
    if (managedEntry(commandPath_) != ManagedEntry::bundledLink) throw mappedError(Kind::operationFailed, true);
    if (legacyCommandPath_) {
        // Read again because an await may lie between this and the first look. A foreign file that
        // appeared meanwhile is left there and ends in the conflict error below.
        ManagedEntry legacy = managedEntry(*legacyCommandPath_);
        if (legacy == ManagedEntry::bundledLink || legacy == ManagedEntry::relocatedLink)
            removeLegacyLinkAfterRecheck();
        if (managedEntry(*legacyCommandPath_) != ManagedEntry::missing) throw mappedError(Kind::operationFailed, true);
    }
}

base::Async<void> CLICommandInstallationService::remove() {
    if (inProgress_) throw CLICommandInstallationError(Kind::operationInProgress);
    inProgress_ = true;
    return runRemove();
}

// The bundled tool is not required, so a broken installation can be uninstalled. With both paths
// empty nothing is touched and the call succeeds.
base::Async<void> CLICommandInstallationService::runRemove() {
    OperationEnd end{*this};
    const auto [c, l] = changeableEntries();
    if (c == ManagedEntry::bundledLink || c == ManagedEntry::relocatedLink) {
        if (canWriteDirectly(commandPath_.parent_path())) {
            // An entry that vanished since changeableEntries() is what removal wants, so missing
            // is accepted here; removeOwnedLinkAfterRecheck() would throw for it.
            switch (managedEntry(commandPath_)) {
                case ManagedEntry::foreign: throw CLICommandInstallationError(Kind::conflict);
                case ManagedEntry::unreadable: throw CLICommandInstallationError(Kind::operationFailed);
                case ManagedEntry::bundledLink:
                case ManagedEntry::relocatedLink: removeOwnedLinkAfterRecheck(commandPath_, false); break;
                case ManagedEntry::missing: break;
            }
        } else {
            co_await runAdministrator(false);
        }
    }
    // The per-user link is never removed through the administrator route.
    if (l == ManagedEntry::bundledLink || l == ManagedEntry::relocatedLink) removeLegacyLinkAfterRecheck();
    // Both paths are read anew, since c and l describe the state before the change.
    bool done = managedEntry(commandPath_) == ManagedEntry::missing &&
                (!legacyCommandPath_ || managedEntry(*legacyCommandPath_) == ManagedEntry::missing);
    if (!done) throw mappedError(Kind::operationFailed, false);
}

}  // namespace vantoril::app
