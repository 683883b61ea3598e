#pragma once
// Listens to every key press and release of the X server through XInput2
// raw events (listen-only: the focused application still gets its keys) and
// reports them in the stored shortcut form: type 10 key down, 11 key up,
// 12 modifier change, the stored key code, the stored modifier flags and
// whether a key-down repeats a key that is already down.
//
// Keys that must not reach the focused application are grabbed with
// `requestGrabs` on a second connection; raw events keep arriving for them.
//
// Raw events carry no modifier state, so the monitor keeps it from the
// modifier keys it sees. Events arrive on the monitor's own thread, and so
// does the one call of the lost-connection handler when the server goes
// away; the monitor then stays disconnected (make a new one to reconnect).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"

namespace platform::x11 {

// No X server, or one without XInput2.
class X11UnavailableError : public base::Error {
public:
    explicit X11UnavailableError(const std::string& reason);
};

struct KeyMonitorEvent {
    std::uint32_t type = 0;
    std::uint16_t keyCode = 0;  // stored key code; modifier keys report 0
    std::uint64_t modifierFlags = 0;
    bool isRepeat = false;
};

// A key to swallow: the stored key code with exactly the stored modifier
// flags (Caps Lock and Num Lock ignored), or with any modifiers at all.
struct KeyGrab {
    std::uint16_t keyCode = 0;
    std::uint64_t modifierFlags = 0;
    bool anyModifiers = false;

    friend bool operator==(const KeyGrab&, const KeyGrab&) = default;
};

class X11KeyMonitor {
public:
    using Handler = std::function<void(const KeyMonitorEvent&)>;
    using LostHandler = std::function<void()>;

    // Connects to `display` (or $DISPLAY) and starts listening. Throws
    // X11UnavailableError with the reason when that is not possible.
    X11KeyMonitor(Handler handler, std::optional<std::string> display = std::nullopt, LostHandler onLost = {});
    ~X11KeyMonitor();
    X11KeyMonitor(const X11KeyMonitor&) = delete;
    X11KeyMonitor& operator=(const X11KeyMonitor&) = delete;

    // Whether the X connection is still alive.
    bool isConnected() const noexcept { return connected_.load(); }

    // Asks for `grabs` to replace the grabbed keys, without waiting; the last
    // request wins. Safe from any thread.
    void requestGrabs(std::vector<KeyGrab> grabs);
    // Waits until every request so far is in place and returns the grabs the
    // server refused (another client holds them) or that have no key on this
    // keyboard. After a lost connection, returns every wanted grab. Called
    // from the monitor's own thread (inside a handler) it does not wait and
    // returns nothing.
    std::vector<KeyGrab> waitForGrabs();

private:
    struct Impl;
    void run();

    std::unique_ptr<Impl> impl_;
    Handler handler_;
    LostHandler onLost_;
    std::atomic<bool> connected_{false};
    std::jthread thread_;
};

}  // namespace platform::x11
