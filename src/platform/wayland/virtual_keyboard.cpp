#include "platform/wayland/virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>

#include "platform/x11/key_translation.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace platform::wayland {
namespace {

constexpr std::uint32_t kKeymapFormatXkbV1 = 1;
constexpr std::uint32_t kFirstKeycode = 9;  // XKB keycode; evdev codes are 8 lower
constexpr std::uint32_t kPressed = 1;
constexpr std::uint32_t kReleased = 0;

struct ModifierKey {
    x11::KeySymbol keysym;
    const char* modifier;  // the real modifier it maps to
    std::uint32_t mask;    // that modifier's bit in a keymap with the standard compat
};

constexpr ModifierKey kModifierKeys[] = {
    {0xffe1, "Shift", 1},    // Shift_L
    {0xffe3, "Control", 4},  // Control_L
    {0xffe9, "Mod1", 8},     // Alt_L
    {0xffeb, "Mod4", 64},    // Super_L
};

const ModifierKey* modifierKey(x11::KeySymbol keysym) {
    for (const ModifierKey& key : kModifierKeys)
        if (key.keysym == keysym) return &key;
    return nullptr;
}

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
    std::string keymap;  // the keymap uploaded last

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
        if (!upload(*keymapFor(x11::KeyChord{{0xffe3}, 'v'}))) {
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

    bool upload(const std::string& text) {
        if (text == keymap) return true;
        int fd = ::memfd_create("vantoril-keymap", MFD_CLOEXEC);
        if (fd < 0) return false;
        const std::size_t size = text.size() + 1;  // with its terminating NUL
        bool written = ::write(fd, text.c_str(), size) == static_cast<ssize_t>(size);
        if (written) zwp_virtual_keyboard_v1_keymap(keyboard, kKeymapFormatXkbV1, fd, static_cast<std::uint32_t>(size));
        ::close(fd);
        if (!written || !settle()) return false;
        keymap = text;
        return true;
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

std::optional<std::string> VirtualKeyboard::keymapFor(const x11::KeyChord& chord) {
    std::string keycodes, symbols;
    std::uint32_t keycode = kFirstKeycode;
    auto addKey = [&](x11::KeySymbol keysym) -> bool {
        std::optional<std::string> name = x11::keysymName(keysym);
        if (!name) return false;
        const std::string key = "<K" + std::to_string(keycode) + ">";
        keycodes += "    " + key + " = " + std::to_string(keycode) + ";\n";
        std::string levels = *name;
        // A letter's second level, so Shift with it still names the letter.
        if (name->size() == 1 && *name >= "a" && *name <= "z")
            levels += ", " + std::string(1, static_cast<char>((*name)[0] - 'a' + 'A'));
        symbols += "    key " + key + " { [ " + levels + " ] };\n";
        if (const ModifierKey* modifier = modifierKey(keysym))
            symbols += "    modifier_map " + std::string(modifier->modifier) + " { " + key + " };\n";
        ++keycode;
        return true;
    };
    for (x11::KeySymbol modifier : chord.modifiers)
        if (!modifierKey(modifier) || !addKey(modifier)) return std::nullopt;
    if (!addKey(chord.key)) return std::nullopt;
    return "xkb_keymap {\n  xkb_keycodes \"vantoril\" {\n    minimum = 8;\n    maximum = 255;\n" + keycodes +
           "  };\n  xkb_types \"vantoril\" { include \"complete\" };\n"
           "  xkb_compat \"vantoril\" { include \"complete\" };\n  xkb_symbols \"vantoril\" {\n" +
           symbols + "  };\n};\n";
}

VirtualKeyboard::VirtualKeyboard(const std::string& socket, WaylandLimits limits)
    : impl_(std::make_unique<Impl>(socket, limits)) {}

VirtualKeyboard::~VirtualKeyboard() = default;

bool VirtualKeyboard::post(const x11::KeyChord& chord) { return press(chord) && release(chord); }

bool VirtualKeyboard::press(const x11::KeyChord& chord) {
    std::optional<std::string> keymap = keymapFor(chord);
    if (!keymap || !impl_->upload(*keymap)) return false;
    zwp_virtual_keyboard_v1* keyboard = impl_->keyboard;
    // Keys are numbered as in the keymap, in evdev terms.
    std::uint32_t key = kFirstKeycode - 8;
    std::uint32_t mask = 0;
    for (x11::KeySymbol modifier : chord.modifiers) {
        zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), key++, kPressed);
        mask |= modifierKey(modifier)->mask;
        zwp_virtual_keyboard_v1_modifiers(keyboard, mask, 0, 0, 0);
    }
    zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), key, kPressed);
    return impl_->settle();
}

bool VirtualKeyboard::release(const x11::KeyChord& chord) {
    zwp_virtual_keyboard_v1* keyboard = impl_->keyboard;
    std::uint32_t key = kFirstKeycode - 8 + static_cast<std::uint32_t>(chord.modifiers.size());
    std::uint32_t mask = 0;
    for (x11::KeySymbol modifier : chord.modifiers) {
        if (!modifierKey(modifier)) return false;
        mask |= modifierKey(modifier)->mask;
    }
    zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), key, kReleased);
    for (auto modifier = chord.modifiers.rbegin(); modifier != chord.modifiers.rend(); ++modifier) {
        zwp_virtual_keyboard_v1_key(keyboard, milliseconds(), --key, kReleased);
        mask &= ~modifierKey(*modifier)->mask;
        zwp_virtual_keyboard_v1_modifiers(keyboard, mask, 0, 0, 0);
    }
    return impl_->settle();
}

}  // namespace platform::wayland
