#pragma once
// What the views ask of the X11 desktop they run on: whether windows are
// composited, keeping a window off the taskbar, and the keyboard's keys. On
// another platform (the offscreen one of tests) windows count as composited,
// the taskbar request does nothing and the keyboard map knows no keycodes.
#include "platform/x11/key_translation.h"

class QWidget;

namespace vantoril::app {

// Whether the desktop blends windows' alpha channel: on X11 only while a
// compositing manager runs.
bool desktopComposites();

// Shows window in the taskbar and pager or keeps it off them, at once for a
// window already shown.
void setShownInTaskbar(QWidget& window, bool shown);

// The keyboard of the X server the application runs on, as it is now.
platform::x11::KeyboardMap currentKeyboardMap();

}  // namespace vantoril::app
