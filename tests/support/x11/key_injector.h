#pragma once
// Synthetic key presses through XTEST on a test's own X server, each one
// flushed before the call returns so the server has it in order.
// Include after <gtest/gtest.h>: Xlib defines None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>

namespace vantoril::testing {

class KeyInjector {
public:
    explicit KeyInjector(const std::string& display)
        : display_(display.empty() ? nullptr : XOpenDisplay(display.c_str())) {}
    ~KeyInjector() {
        if (display_) XCloseDisplay(display_);
    }
    KeyInjector(const KeyInjector&) = delete;
    KeyInjector& operator=(const KeyInjector&) = delete;

    bool connected() const { return display_ != nullptr; }

    void key(KeySym keysym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, 0);
        XSync(display_, False);
    }

private:
    Display* display_;
};

}  // namespace vantoril::testing
