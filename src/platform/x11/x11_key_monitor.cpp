#include "platform/x11/x11_key_monitor.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <set>

#include "platform/x11/key_translation.h"

namespace platform::x11 {

X11UnavailableError::X11UnavailableError(const std::string& reason)
    : base::Error("Vantoril.X11", "unavailable", 1, "The global shortcut is unavailable: " + reason) {}

namespace {

std::uint64_t modifierFlagOf(KeySym keysym) {
    switch (keysym) {
        case XK_Shift_L:
        case XK_Shift_R: return kMacShiftFlag;
        case XK_Control_L:
        case XK_Control_R: return kMacControlFlag;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R: return kMacOptionFlag;
        case XK_Super_L:
        case XK_Super_R: return kMacCommandFlag;
        default: return 0;
    }
}

}  // namespace

struct X11KeyMonitor::Impl {
    Display* display = nullptr;
    int xiOpcode = 0;
    int wakePipe[2] = {-1, -1};
    std::set<int> keysDown;
    std::multiset<std::uint64_t> modifiersDown;

    std::uint64_t flags() const {
        std::uint64_t value = 0;
        for (std::uint64_t flag : modifiersDown) value |= flag;
        return value;
    }
};

X11KeyMonitor::X11KeyMonitor(Handler handler, std::optional<std::string> display)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
    const char* name = display ? display->c_str() : nullptr;
    if (!name && !::getenv("DISPLAY"))
        throw X11UnavailableError("no X11 display is set (a Wayland session without X11 is not supported yet)");
    impl_->display = XOpenDisplay(name);
    if (!impl_->display) throw X11UnavailableError("the X server could not be reached");
    int event = 0, error = 0, major = 2, minor = 1;
    if (!XQueryExtension(impl_->display, "XInputExtension", &impl_->xiOpcode, &event, &error) ||
        XIQueryVersion(impl_->display, &major, &minor) != Success) {
        XCloseDisplay(impl_->display);
        throw X11UnavailableError("the X server offers no XInput2");
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XIEventMask eventMask{XIAllMasterDevices, sizeof(mask), mask};
    XISelectEvents(impl_->display, DefaultRootWindow(impl_->display), &eventMask, 1);
    XFlush(impl_->display);
    if (::pipe(impl_->wakePipe) != 0) {
        XCloseDisplay(impl_->display);
        throw X11UnavailableError("no wake-up pipe");
    }
    connected_ = true;
    thread_ = std::jthread([this] { run(); });
}

X11KeyMonitor::~X11KeyMonitor() {
    if (impl_->wakePipe[1] >= 0) {
        char byte = 0;
        [[maybe_unused]] auto written = ::write(impl_->wakePipe[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (impl_->display) XCloseDisplay(impl_->display);
    for (int fd : impl_->wakePipe)
        if (fd >= 0) ::close(fd);
}

void X11KeyMonitor::run() {
    Display* display = impl_->display;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {impl_->wakePipe[0], POLLIN, 0}};
    while (true) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != impl_->xiOpcode || !XGetEventData(display, cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            bool pressed = cookie->evtype == XI_RawKeyPress;
            int keycode = raw->detail;
            XFreeEventData(display, cookie);

            KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
            KeyMonitorEvent out;
            if (std::uint64_t flag = modifierFlagOf(keysym)) {
                if (pressed) {
                    impl_->modifiersDown.insert(flag);
                } else if (auto it = impl_->modifiersDown.find(flag); it != impl_->modifiersDown.end()) {
                    impl_->modifiersDown.erase(it);
                }
                out.type = 12;
            } else {
                auto code = macKeyCodeForKeysym(keysym);
                if (!code) continue;
                out.keyCode = *code;
                out.type = pressed ? 10 : 11;
                out.isRepeat = pressed && !impl_->keysDown.insert(keycode).second;
                if (!pressed) impl_->keysDown.erase(keycode);
            }
            out.modifierFlags = impl_->flags();
            handler_(out);
        }
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            connected_ = false;
            return;
        }
    }
}

}  // namespace platform::x11
