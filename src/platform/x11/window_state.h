#pragma once
// A window's EWMH state flags kept off the taskbar and pager
// (_NET_WM_STATE_SKIP_TASKBAR, _NET_WM_STATE_SKIP_PAGER).
#include <X11/Xlib.h>

namespace platform::x11 {

// A mapped window asks the window manager (a _NET_WM_STATE message to the
// root window), which applies it at once; a window not yet mapped gets the
// property itself, which the window manager reads when it maps the window.
void setSkipTaskbar(Display* display, Window window, bool skip);

// Whether the window's _NET_WM_STATE holds _NET_WM_STATE_SKIP_TASKBAR.
bool skipsTaskbar(Display* display, Window window);

}  // namespace platform::x11
