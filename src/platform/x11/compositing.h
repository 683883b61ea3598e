#pragma once
// Whether a compositing manager runs on a screen: by the ICCCM/EWMH rule, a
// compositing manager owns the selection _NET_WM_CM_S<n> of the screen it
// composites. Without one, the alpha channel of a window is not blended with
// what lies beneath, so translucent pixels show black.
#include <X11/Xlib.h>

namespace platform::x11 {

// True when the selection _NET_WM_CM_S<screen> has an owner on display.
bool compositingManagerRunning(Display* display, int screen);

}  // namespace platform::x11
