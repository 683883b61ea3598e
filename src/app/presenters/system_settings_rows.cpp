/*
 * Turns installation, permission and shortcut states into plain row values, so a settings view can
 * draw them without deciding anything itself. The command row is put together from two separate
 * switches over the same status, one for symbol and tint and one for buttons, so a new status has
 * to be considered in both. The permission row starts from defaults, and each state overrides only
 * what differs. Nothing is stored between calls.
 */
#include "app/presenters/system_settings_rows.h"

namespace vantoril::app {

namespace {

// The symbol is a view, which works because cliRowLook fills it from string literals that live as
// long as the program; make copies it into the row's own string.
struct CLIRowLook {
    std::string_view symbol;
    RowTint tint;
};

CLIRowLook cliRowLook(CLICommandInstallationStatus status) {
    using S = CLICommandInstallationStatus;
    switch (status) {
        case S::unknown: return {"clock", RowTint::secondary};
        case S::notInstalled: return {"terminal", RowTint::secondary};
        case S::legacyInstalled: return {"arrow.right.circle.fill", RowTint::warning};
        case S::installed: return {"checkmark.circle.fill", RowTint::success};
        case S::relocated: return {"arrow.triangle.2.circlepath.circle.fill", RowTint::warning};
        // These three look alike but differ in what the user can do: broken offers Uninstall,
        // conflict offers Check Again, and bundledCLIUnavailable has no button.
        case S::broken:
        case S::conflict:
        case S::bundledCLIUnavailable: return {"exclamationmark.triangle.fill", RowTint::warning};
        case S::installationUnavailable:
        case S::appLocationUnavailable: return {"lock.fill", RowTint::secondary};
    }
    // Reached only by a value outside the listed cases, which then looks like unknown instead of
    // running off the end of the function.
    return {"clock", RowTint::secondary};
}

// Install, Move and Repair all carry the same install action, so only the title tells them apart;
// whoever handles the action can't see which one was pressed.
std::vector<CLIRowButton> cliRowButtons(CLICommandInstallationStatus status) {
    using S = CLICommandInstallationStatus;
    const CLIRowButton uninstall{"Uninstall\u2026", CLIRowAction::confirmUninstall};
    switch (status) {
        case S::notInstalled: return {{"Install\u2026", CLIRowAction::install}};
        case S::legacyInstalled: return {{"Move\u2026", CLIRowAction::install}};
        case S::installed:
        case S::broken: return {uninstall};
        case S::relocated: return {{"Repair\u2026", CLIRowAction::install}, uninstall};
        case S::conflict: return {{"Check Again", CLIRowAction::refresh}};
        // Covers unknown and the three unavailable states. A status added later also lands here
        // without a button until it gets its own case.
        default: return {};
    }
}

}  // namespace

CLICommandRowPresentation CLICommandRowPresentation::make(CLICommandInstallationStatus status, bool inProgress,
                                                          const std::optional<std::string>& error) {
    const auto look = cliRowLook(status);
    CLICommandRowPresentation row;
    row.label = std::string(app::label(status));
    row.detail = std::string(app::detail(status));
    row.symbol = std::string(look.symbol);
    row.tint = look.tint;
    // The buttons are filled in during progress too and only disabled below, so the set of buttons
    // depends on the status alone.
    row.buttons = cliRowButtons(status);
    row.showsProgress = inProgress;
    row.buttonsEnabled = !inProgress;
    // Both error fields are set together or stay empty together, whatever the status is.
    if (error) {
        row.error = *error;
        row.errorAccessibilityLabel = "Command-line error: " + *error;
    }
    return row;
}

PermissionRowPresentation PermissionRowPresentation::make(PermissionState state, std::string_view requestTitle,
                                                          const std::optional<std::string>& detail, bool hasRepair) {
    PermissionRowPresentation row;
    row.mainButtonTitle = "Settings";
    row.mainAction = PermissionRowAction::openSettings;
    switch (state) {
        case PermissionState::notDetermined:
            row.pillText = "Not requested";
            row.mainButtonTitle = std::string(requestTitle);
            row.mainAction = PermissionRowAction::request;
            break;
        case PermissionState::granted:
            row.pillText = "Granted";
            row.pillTint = RowTint::success;
            break;
        // Sets no tint, so the warning default of the struct stays, as it does for notDetermined.
        case PermissionState::denied: row.pillText = "Required"; break;
    }
    const bool granted = state == PermissionState::granted;
    // A granted permission drops both the repair offer and the detail, even when the caller passes
    // them.
    row.showsRepair = hasRepair && !granted;
    if (!granted) row.detail = detail;
    return row;
}

PermissionRowPresentation systemAudioRow() {
    PermissionRowPresentation row;
    row.pillText = "Meetings only";
    row.pillTint = RowTint::secondary;
    row.detail =
        "Recorded only while a meeting records, from the sound server's monitor of the default output: what your "
        "speakers or headphones play. Nothing needs to be allowed.";
    return row;
}

std::optional<std::string> accessibilityDetail(const GlobalShortcutStatus& status, std::string_view shortcutText) {
    auto presentation = GlobalShortcutStatusPresentation::make(status, shortcutText);
    if (!presentation) {
        // On Wayland the road in use is worth knowing while it works too.
        if (status.route.empty()) return std::nullopt;
        // With the text "Ctrl+Space" and the route "the portal" this reads "Ctrl+Space works in
        // every app through the portal."
        return std::string(shortcutText) + " works in every app through " + status.route + ".";
    }
    return presentation->detail;
}

bool accessibilityRepairOffered(AccessibilityGrantDiagnosis diagnosis) {
    return diagnosis == AccessibilityGrantDiagnosis::lost ||
           diagnosis == AccessibilityGrantDiagnosis::lostAfterSigningChange;
}

}  // namespace vantoril::app
