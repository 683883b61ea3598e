/*
 * Types on a seat through a virtual keyboard that brings its own small keymap. The constructor
 * creates the device and hands over the keymap, which has to come before any key. Presses and
 * releases then both run through send(), which finds the keysym in a table, sends the key's code
 * and, for a modifier, the new modifier state. Each step ends in a round trip, so the compositor
 * has handled it before the caller goes on.
 */
#include "support/wayland/seat_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <stdexcept>

#include "platform/wayland/wayland_connection.h"
#include "support/common/poll.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace vantoril::testing {
namespace {

struct Key {
    std::uint32_t keysym;
    std::uint32_t modifierMask;  // the real modifier it sets, 0 for none
};

// In keymap order: XKB keycodes 9, 10, ..., evdev codes 1, 2, ...
constexpr Key kKeys[] = {{0xffe3, 4}, {0xffc6, 0}, {0xff1b, 0}, {'a', 0}};

// The <K..> codes must follow the order of kKeys, since send() derives a key's code from its
// index: 'a' is at index 3, goes out as evdev code 4, and XKB adds 8, which gives <K12>. A new key
// needs an entry in both.
constexpr const char* kKeymap = R"(xkb_keymap {
  xkb_keycodes "test" { minimum = 8; maximum = 255; <K9> = 9; <K10> = 10; <K11> = 11; <K12> = 12; };
  xkb_types "test" { include "complete" };
  xkb_compat "test" { include "complete" };
  xkb_symbols "test" {
    key <K9> { [ Control_L ] };
    modifier_map Control { <K9> };
    key <K10> { [ F9 ] };
    key <K11> { [ Escape ] };
    key <K12> { [ a, A ] };
  };
};
)";

}  // namespace

struct SeatKeyboard::Impl {
    platform::wayland::WaylandConnection connection;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    // Mask of the modifiers now held, kept between calls because each modifiers request states the
    // whole set.
    std::uint32_t modifiers = 0;

    // The compositor of a test may be slow to answer on a loaded machine.
    explicit Impl(const std::string& socket) : connection(socket, {.answerLimit = test_support::kMachineBound}) {
        seat = static_cast<wl_seat*>(connection.bind(&wl_seat_interface, 1));
        manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            connection.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        if (!seat || !manager) throw std::runtime_error("the compositor offers no virtual keyboard");
        keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
        sendKeymap();
    }

    void sendKeymap() {
        const int fd = ::memfd_create("test-keymap", MFD_CLOEXEC);
        const std::string keymap = kKeymap;
        // The size counts the closing NUL, and a short write is a failure; without a descriptor
        // nothing is written.
        const bool written =
            fd >= 0 && ::write(fd, keymap.c_str(), keymap.size() + 1) == static_cast<ssize_t>(keymap.size() + 1);
        if (written) zwp_virtual_keyboard_v1_keymap(keyboard, 1, fd, static_cast<std::uint32_t>(keymap.size() + 1));
        // libwayland duplicates a descriptor when it queues the request, so ours can be closed
        // before the round trip.
        if (fd >= 0) ::close(fd);
        if (!written) throw std::runtime_error("the keymap cannot be written");
        connection.roundtrip();
    }
    ~Impl() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        try {
            // Lets the compositor see the device go before the connection closes; a destructor
            // must not throw, so an error ends here.
            connection.roundtrip();
        } catch (const platform::wayland::WaylandError&) {}
    }

    void send(std::uint32_t keysym, bool down) {
        for (std::uint32_t index = 0; index < std::size(kKeys); ++index) {
            if (kKeys[index].keysym != keysym) continue;
            zwp_virtual_keyboard_v1_key(keyboard, 0, index + 1, down ? 1 : 0);
            // The key request does not carry modifier state, so it is sent separately: Control_L
            // down makes the mask 0 | 4 = 4, and up makes it 4 & ~4 = 0.
            if (kKeys[index].modifierMask) {
                modifiers = down ? modifiers | kKeys[index].modifierMask : modifiers & ~kKeys[index].modifierMask;
                zwp_virtual_keyboard_v1_modifiers(keyboard, modifiers, 0, 0, 0);
            }
            connection.roundtrip();
            return;
        }
        throw std::runtime_error("the test keyboard has no key for keysym " + std::to_string(keysym));
    }
};

SeatKeyboard::SeatKeyboard(const std::string& socket) : impl_(std::make_unique<Impl>(socket)) {}
SeatKeyboard::~SeatKeyboard() = default;

void SeatKeyboard::press(std::uint32_t keysym) { impl_->send(keysym, true); }
void SeatKeyboard::release(std::uint32_t keysym) { impl_->send(keysym, false); }
void SeatKeyboard::sendKeymap() { impl_->sendKeymap(); }

}  // namespace vantoril::testing
