#pragma once
// The application's identity, all of it derived from one constant.
//
// The reverse-DNS id names the log subsystem, the secret-store schema, the
// desktop file and the icon. The name is its last part: the shell gives it
// to Qt as the application name, and Qt's X11 windows carry it as the class
// of WM_CLASS, which is the desktop id the active-window watcher reports for
// them. So the application knows its own windows by kOwnWindowDesktopID,
// and a dictation with one of them in front has no application to paste
// into.
#include <string_view>

namespace vantoril::app {

inline constexpr std::string_view kApplicationID = "app.vantoril.Vantoril";
inline constexpr std::string_view kApplicationName = kApplicationID.substr(kApplicationID.rfind('.') + 1);
inline constexpr std::string_view kOwnWindowDesktopID = kApplicationName;

static_assert(kApplicationName == "Vantoril");

// The capsule window's title: how a compositor's window rules (sway's
// no_focus) tell it from the main window.
inline constexpr std::string_view kCapsuleWindowTitle = "Vantoril Capsule";

}  // namespace vantoril::app
