/*
 * Hooks a caller's flag up to an input method: one callback writes true through the pointer given
 * as listener data, the rest do nothing. Nothing here sets the flag back to false, so the caller
 * starts it at false.
 */
#include "platform/wayland/input_method_availability.h"

#include <wayland-client.h>

#include <cstdint>

#include "input-method-unstable-v2-client-protocol.h"

namespace platform::wayland {

void listenForUnavailability(zwp_input_method_v2* method, bool& unavailable) {
    // Static because libwayland keeps the pointer, not a copy.
    static const zwp_input_method_v2_listener listener = {
        .activate = [](void*, zwp_input_method_v2*) {},
        .deactivate = [](void*, zwp_input_method_v2*) {},
        .surrounding_text = [](void*, zwp_input_method_v2*, const char*, std::uint32_t, std::uint32_t) {},
        .text_change_cause = [](void*, zwp_input_method_v2*, std::uint32_t) {},
        .content_type = [](void*, zwp_input_method_v2*, std::uint32_t, std::uint32_t) {},
        .done = [](void*, zwp_input_method_v2*) {},
        .unavailable = [](void* data, zwp_input_method_v2*) { *static_cast<bool*>(data) = true; },
    };
    zwp_input_method_v2_add_listener(method, &listener, &unavailable);
}

}  // namespace platform::wayland
