/*
 * Opens a Wayland display, collects the globals its registry announces and waits for the
 * compositor under a deadline. The constructor's round trip fills globals_, which offers() and
 * bind() then search. Waiting goes through dispatchUntil: roundtrip() ends it with a sync callback
 * that sets a flag, while dispatchFor() lets the time run out.
 */
#include "platform/wayland/wayland_connection.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;

// The flag is a local of roundtrip(), which destroys the callback itself only while the flag is
// unset; otherwise the callback would be destroyed twice.
void syncDone(void* data, wl_callback* callback, std::uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
}
const wl_callback_listener kSyncListener = {.done = syncDone};

}  // namespace

WaylandError::WaylandError(const std::string& message) : base::Error("Platform.Wayland", "wayland", 1, message) {}

WaylandConnection::WaylandConnection(const std::string& socket, WaylandLimits limits) : limits_(limits) {
    display_ = wl_display_connect(socket.c_str());
    if (!display_)
        throw WaylandError("The Wayland compositor at " + socket + " cannot be reached: " + std::strerror(errno));
    // libwayland keeps the pointer to the listener, not a copy, so it has to outlive the
    // constructor.
    static const wl_registry_listener listener = {.global = onGlobal, .global_remove = onGlobalRemove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &listener, this);
    // The destructor does not run when a constructor throws, so the registry and the display are
    // given back here.
    try {
        roundtrip();
    } catch (...) {
        wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
        throw;
    }
}

WaylandConnection::~WaylandConnection() {
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
}

void WaylandConnection::onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface,
                                 std::uint32_t version) {
    auto* self = static_cast<WaylandConnection*>(data);
    // Past the limit a global is dropped silently, and offers() and bind() act as if it did not
    // exist.
    if (self->globals_.size() >= self->limits_.maximumGlobals) return;
    self->globals_.push_back({name, interface ? interface : "", version});
}

void WaylandConnection::onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto& globals = static_cast<WaylandConnection*>(data)->globals_;
    std::erase_if(globals, [name](const WaylandGlobal& global) { return global.name == name; });
}

bool WaylandConnection::offers(std::string_view interface) const {
    return std::ranges::any_of(globals_,
                               [interface](const WaylandGlobal& global) { return global.interface == interface; });
}

void* WaylandConnection::bind(const wl_interface* interface, std::uint32_t version) {
    for (const WaylandGlobal& global : globals_) {
        if (global.interface != interface->name) continue;
        // Asking for more than the compositor offers is a protocol error: 3 wanted against 1
        // offered binds 1.
        return wl_registry_bind(registry_, global.name, interface, std::min(version, global.version));
    }
    return nullptr;
}

bool WaylandConnection::dispatchUntil(const bool& done, Clock::time_point deadline) {
    while (true) {
        if (wl_display_dispatch_pending(display_) < 0) return false;
        if (done) return true;
        // A read can be prepared only while the event queue is empty. Once it is, each way on must
        // either read or cancel.
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) return false;
        }
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            return false;
        }
        // A negative timeout would make poll wait without end, so a passed deadline counts as 0.
        const auto left = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        if (ready <= 0) {
            wl_display_cancel_read(display_);
            // The next pass works out the time left from the deadline again, so signals do not
            // stretch the wait.
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return false;
            // True says only that the connection holds; roundtrip() looks at its flag to tell an
            // answer from a timeout.
            return wl_display_dispatch_pending(display_) >= 0;  // the time is up
        }
        if (wl_display_read_events(display_) < 0) return false;
    }
}

void WaylandConnection::roundtrip() {
    bool done = false;
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &kSyncListener, &done);
    const bool intact = dispatchUntil(done, Clock::now() + limits_.answerLimit);
    if (done) return;
    // A late answer must not reach syncDone, which would write to a flag that is gone.
    wl_callback_destroy(callback);
    if (!intact || wl_display_get_error(display_) != 0)
        throw WaylandError("The connection to the Wayland compositor broke");
    throw WaylandError("The Wayland compositor did not answer in time");
}

void WaylandConnection::dispatchFor(std::chrono::milliseconds duration) {
    // With a flag that stays false, only the deadline or a broken connection ends the loop. A
    // duration of 0 still reads until poll finds nothing more.
    const bool never = false;
    if (!dispatchUntil(never, Clock::now() + duration))
        throw WaylandError("The connection to the Wayland compositor broke");
}

void WaylandConnection::dispatchPending() { dispatchFor(std::chrono::milliseconds(0)); }

int WaylandConnection::fileDescriptor() const { return wl_display_get_fd(display_); }

std::optional<std::vector<std::string>> offeredInterfaces(const std::string& socket, WaylandLimits limits) {
    try {
        WaylandConnection connection(socket, limits);
        std::vector<std::string> names;
        for (const WaylandGlobal& global : connection.globals()) names.push_back(global.interface);
        return names;
    } catch (const WaylandError&) {
        return std::nullopt;
    }
}

}  // namespace platform::wayland
