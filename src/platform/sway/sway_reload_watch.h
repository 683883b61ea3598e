#pragma once
// Hears sway reload its configuration. A reload rebuilds the configuration
// from its file and drops what was added over IPC since (window rules,
// bindings): `onReload` runs after each reload, on a thread of its own, so
// they can be added again.
//
// The watch keeps a subscription to sway's workspace events, whose "reload"
// change sway sends once the new configuration is in force. A connection
// that breaks is made again, a few times in a row at most; then `onError`
// hears why, once, and the watch ends.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sway/sway_ipc.h"

namespace platform::sway {

// How often the watch tries to subscribe in a row before it gives up, a
// pause apart.
struct SwayReloadRetry {
    int maximumAttempts = 5;
    std::chrono::milliseconds pause{1000};
};

class SwayReloadWatch {
public:
    SwayReloadWatch(SwayIpc ipc, std::function<void()> onReload,
                    std::function<void(const SwayIpcError&)> onError = nullptr, SwayReloadRetry retry = {});
    // Returns once a running `onReload` has finished.
    ~SwayReloadWatch();
    SwayReloadWatch(const SwayReloadWatch&) = delete;
    SwayReloadWatch& operator=(const SwayReloadWatch&) = delete;

    // Whether a subscription is in force, for tests: a reload from now on is heard.
    bool listening() const;

private:
    void run();
    // Follows the stream until it breaks (throws) or the watch stops.
    void follow(SwayEventStream& events);
    // Waits for the descriptor to be readable (true) or the watch to stop.
    bool awaitReadable(int fd, int timeoutMs);

    SwayIpc ipc_;
    std::function<void()> onReload_;
    std::function<void(const SwayIpcError&)> onError_;
    SwayReloadRetry retry_;
    int wakeFd_ = -1;  // an eventfd that ends the thread's wait
    mutable std::mutex mutex_;
    bool listening_ = false;
    std::thread worker_;
};

}  // namespace platform::sway
