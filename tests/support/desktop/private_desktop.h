#pragma once
// A private desktop session: its own Xvfb, the openbox window manager (EWMH
// activation needs one), a session bus with the accessibility bus launcher,
// and small GTK 3 text windows as targets. Everything stops with the object.
// The test process itself joins the session (DISPLAY, the session bus), since
// the accessibility library reads the bus address from the environment. A
// test process that joins the accessibility bus itself takes the one desktop
// of processDesktop(): the accessibility library joins one session per
// process and cannot join another, and the D-Bus library keeps the first
// session bus address it read for the process. The desktop is ready once the
// bus launcher has published the accessibility bus on the display, where the
// library looks first.
// Include after <gtest/gtest.h>: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/dbus/session_bus.h"
#include "support/x11/xvfb_server.h"

namespace test_support {

class PrivateDesktop {
public:
    PrivateDesktop() {
        if (display().empty()) throw std::runtime_error("Xvfb did not start");
        ::chmod(runtime_.path().c_str(), 0700);
        ::setenv("DISPLAY", display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ::setenv("HOME", runtime_.path().c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        ::unsetenv("NO_AT_BRIDGE");
        windowManager_ = spawn({"openbox"}, -1, environment());
        if (!waitForRootProperty("_NET_SUPPORTING_WM_CHECK", XA_WINDOW))
            throw std::runtime_error("openbox did not start");
        accessibilityBus_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, -1, environment());
        if (!waitForRootProperty("AT_SPI_BUS", XA_STRING))
            throw std::runtime_error("the accessibility bus launcher did not start");
    }
    ~PrivateDesktop() {
        closeWindows();
        stopChild(accessibilityBus_);
        stopChild(windowManager_);
    }
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;

    const std::string& display() const { return xvfb_.display(); }

    // Closes the text windows opened so far.
    void closeWindows() {
        for (pid_t& window : windows_) stopChild(window);
        windows_.clear();
    }

    // Opens a text window (text_window.py) whose desktop id is name; returns
    // once it is shown. focus is "text", "password", "select" (the second
    // word selected) or "none" (nothing can take the focus); clipboard, when not
    // empty, is put on the clipboard by the window.
    void openTextWindow(const std::string& name, const std::string& text, const std::string& focus = "text",
                        const std::string& clipboard = "") {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv = {"/usr/bin/python3", VANTORIL_TEXT_WINDOW, name, text, focus};
        if (!clipboard.empty()) argv.push_back(clipboard);
        windows_.push_back(spawn(argv, fds[1], environment()));
        ::close(fds[1]);
        std::string line;
        pollfd readable{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&readable, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        if (line != "ready") throw std::runtime_error("the text window did not start");
    }

private:
    std::vector<std::string> environment() const {
        return {"DISPLAY=" + display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                "XDG_RUNTIME_DIR=" + runtime_.path().string(), "HOME=" + runtime_.path().string()};
    }

    // Whether the root window carries the property, set by a program that
    // has started.
    bool hasRootProperty(const char* name, Atom type) const {
        Display* d = XOpenDisplay(display().c_str());
        if (!d) return false;
        Atom property = XInternAtom(d, name, False);
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool present = XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 1, False, type, &actualType, &format,
                                          &count, &after, &data) == Success &&
                       actualType == type && count > 0;
        if (data) XFree(data);
        XCloseDisplay(d);
        return present;
    }
    bool waitForRootProperty(const char* name, Atom type) const {
        return test_support::pollUntil([&] { return hasRootProperty(name, type); }, std::chrono::seconds(20),
                                       std::chrono::milliseconds(20));
    }

    TempDir runtime_;
    vantoril::testing::XvfbServer xvfb_;
    SessionBus bus_;
    pid_t windowManager_ = -1;
    pid_t accessibilityBus_ = -1;
    std::vector<pid_t> windows_;
};

// The desktop of this test process, started on first use and stopped at
// exit; each caller gets it without the text windows earlier callers opened.
inline PrivateDesktop& processDesktop() {
    static PrivateDesktop desktop;
    desktop.closeWindows();
    return desktop;
}

}  // namespace test_support
