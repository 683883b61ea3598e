#pragma once
// Which road the global shortcut, the paste and the application context
// take in this session, chosen from what the session offers: an X11 server
// (or only XWayland), the desktop portal's GlobalShortcuts and RemoteDesktop
// interfaces, and the wlroots protocols of the compositor. Pure: the facts
// are gathered by the shell and passed in, so every session can be tested.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/x11/display_environment.h"

namespace vantoril::app {

// The Wayland globals the routes use.
inline constexpr std::string_view kDataControlProtocol = "zwlr_data_control_manager_v1";
inline constexpr std::string_view kVirtualKeyboardProtocol = "zwp_virtual_keyboard_manager_v1";
inline constexpr std::string_view kForeignToplevelProtocol = "zwlr_foreign_toplevel_manager_v1";

struct SessionFacts {
    platform::x11::DisplayEnvironment display = {};
    std::optional<std::string> currentDesktop = {};  // XDG_CURRENT_DESKTOP
    bool swaySocket = false;                         // SWAYSOCK is set
    bool portalGlobalShortcuts = false;
    bool portalRemoteDesktop = false;
    std::set<std::string, std::less<>> waylandGlobals = {};
};

enum class ShortcutRoute {
    x11,                // the X11 key monitor (an X11 or XWayland-only session)
    portal,             // the desktop portal's GlobalShortcuts
    compositorBinding,  // a key bound in the compositor's configuration to our command
    none,               // no display at all
};

enum class PasteRoute {
    x11,                  // XTEST
    virtualKeyboard,      // the wlroots virtual-keyboard protocol
    portalRemoteDesktop,  // the portal's RemoteDesktop keyboard, approved by the user
    none,                 // copy-only
};

enum class ClipboardRoute {
    x11,          // the toolkit over X11
    dataControl,  // the wlroots data-control protocol, usable while unfocused
    toolkit,      // the toolkit's Wayland clipboard, only from a focused window
};

enum class ContextRoute { x11, foreignToplevel, unknown };

struct SessionRoutes {
    ShortcutRoute shortcut = ShortcutRoute::none;
    PasteRoute paste = PasteRoute::none;
    ClipboardRoute clipboard = ClipboardRoute::x11;
    ContextRoute context = ContextRoute::unknown;
    // The compositor is sway: its configuration lines can be shown.
    bool sway = false;
    // Why no shortcut or paste route exists; absent when both exist.
    std::optional<std::string> missingShortcutReason;
    std::optional<std::string> copyOnlyReason;

    static SessionRoutes choose(const SessionFacts& facts);
    bool isWayland() const noexcept { return shortcut != ShortcutRoute::x11 && paste != PasteRoute::x11; }

    // One line for the log: "shortcut=portal paste=virtual-keyboard ...".
    std::string logDescription() const;
};

// A Wayland session the application reaches natively: WAYLAND_DISPLAY is
// set and the session does not call itself X11. A session with only
// DISPLAY (XWayland, or a Wayland desktop started the application on X11)
// keeps the X11 roads.
bool isNativeWaylandSession(const platform::x11::DisplayEnvironment& display);

std::string_view routeName(ShortcutRoute route);
std::string_view routeName(PasteRoute route);

}  // namespace vantoril::app
