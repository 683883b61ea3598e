#pragma once
// Which display server the session offers, read from the environment once
// and then passed around, so tests can describe any session.
#include <optional>
#include <string>

namespace platform::x11 {

struct DisplayEnvironment {
    std::optional<std::string> display;         // DISPLAY
    std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
    std::optional<std::string> sessionType;     // XDG_SESSION_TYPE

    static DisplayEnvironment fromProcess();

    // Why no X11 connection can be tried, or nothing when DISPLAY names one.
    // A Wayland session without X11 says so, since its keys never reach X.
    std::optional<std::string> x11UnavailableReason() const;
};

}  // namespace platform::x11
