#pragma once
// The texts of the Wayland shortcut roads: the key binding lines for the
// compositor (sway's `bindsym` on press and `bindsym --release`), the
// trigger we propose to the desktop portal, and the shortcut status the
// home page shows for each road.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/models/global_shortcut.h"
#include "app/session/session_routes.h"

namespace vantoril::app {

// The argument of our command that starts and ends a dictation.
inline constexpr std::string_view kDictationOption = "--dictation";

// The shell command a compositor runs: the executable, quoted for sh when
// it needs it, with "--dictation press" (or release, cancel) and, when
// given, the shortcut the binding is for in sway's notation.
std::string dictationCommand(const std::filesystem::path& executable, std::string_view action,
                             const std::optional<std::string>& shortcut = std::nullopt);

// The shortcut in sway's notation ("Ctrl+Mod1+space"); nothing when its
// key has no name.
std::optional<std::string> swayKeyCombination(const GlobalShortcut& shortcut);
// The two lines for sway's configuration, press then release. The press
// never repeats while the key is held.
std::optional<std::string> swayBindingLines(const GlobalShortcut& shortcut, const std::filesystem::path& executable);
// The shortcut as the portal's preferred trigger ("CTRL+ALT+space").
std::optional<std::string> portalTrigger(const GlobalShortcut& shortcut);
// The modifiers by the names of the keymap's modifiers ("Control", "Mod1",
// "Shift", "Mod4"), as a keyboard's modifier state is told by them.
std::vector<std::string> xkbModifierNames(ShortcutModifiers modifiers);

// What the user must add to the compositor's configuration for the
// shortcut to reach us: sway's lines, or the commands for other desktops.
std::string compositorBindingDetail(const SessionRoutes& routes, const GlobalShortcut& shortcut,
                                    const std::filesystem::path& executable);

// sway commands that bind Escape, with any modifiers held, to our cancel
// command, and that remove those bindings again.
std::string swayCancelBinding(const std::filesystem::path& executable);
std::string swayCancelUnbinding();
// The sway rule that maps the window titled `title` of the application
// `appID` without giving it the keyboard focus.
std::string swayNoFocusRule(std::string_view appID, std::string_view title);
// sway's criteria for exactly that window: [app_id="..." title="..."].
std::string swayWindowCriteria(std::string_view appID, std::string_view title);

}  // namespace vantoril::app
