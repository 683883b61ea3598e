#pragma once
// What the X11 session lets this process do with other applications' input:
// whether a display connects, its XInput2 version (raw key events) and
// whether XTEST (synthetic keys, for pasting) is there. This is the nearest
// meaning of "trusted for accessibility" on X11; a Wayland session without
// an X11 display is not trusted.
#include <optional>
#include <string>

#include "platform/x11/display_environment.h"

namespace platform::x11 {

struct X11AccessReport {
    bool displayConnected = false;
    std::optional<std::string> unavailableReason;  // why nothing could be probed
    bool hasXInput2 = false;
    int xinputMajor = 0;
    int xinputMinor = 0;
    bool hasXTest = false;

    // A display with XInput2 and XTEST: the shortcut can be heard and text pasted.
    bool accessibilityUsable() const { return displayConnected && hasXInput2 && hasXTest; }
    // XInput2 2.1 or later delivers raw key events to a listener.
    bool inputMonitoringUsable() const {
        return displayConnected && hasXInput2 && (xinputMajor > 2 || (xinputMajor == 2 && xinputMinor >= 1));
    }
};

// Opens its own short connection; never throws. A display name that does not
// answer reports unavailable.
X11AccessReport probeX11Access(const DisplayEnvironment& environment);

}  // namespace platform::x11
