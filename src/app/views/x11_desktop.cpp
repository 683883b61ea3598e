/*
 * Fetches the X connection Qt already holds and hands it to the X11 helpers, after each public
 * function has checked for a null connection and taken its fallback.
 */
#include "app/views/x11_desktop.h"

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

// Xlib after Qt (it defines None, Bool and the like).
#include "platform/x11/compositing.h"
#include "platform/x11/window_state.h"

namespace vantoril::app {
namespace {

// Null also while no application object exists. The connection belongs to Qt, so callers must not
// close it.
Display* x11Display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

}  // namespace

bool desktopComposites() {
    Display* display = x11Display();
    if (!display) return true;
    return platform::x11::compositingManagerRunning(display, DefaultScreen(display));
}

void setShownInTaskbar(QWidget& window, bool shown) {
    Display* display = x11Display();
    if (!display) return;
    // The flag is inverted because the helper takes skip, not shown; winId creates the native
    // window if there is none yet.
    platform::x11::setSkipTaskbar(display, static_cast<Window>(window.winId()), !shown);
}

platform::x11::KeyboardMap currentKeyboardMap() {
    Display* display = x11Display();
    if (!display) return {};
    return platform::x11::KeyboardMap::read(display);
}

}  // namespace vantoril::app
