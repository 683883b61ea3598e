/*
 * Drives a virtual pointer on a seat, with positions given in the pixels of a layout whose size
 * the caller states once. Moves and button changes are each sent as a request closed by a frame
 * and followed by a round trip, so they take effect in the order called. A click is built from
 * these same steps: a move, a press and a release.
 */
#include "support/wayland/seat_pointer.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <stdexcept>

#include "platform/wayland/wayland_connection.h"
#include "support/common/poll.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace vantoril::testing {

struct SeatPointer::Impl {
    platform::wayland::WaylandConnection connection;
    // The extents sent with each absolute motion; the compositor reads x and y as fractions of
    // them.
    unsigned width, height;
    wl_seat* seat = nullptr;
    zwlr_virtual_pointer_manager_v1* manager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;

    // The compositor of a test may be slow to answer on a loaded machine.
    Impl(const std::string& socket, unsigned w, unsigned h)
        : connection(socket, {.answerLimit = test_support::kMachineBound}), width(w), height(h) {
        seat = static_cast<wl_seat*>(connection.bind(&wl_seat_interface, 1));
        manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            connection.bind(&zwlr_virtual_pointer_manager_v1_interface, 1));
        if (!seat || !manager) throw std::runtime_error("the compositor offers no virtual pointer");
        pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
        connection.roundtrip();
    }
    ~Impl() {
        if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
        if (manager) zwlr_virtual_pointer_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        try {
            // Waits until the compositor has taken the destroy requests; an error must not leave a
            // destructor.
            connection.roundtrip();
        } catch (const platform::wayland::WaylandError&) {}
    }

    void button(bool down) {
        zwlr_virtual_pointer_v1_button(pointer, 0, BTN_LEFT,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        // A frame marks the requests before it as one complete pointer event.
        zwlr_virtual_pointer_v1_frame(pointer);
        connection.roundtrip();
    }

    void moveTo(unsigned x, unsigned y) {
        // Valid points run from 0 to one less than the size: with a width of 640, 639 passes and
        // 640 throws. The check precedes the requests, so a refused point leaves the pointer where
        // it was.
        if (x >= width || y >= height) throw std::runtime_error("the point is outside the layout");
        zwlr_virtual_pointer_v1_motion_absolute(pointer, 0, x, y, width, height);
        zwlr_virtual_pointer_v1_frame(pointer);
        connection.roundtrip();
    }

    void clickAt(unsigned x, unsigned y) {
        // Throws for a point outside, so no button is pressed at the old position.
        moveTo(x, y);
        button(true);
        button(false);
    }
};

SeatPointer::SeatPointer(const std::string& socket, unsigned width, unsigned height)
    : impl_(std::make_unique<Impl>(socket, width, height)) {}
SeatPointer::~SeatPointer() = default;

void SeatPointer::clickAt(unsigned x, unsigned y) { impl_->clickAt(x, y); }

void SeatPointer::moveTo(unsigned x, unsigned y) { impl_->moveTo(x, y); }

void SeatPointer::setButton(bool down) { impl_->button(down); }

}  // namespace vantoril::testing
