#pragma once
// What the views ask of the X11 desktop they run on: whether windows are
// composited, and keeping a window off the taskbar. On another platform
// (the offscreen one of tests) windows count as composited and the taskbar
// request does nothing.
class QWidget;

namespace vantoril::app {

// Whether the desktop blends windows' alpha channel: on X11 only while a
// compositing manager runs.
bool desktopComposites();

// Shows window in the taskbar and pager or keeps it off them, at once for a
// window already shown.
void setShownInTaskbar(QWidget& window, bool shown);

}  // namespace vantoril::app
