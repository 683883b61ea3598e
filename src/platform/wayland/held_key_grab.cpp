#include "platform/wayland/held_key_grab.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>

#include "input-method-unstable-v2-client-protocol.h"
#include "platform/wayland/input_method_availability.h"

namespace platform::wayland {
namespace {

constexpr std::uint32_t kGrabKeymapFormat = 1;
constexpr std::uint32_t kSeatVersion = 3;  // the first whose keyboard can be let go (release)
constexpr std::uint32_t kKeyGoesUp = 0;
constexpr xkb_keycode_t kEvdevOffset = 8;  // XKB keycodes are evdev codes plus 8

struct ContextDeleter {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

}  // namespace

struct HeldKeyGrab::Impl {
    WaylandConnection connection;
    xkb_keysym_t keysym;
    wl_seat* seat = nullptr;
    zwp_input_method_manager_v2* manager = nullptr;
    zwp_input_method_v2* method = nullptr;
    zwp_input_method_keyboard_grab_v2* grab = nullptr;
    // The compositor's keymap is compiled already: no include is looked up.
    std::unique_ptr<xkb_context, ContextDeleter> context{xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES))};
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap;
    std::vector<std::string> modifiers;
    std::uint32_t modifiersDepressed = 0;  // in the keymap's modifier indices
    bool unavailable = false;
    bool released = false;
    std::uint32_t seatCapabilities = 0;

    Impl(const std::string& socket, std::uint32_t keysym, std::vector<std::string> modifierNames, WaylandLimits limits)
        : connection(socket, limits), keysym(xkb_keysym_to_lower(keysym)), modifiers(std::move(modifierNames)) {
        seat = static_cast<wl_seat*>(connection.bind(&wl_seat_interface, kSeatVersion));
        manager = static_cast<zwp_input_method_manager_v2*>(connection.bind(&zwp_input_method_manager_v2_interface, 1));
        if (!seat || !manager || !context) {
            close();
            throw WaylandError("The Wayland compositor offers no input method keyboard");
        }
        static const wl_seat_listener seatListener = {
            .capabilities =
                [](void* data, wl_seat*, std::uint32_t capabilities) {
                    static_cast<Impl*>(data)->seatCapabilities = capabilities;
                },
            .name = [](void*, wl_seat*, const char*) {},
        };
        wl_seat_add_listener(seat, &seatListener, this);
        roundtripOrClose();
        // sway 1.7 has been seen to crash when keyboard grabs come and go on
        // a seat without a keyboard.
        if (!(seatCapabilities & WL_SEAT_CAPABILITY_KEYBOARD)) {
            close();
            throw WaylandError("The Wayland seat has no keyboard");
        }
        // sway 1.7 crashes making the grab while no keyboard of the seat is
        // in use: the one that sent the last key has gone (a short-lived
        // virtual keyboard, one unplugged) though others remain. The seat
        // hands a new keyboard of a client the keymap of the keyboard in
        // use, and none while there is none; a key on a remaining keyboard
        // puts it in use again.
        if (!seatKeyboardInUse()) {
            close();
            throw WaylandError("The Wayland seat's keyboard in use has gone");
        }
        method = zwp_input_method_manager_v2_get_input_method(manager, seat);
        listenForUnavailability(method, unavailable);
        grab = zwp_input_method_v2_grab_keyboard(method);
        static const zwp_input_method_keyboard_grab_v2_listener grabListener = {
            .keymap = [](void* data, zwp_input_method_keyboard_grab_v2*, std::uint32_t format, std::int32_t fd,
                         std::uint32_t size) { static_cast<Impl*>(data)->readKeymap(format, fd, size); },
            .key = [](void* data, zwp_input_method_keyboard_grab_v2*, std::uint32_t, std::uint32_t, std::uint32_t key,
                      std::uint32_t state) { static_cast<Impl*>(data)->onKey(key, state); },
            .modifiers = [](void* data, zwp_input_method_keyboard_grab_v2*, std::uint32_t, std::uint32_t depressed,
                            std::uint32_t, std::uint32_t,
                            std::uint32_t) { static_cast<Impl*>(data)->modifiersDepressed = depressed; },
            .repeat_info = [](void*, zwp_input_method_keyboard_grab_v2*, std::int32_t, std::int32_t) {},
        };
        zwp_input_method_keyboard_grab_v2_add_listener(grab, &grabListener, this);
        roundtripOrClose();
        if (unavailable) {
            close();
            throw WaylandError("Another input method serves the keyboard");
        }
    }
    ~Impl() { close(); }

