#pragma once
// Hears sway reload its configuration. A reload rebuilds the configuration
// from its file and drops what was added over IPC since (window rules,
// bindings): `onReload` runs after each reload, on a thread of its own, so
// they can be added again.
//
// The watch keeps a subscription to sway's workspace events, whose "reload"
// change sway sends once the new configuration is in force; it gives up as
// SwayEventWatch does.
#include <functional>

#include "platform/sway/sway_event_watch.h"

namespace platform::sway {

class SwayReloadWatch {
public:
    SwayReloadWatch(SwayIpc ipc, std::function<void()> onReload,
                    std::function<void(const SwayIpcError&)> onError = nullptr, SwayReloadRetry retry = {});

    // Whether a subscription is in force, for tests: a reload from now on is heard.
    bool listening() const { return events_.listening(); }

private:
    SwayEventWatch events_;
};

}  // namespace platform::sway
