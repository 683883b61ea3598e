/*
 * Asks the X server who owns the screen's selection, _NET_WM_CM_S0 for screen 0; a null display or
 * negative screen reads as none running.
 */
#include "platform/x11/compositing.h"

#include <string>

namespace platform::x11 {

bool compositingManagerRunning(Display* display, int screen) {
    if (!display || screen < 0) return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return selection != 0 && XGetSelectionOwner(display, selection) != 0;
}

}  // namespace platform::x11
