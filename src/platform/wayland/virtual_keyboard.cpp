#include "platform/wayland/virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/wayland/virtual_keymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace platform::wayland {
namespace {

constexpr std::uint32_t kKeymapFormatXkbV1 = 1;
constexpr std::uint32_t kPressed = 1;
constexpr std::uint32_t kReleased = 0;

// The protocol numbers keys as evdev does, 8 below their XKB keycodes.
std::uint32_t evdevCode(std::uint32_t keycode) { return keycode - 8; }

std::uint32_t milliseconds() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

struct VirtualKeyboard::Impl {
    WaylandConnection connection;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    VirtualKeymap keymap;

    Impl(const std::string& socket, WaylandLimits limits) : connection(socket, limits) {
        seat = static_cast<wl_seat*>(connection.bind(&wl_seat_interface, 1));
        manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            connection.bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        if (!seat || !manager) {
            release();
            throw WaylandError("The Wayland compositor offers no virtual keyboard");
        }
        keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
        // A keyboard needs a keymap before the seat shows it to windows.
        if (!upload()) {
            release();
            throw WaylandError("The Wayland compositor refused Vantoril a virtual keyboard");
        }
    }
    ~Impl() { release(); }

    void release() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        keyboard = nullptr;
        manager = nullptr;
        seat = nullptr;
        try {
            connection.roundtrip();
        } catch (const WaylandError&) {}
    }

    // Hands the compositor the keymap. The constructor's call gives the
    // keyboard its first one; a press hands it over again each time: sway
    // replaces the keymap of every keyboard with the one of its
    // configuration when that is reloaded, and a window reads our keys
    // through whatever keymap the keyboard had.
    bool upload() {
        std::string text = keymap.text();
        int fd = ::memfd_create("vantoril-keymap", MFD_CLOEXEC);
        if (fd < 0) return false;
        const std::size_t size = text.size() + 1;  // with its terminating NUL
        bool written = ::write(fd, text.c_str(), size) == static_cast<ssize_t>(size);
        if (written) zwp_virtual_keyboard_v1_keymap(keyboard, kKeymapFormatXkbV1, fd, static_cast<std::uint32_t>(size));
        ::close(fd);
        return written && settle();
    }

    // The keys of the chord's modifiers, which the keymap has from the
    // start; nothing when one is no modifier of ours.
    std::optional<std::vector<std::uint32_t>> modifierKeycodes(const x11::KeyChord& chord) const {
        std::vector<std::uint32_t> keycodes;
        for (x11::KeySymbol modifier : chord.modifiers) {
            std::optional<std::uint32_t> keycode = keymap.existingKeycode(modifier);
            if (!VirtualKeymap::modifierMask(modifier) || !keycode) return std::nullopt;
            keycodes.push_back(*keycode);
        }
        return keycodes;
    }

    bool settle() {
        try {
            connection.roundtrip();
            return true;
        } catch (const WaylandError&) {
            return false;
        }
    }
};

VirtualKeyboard::VirtualKeyboard(const std::string& socket, WaylandLimits limits)
    : impl_(std::make_unique<Impl>(socket, limits)) {}

VirtualKeyboard::~VirtualKeyboard() = default;

bool VirtualKeyboard::post(const x11::KeyChord& chord) {
    // A chord the keymap cannot hold presses nothing.
    std::optional<std::vector<std::uint32_t>> modifiers = impl_->modifierKeycodes(chord);
    if (!modifiers) return false;
    std::optional<std::uint32_t> key = impl_->keymap.keycodeFor(chord.key);
    if (!key || !impl_->upload()) return false;
    // The keys are only queued here; the round trip after them sends them
    // in one write, so nothing of ours stands between press and release.
    zwp_virtual_keyboard_v1* keyboard = impl_->keyboard;
    // As a keyboard of the compositor does: the key, then the modifiers it set.
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < chord.modifiers.size(); ++i) {
        zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), evdevCode((*modifiers)[i]), kPressed);
        mask |= *VirtualKeymap::modifierMask(chord.modifiers[i]);
        zwp_virtual_keyboard_v1_modifiers(keyboard, mask, 0, 0, 0);
    }
    zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), evdevCode(*key), kPressed);
    zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), evdevCode(*key), kReleased);
    for (std::size_t i = chord.modifiers.size(); i-- > 0;) {
        zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), evdevCode((*modifiers)[i]), kReleased);
        mask &= ~*VirtualKeymap::modifierMask(chord.modifiers[i]);
        zwp_virtual_keyboard_v1_modifiers(keyboard, mask, 0, 0, 0);
    }
    return impl_->settle();
}

}  // namespace platform::wayland
