#pragma once
// The command-line command row and the permission rows of the settings:
// which label, symbol, tint and buttons each state shows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/global_shortcut_status.h"
#include "app/system/cli_command_installation.h"
#include "app/system/permission_center.h"

namespace vantoril::app {

enum class RowTint { secondary, success, warning };

// --- Command-line command ---------------------------------------------------

enum class CLIRowAction { install, confirmUninstall, refresh };

struct CLIRowButton {
    std::string title;
    CLIRowAction action;
    friend bool operator==(const CLIRowButton&, const CLIRowButton&) = default;
};

struct CLICommandRowPresentation {
    std::string label;
    std::string detail;
    std::string symbol;
    RowTint tint = RowTint::secondary;
    std::vector<CLIRowButton> buttons;
    bool showsProgress = false;  // the spinner replaces label and symbol
    bool buttonsEnabled = true;
    std::optional<std::string> error;
    std::optional<std::string> errorAccessibilityLabel;

    static CLICommandRowPresentation make(CLICommandInstallationStatus status, bool inProgress,
                                          const std::optional<std::string>& error);
};

inline constexpr std::string_view kUninstallCommandTitle = "Uninstall the vantoril command?";
inline constexpr std::string_view kUninstallCommandMessage =
    "This removes the managed /usr/local/bin/vantoril link and any matching older ~/.local/bin link. The app and "
    "its CLI stay installed.";

// --- Permissions ------------------------------------------------------------

enum class PermissionRowAction { request, openSettings };

struct PermissionRowPresentation {
    std::string pillText;
    RowTint pillTint = RowTint::warning;
    std::string mainButtonTitle;
    PermissionRowAction mainAction = PermissionRowAction::request;
    bool showsRepair = false;
    std::optional<std::string> detail;

    // `requestTitle` names the button while nothing was asked yet.
    static PermissionRowPresentation make(PermissionState state, std::string_view requestTitle,
                                          const std::optional<std::string>& detail, bool hasRepair);
};

// System audio asks for no grant on this system: the row says what is
// recorded and when, whatever the stored state, and offers no button.
PermissionRowPresentation systemAudioRow();

// The explanation under the Accessibility row; while the shortcut works,
// only the Wayland road it takes.
std::optional<std::string> accessibilityDetail(const GlobalShortcutStatus& status, std::string_view shortcutText);
// Repair is offered only when a grant that worked was lost.
bool accessibilityRepairOffered(AccessibilityGrantDiagnosis diagnosis);

}  // namespace vantoril::app
