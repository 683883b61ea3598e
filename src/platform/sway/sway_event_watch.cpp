/*
 * Keeps one subscription to sway alive on a thread of its own: run() subscribes, follow() hands
 * each payload to the callback, and a broken connection throws back into run(), which pauses and
 * subscribes anew. Both the wait for an event and the pause go through awaitReadable(), which also
 * listens on an eventfd; the destructor writes to it and then joins. The mutex guards the
 * listening flag, which callers read while the thread runs.
 */
#include "platform/sway/sway_event_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace platform::sway {

SwayEventWatch::SwayEventWatch(SwayIpc ipc, std::string events, std::function<void(const std::string& payload)> onEvent,
                               std::function<void(const SwayIpcError&)> onError, SwayReloadRetry retry)
    : ipc_(std::move(ipc)),
      events_(std::move(events)),
      onEvent_(std::move(onEvent)),
      onError_(std::move(onError)),
      retry_(retry),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      worker_([this] { run(); }) {}

SwayEventWatch::~SwayEventWatch() {
    const std::uint64_t one = 1;
    // Without the eventfd the thread never waits: nothing to wake.
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {}
    worker_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool SwayEventWatch::listening() const {
    std::lock_guard lock(mutex_);
    return listening_;
}

void SwayEventWatch::run() {
    if (wakeFd_ < 0) return;
    int failures = 0;
    while (true) {
        try {
            std::unique_ptr<SwayEventStream> events = ipc_.subscribe(events_);
            // Only failures in a row count: after four failures of five allowed, one success gives
            // all five back.
            failures = 0;
            {
                std::lock_guard lock(mutex_);
                listening_ = true;
            }
            follow(*events);
            return;  // stopped
        } catch (const SwayIpcError& error) {
            {
                std::lock_guard lock(mutex_);
                listening_ = false;
            }
            if (++failures >= retry_.maximumAttempts) {
                if (onError_) onError_(error);
                return;
            }
        }
        // With no descriptor to watch, a timeout answers true: the pause is over, so try again.
        if (!awaitReadable(-1, static_cast<int>(retry_.pause.count()))) return;
    }
}

void SwayEventWatch::follow(SwayEventStream& events) {
    while (awaitReadable(events.fileDescriptor(), -1)) {
        const std::optional<std::string> payload = events.read();
        if (payload && onEvent_) onEvent_(*payload);
    }
}

bool SwayEventWatch::awaitReadable(int fd, int timeoutMs) {
    while (true) {
        pollfd fds[] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
        const int ready = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        // The eventfd is never read, so once written it ends every later wait too, and a stop wins
        // over an event that is ready at the same moment.
        if (ready < 0 || (fds[0].revents & POLLIN)) return false;
        // A closed connection is readable too: its read reports it.
        return true;
    }
}

}  // namespace platform::sway
