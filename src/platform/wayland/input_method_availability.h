#pragma once
// A seat serves one input method at a time: the compositor tells a client
// that asks for another one that it is unavailable, and that input method
// does nothing from then on.

struct zwp_input_method_v2;

namespace platform::wayland {

// Listens to `method` for that word, which sets `unavailable`; its other
// events (the state of a text field in front) are ignored. `unavailable`
// outlives the input method; the word arrives at a round trip.
void listenForUnavailability(zwp_input_method_v2* method, bool& unavailable);

}  // namespace platform::wayland
