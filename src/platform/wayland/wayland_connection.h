#pragma once
// A client connection to the session's Wayland compositor: the globals it
// offers, binding them, and waiting for answers within a time limit, so a
// compositor that stops answering never blocks the caller for long.
//
// One thread at a time; the protocol clients beside it each own a
// connection of their own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

struct wl_display;
struct wl_registry;
struct wl_interface;

namespace platform::wayland {

class WaylandError : public base::Error {
public:
    explicit WaylandError(const std::string& message);
};

struct WaylandGlobal {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

struct WaylandLimits {
    // How long one round trip to the compositor may take.
    std::chrono::milliseconds answerLimit{2000};
    // Globals kept from the registry; a compositor offers a few dozen.
    std::size_t maximumGlobals = 512;
};

class WaylandConnection {
public:
    // Connects to `socket` (WAYLAND_DISPLAY: a name in XDG_RUNTIME_DIR or an
    // absolute path) and reads the globals. Throws WaylandError.
    explicit WaylandConnection(const std::string& socket, WaylandLimits limits = {});
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    wl_display* display() const noexcept { return display_; }
    const std::vector<WaylandGlobal>& globals() const noexcept { return globals_; }
    bool offers(std::string_view interface) const;
    // Binds the first global of the interface at the lower of its version
    // and `version`; nullptr when the compositor does not offer it.
    void* bind(const wl_interface* interface, std::uint32_t version);

    // Sends what is queued and dispatches events until the compositor has
    // answered everything sent before. Throws WaylandError when the
    // connection broke or the answer limit passed.
    void roundtrip();
    // Dispatches the events that arrive within `duration`.
    void dispatchFor(std::chrono::milliseconds duration);
    // Flushes requests and dispatches what is already readable, without
    // waiting. Throws WaylandError when the connection broke.
    void dispatchPending();
    int fileDescriptor() const;

private:
    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version);
    static void onGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);
    // Dispatches events until `done` holds or the deadline passes; false
    // when the connection broke.
    bool dispatchUntil(const bool& done, std::chrono::steady_clock::time_point deadline);

    WaylandLimits limits_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    std::vector<WaylandGlobal> globals_;
};

// The interface names the compositor at `socket` offers, or nothing when it
// cannot be reached.
std::optional<std::vector<std::string>> offeredInterfaces(const std::string& socket, WaylandLimits limits = {});

}  // namespace platform::wayland
