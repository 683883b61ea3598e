#pragma once
// The desktop's active window over EWMH: which application is in front
// (_NET_ACTIVE_WINDOW on the root, followed through PropertyNotify), asking
// the window manager to activate a window, and whether modifier keys are
// held right now. Over xcb, whose errors come back per request, so a window
// that vanishes between two reads is just an absent answer.
//
// One object per connection; not thread-safe (the GUI thread owns it).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::x11 {

struct ActiveApplication {
    std::uint32_t window = 0;
    // The desktop-file id: the window's GTK application id, else its
    // WM_CLASS class; always valid (see isValidDesktopID).
    std::string desktopID;
    // Name= of the application's desktop entry, when it has one.
    std::optional<std::string> name;
    // _NET_WM_PID, when the client sets it: ties the window to the
    // process behind it on the accessibility bus.
    std::optional<std::uint32_t> processID;

    friend bool operator==(const ActiveApplication&, const ActiveApplication&) = default;
};

class ActiveWindowWatcher {
public:
    // Connects to display (empty: $DISPLAY); throws base::Error when no
    // connection can be made. dataDirectories are searched for desktop
    // entries (see desktopEntryDataDirectories()).
    ActiveWindowWatcher(const std::string& display, std::vector<std::filesystem::path> dataDirectories);
    ~ActiveWindowWatcher();
    ActiveWindowWatcher(const ActiveWindowWatcher&) = delete;
    ActiveWindowWatcher& operator=(const ActiveWindowWatcher&) = delete;

    // The application of the active window; absent when there is none, the
    // window is gone, it has no usable id or it is no ordinary window
    // (docks, desktops, notifications and menus are not dictation targets).
    std::optional<ActiveApplication> current();

    // The connection's descriptor, for the event loop to watch.
    int fileDescriptor() const;
    // Handles the events that arrived; true when the active window changed.
    bool takeActiveWindowChange();

    // Asks the window manager to bring window to the front.
    bool activate(std::uint32_t window);

    // True while Shift, Control, Alt or Super is down on the keyboard.
    bool modifiersHeld();

    // False once the server connection has broken.
    bool connected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::x11