    // Whether the seat hands a keyboard of ours a keymap: the one of its
    // keyboard in use. The keyboard is let go at once; it has no window, so
    // it would receive no keys.
    bool seatKeyboardInUse() {
        wl_keyboard* keyboard = wl_seat_get_keyboard(seat);
        bool keymapSeen = false;
        static const wl_keyboard_listener keyboardListener = {
            .keymap =
                [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
                    if (format == kGrabKeymapFormat && size > 0) *static_cast<bool*>(data) = true;
                    ::close(fd);
                },
            .enter = [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
            .leave = [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
            .key = [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            .modifiers = [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) {},
            .repeat_info = [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
        };
        wl_keyboard_add_listener(keyboard, &keyboardListener, &keymapSeen);
        try {
            connection.roundtrip();
        } catch (...) {
            wl_keyboard_destroy(keyboard);
            close();
            throw;
        }
        if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(keyboard);
        else
            wl_keyboard_destroy(keyboard);
        return keymapSeen;
    }

    // A round trip; on failure the objects go before the error does.
    void roundtripOrClose() {
        try {
            connection.roundtrip();
        } catch (...) {
            close();
            throw;
        }
    }

    // The keymap of the keyboard the keys come from; it changes when keys
    // come from another keyboard. One that cannot be read matches no key.
    void readKeymap(std::uint32_t format, int fd, std::uint32_t size) {
        keymap.reset();
        if (format == kGrabKeymapFormat && size > 0 && size <= kMaximumKeymapBytes) {
            void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
                const auto* characters = static_cast<const char*>(text);
                keymap.reset(xkb_keymap_new_from_buffer(context.get(), characters, ::strnlen(characters, size),
                                                        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
                ::munmap(text, size);
            }
        }
        ::close(fd);
    }

    void onKey(std::uint32_t key, std::uint32_t state) {
        if (state == kKeyGoesUp && isHeldKey(key + kEvdevOffset)) released = true;
    }

    // Held down, not latched or locked: a latched modifier is let go already.
    bool modifiersDown() const {
        if (modifiers.empty() || !keymap) return false;
        for (const std::string& name : modifiers) {
            const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap.get(), name.c_str());
            if (index == XKB_MOD_INVALID || index >= 32 || !(modifiersDepressed & (1u << index))) return false;
        }
        return true;
    }

    // The key's unshifted symbol in any of its layouts is the held key's.
    bool isHeldKey(xkb_keycode_t code) const {
        if (!keymap) return false;
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap.get(), code);
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
            const xkb_keysym_t* symbols = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap.get(), code, layout, 0, &symbols);
            for (int i = 0; i < count; ++i)
                if (xkb_keysym_to_lower(symbols[i]) == keysym) return true;
        }
        return false;
    }

    void close() {
        // The compositor makes no grab for an input method it told is
        // unavailable: releasing that one would be a request on an object it
        // never made, a protocol error.
        if (grab && unavailable)
            zwp_input_method_keyboard_grab_v2_destroy(grab);
        else if (grab)
            zwp_input_method_keyboard_grab_v2_release(grab);
        if (method) zwp_input_method_v2_destroy(method);
        if (manager) zwp_input_method_manager_v2_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        grab = nullptr;
        method = nullptr;
        manager = nullptr;
        seat = nullptr;
        try {
            connection.roundtrip();
        } catch (const WaylandError&) {}
    }
};

HeldKeyGrab::HeldKeyGrab(const std::string& socket, std::uint32_t keysym, std::vector<std::string> modifiers,
                         WaylandLimits limits)
    : impl_(std::make_unique<Impl>(socket, keysym, std::move(modifiers), limits)) {}

HeldKeyGrab::~HeldKeyGrab() = default;

int HeldKeyGrab::fileDescriptor() const { return impl_->connection.fileDescriptor(); }

bool HeldKeyGrab::dispatch() {
    impl_->connection.dispatchPending();
    return impl_->released;
}

bool HeldKeyGrab::modifiersDown() const { return impl_->modifiersDown(); }

}  // namespace platform::wayland
