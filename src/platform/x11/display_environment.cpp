/*
 * Snapshots the session variables, storing unset and empty ones alike as absent, and derives from
 * that snapshot alone why X11 cannot be used.
 */
#include "platform/x11/display_environment.h"

#include <cstdlib>

namespace platform::x11 {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

DisplayEnvironment DisplayEnvironment::fromProcess() {
    return {variable("DISPLAY"), variable("WAYLAND_DISPLAY"), variable("XDG_SESSION_TYPE")};
}

std::optional<std::string> DisplayEnvironment::x11UnavailableReason() const {
    // A set DISPLAY wins even in a Wayland session; the empty test matters for values filled in by
    // hand.
    if (display && !display->empty()) return std::nullopt;
    if (waylandDisplay || sessionType == "wayland")
        return "this is a Wayland session without X11, and Wayland lets no application listen to keys meant "
               "for others; sign in to an X11 session to use it";
    return "no X11 display is set";
}

}  // namespace platform::x11
