#include "platform/sway/sway_reload_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/json/parse.h"

namespace platform::sway {
namespace {

// A workspace event: {"change": "reload", ...} after a reload.
bool isReload(const std::string& payload) {
    try {
        const base::json::Value event = base::json::parse(payload);
        if (!event.isObject()) return false;
        const auto& object = event.asObject();
        const auto change = object.find("change");
        return change != object.end() && change->second.isString() && change->second.asString() == "reload";
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

SwayReloadWatch::SwayReloadWatch(SwayIpc ipc, std::function<void()> onReload,
                                 std::function<void(const SwayIpcError&)> onError, SwayReloadRetry retry)
    : ipc_(std::move(ipc)),
      onReload_(std::move(onReload)),
      onError_(std::move(onError)),
      retry_(retry),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      worker_([this] { run(); }) {}

SwayReloadWatch::~SwayReloadWatch() {
    const std::uint64_t one = 1;
    // Without the eventfd the thread never waits: nothing to wake.
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {}
    worker_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool SwayReloadWatch::listening() const {
    std::lock_guard lock(mutex_);
    return listening_;
}

void SwayReloadWatch::run() {
    if (wakeFd_ < 0) return;
    int failures = 0;
    while (true) {
        try {
            std::unique_ptr<SwayEventStream> events = ipc_.subscribe(R"(["workspace"])");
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
        if (!awaitReadable(-1, static_cast<int>(retry_.pause.count()))) return;
    }
}

void SwayReloadWatch::follow(SwayEventStream& events) {
    while (awaitReadable(events.fileDescriptor(), -1)) {
        const std::optional<std::string> payload = events.read();
        if (payload && isReload(*payload) && onReload_) onReload_();
    }
}

bool SwayReloadWatch::awaitReadable(int fd, int timeoutMs) {
    while (true) {
        pollfd fds[] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
        const int ready = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[0].revents & POLLIN)) return false;
        // A closed connection is readable too: its read reports it.
        return true;
    }
}

}  // namespace platform::sway
