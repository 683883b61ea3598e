/*
 * Fills a report step by step over one temporary connection, returning early with a reason when
 * there is no usable display. The extension queries are independent, so a server lacking XInput2
 * is still asked about XTEST.
 */
#include "platform/x11/x11_access_probe.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace platform::x11 {

X11AccessReport probeX11Access(const DisplayEnvironment& environment) {
    X11AccessReport report;
    if (auto reason = environment.x11UnavailableReason()) {
        report.unavailableReason = reason;
        return report;
    }
    Display* display = ::XOpenDisplay(environment.display->c_str());
    if (!display) {
        report.unavailableReason = "the X11 display " + *environment.display + " does not answer";
        return report;
    }
    report.displayConnected = true;
    int opcode = 0, event = 0, error = 0;
    if (::XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        int major = 2, minor = 2;  // the newest version we know; the server answers with its own
        if (::XIQueryVersion(display, &major, &minor) == Success) {
            // A server answering 2.0 sets this to true with minor 0, so accessibilityUsable() can
            // hold while inputMonitoringUsable(), which needs 2.1, does not.
            report.hasXInput2 = major >= 2;
            report.xinputMajor = major;
            report.xinputMinor = minor;
        }
    }
    int major = 0, minor = 0;
    report.hasXTest = ::XTestQueryExtension(display, &event, &error, &major, &minor) == True;
    ::XCloseDisplay(display);
    return report;
}

}  // namespace platform::x11
