/*
 * Asks the X server, over a connection opened and closed per call, whether a window and its
 * ancestors are mapped; an unopenable display answers false.
 */
#include "window_map_state.h"

#include <X11/Xlib.h>

namespace shell_test {

bool windowViewable(const std::string& display, unsigned long window) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return false;
    XWindowAttributes attributes{};
    const bool viewable = XGetWindowAttributes(connection, window, &attributes) && attributes.map_state == IsViewable;
    XCloseDisplay(connection);
    return viewable;
}

}  // namespace shell_test
