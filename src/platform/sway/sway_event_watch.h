#pragma once
// Follows sway's events of the kinds named (a JSON list such as
// ["window"]): `onEvent` hears each event's payload, on a thread of its
// own. A connection that breaks is made again, a few times in a row at
// most; then `onError` hears why, once, and the watch ends.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sway/sway_ipc.h"

namespace platform::sway {

// How often a watch tries to subscribe in a row before it gives up, a pause
// apart.
struct SwayReloadRetry {
    int maximumAttempts = 5;
    std::chrono::milliseconds pause{1000};
};

class SwayEventWatch {
public:
    SwayEventWatch(SwayIpc ipc, std::string events, std::function<void(const std::string& payload)> onEvent,
                   std::function<void(const SwayIpcError&)> onError = nullptr, SwayReloadRetry retry = {});
    // Returns once a running `onEvent` has finished.
    ~SwayEventWatch();
    SwayEventWatch(const SwayEventWatch&) = delete;
    SwayEventWatch& operator=(const SwayEventWatch&) = delete;

    // Whether a subscription is in force: an event from now on is heard.
    bool listening() const;

private:
    void run();
    // Follows the stream until it breaks (throws) or the watch stops.
    void follow(SwayEventStream& events);
    // Waits for the descriptor to be readable (true) or the watch to stop.
    bool awaitReadable(int fd, int timeoutMs);

    SwayIpc ipc_;
    std::string events_;
    std::function<void(const std::string&)> onEvent_;
    std::function<void(const SwayIpcError&)> onError_;
    SwayReloadRetry retry_;
    int wakeFd_ = -1;  // an eventfd that ends the thread's wait
    mutable std::mutex mutex_;
    bool listening_ = false;
    std::thread worker_;
};

}  // namespace platform::sway
