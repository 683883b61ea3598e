/*
 * Claims a seat's input method over a connection of its own and keeps it until destroyed. The
 * constructor binds the seat and the manager, asks for the method, then waits one round trip to
 * learn whether it was refused. Both ways out, a failed construction and the destructor, go
 * through release().
 */
#include "support/wayland/seat_input_method.h"

#include <wayland-client.h>

#include <cstdint>
#include <stdexcept>

#include "input-method-unstable-v2-client-protocol.h"
#include "platform/wayland/input_method_availability.h"
#include "platform/wayland/wayland_connection.h"
#include "support/common/poll.h"

namespace vantoril::testing {

struct SeatInputMethod::Impl {
    platform::wayland::WaylandConnection connection;
    wl_seat* seat = nullptr;
    zwp_input_method_manager_v2* manager = nullptr;
    zwp_input_method_v2* method = nullptr;
    bool unavailable = false;

    // The compositor of a test may be slow to answer on a loaded machine.
    explicit Impl(const std::string& socket) : connection(socket, {.answerLimit = test_support::kMachineBound}) {
        seat = static_cast<wl_seat*>(connection.bind(&wl_seat_interface, 1));
        manager = static_cast<zwp_input_method_manager_v2*>(connection.bind(&zwp_input_method_manager_v2_interface, 1));
        if (!seat || !manager) {
            // A constructor that throws gets no destructor call, so what was bound is let go here.
            release();
            throw std::runtime_error("the compositor offers no input methods");
        }
        method = zwp_input_method_manager_v2_get_input_method(manager, seat);
        platform::wayland::listenForUnavailability(method, unavailable);
        // A refusal arrives as an event, so the flag says nothing before this round trip.
        connection.roundtrip();
        if (unavailable) {
            release();
            throw std::runtime_error("the compositor refused the input method: another client holds the seat's");
        }
    }
    ~Impl() { release(); }

    void release() {
        if (method) zwp_input_method_v2_destroy(method);
        if (manager) zwp_input_method_manager_v2_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        // Nulled so that a second call destroys nothing twice.
        method = nullptr;
        manager = nullptr;
        seat = nullptr;
        try {
            // Carries the destroy requests to the compositor; the destructor comes here too and
            // must not throw, so a broken connection is ignored.
            connection.roundtrip();
        } catch (const platform::wayland::WaylandError&) {}
    }
};

SeatInputMethod::SeatInputMethod(const std::string& socket) : impl_(std::make_unique<Impl>(socket)) {}
SeatInputMethod::~SeatInputMethod() = default;

}  // namespace vantoril::testing
