/*
 * Runs one worker thread that holds a keyboard grab for the length of a shortcut press and calls a
 * handler when the key goes up. watch() stores a numbered request and waits until run() has tried
 * the grab; follow() then handles its events until release, replacement or stop(). The request and
 * the progress flags are shared under mutex_, while grabbing, polling and callbacks happen
 * unlocked. The condition variable wakes an idle worker, and the eventfd one that is blocked in
 * poll().
 */
#include "app/session/held_shortcut_grab.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "app/session/shortcut_route_status.h"
#include "platform/wayland/held_key_grab.h"
#include "platform/x11/key_translation.h"

namespace vantoril::app {

using platform::wayland::HeldKeyGrab;

// worker_ is declared last, so it is initialised last; run() starts at once and needs the other
// members ready.
HeldShortcutGrab::HeldShortcutGrab(std::string socket, std::function<void(const std::string&)> onUnavailable)
    : socket_(std::move(socket)),
      onUnavailable_(std::move(onUnavailable)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      worker_([this] { run(); }) {}

HeldShortcutGrab::~HeldShortcutGrab() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        onRelease_ = nullptr;
    }
    changed_.notify_all();
    wake();
    worker_.join();
    // Closed only after the join, because the worker polls this descriptor.
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool HeldShortcutGrab::watch(const GlobalShortcut& shortcut, std::function<void()> onRelease) {
    const std::optional<platform::x11::KeySym> keysym = platform::x11::keysymForStoredKeyCode(shortcut.keyCode);
    std::unique_lock lock(mutex_);
    // A new number ends any earlier watch, even when this shortcut has no symbol.
    const std::uint64_t watchNumber = ++watchNumber_;
    onRelease_ = keysym ? std::move(onRelease) : nullptr;
    keysym_ = keysym ? static_cast<std::uint32_t>(*keysym) : 0;
    modifiers_ = xkbModifierNames(shortcut.modifiers);
    changed_.notify_all();
    wake();
    if (!onRelease_) return false;
    // Waits for the worker, so the release handler, which runs on that thread, must not call
    // watch(). A later watch's attempt also ends the wait.
    changed_.wait(lock, [&] { return stopping_ || attempted_ >= watchNumber; });
    return seenHeld_ == watchNumber;
}

void HeldShortcutGrab::stop() {
    std::unique_lock lock(mutex_);
    onRelease_ = nullptr;
    ++watchNumber_;
    wake();
    // The handler may itself end the watch, with the grab gone already;
    // elsewhere, wait until it ran and the keyboard is back.
    if (std::this_thread::get_id() != worker_.get_id())
        changed_.wait(lock, [this] { return stopping_ || (!handlerRunning_ && !grabbing_); });
}

void HeldShortcutGrab::wake() {
    const std::uint64_t one = 1;
    // A full counter wakes the thread as well; nothing to do on failure.
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) return;
}

// Takes mutex_ itself, so callers must not hold it.
bool HeldShortcutGrab::current(std::uint64_t watchNumber) {
    std::lock_guard lock(mutex_);
    return !stopping_ && onRelease_ && watchNumber_ == watchNumber;
}

void HeldShortcutGrab::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || onRelease_; });
        if (stopping_) return;
        const std::uint64_t watchNumber = watchNumber_;
        const std::uint32_t keysym = keysym_;
        std::vector<std::string> modifiers = modifiers_;
        // Set before unlocking, so a stop() that comes while the grab is being made waits for it.
        grabbing_ = true;
        lock.unlock();
        std::unique_ptr<HeldKeyGrab> grab;
        std::optional<std::string> unavailable;
        try {
            grab = std::make_unique<HeldKeyGrab>(socket_, keysym, std::move(modifiers));
        } catch (const platform::wayland::WaylandError& error) {
            unavailable = error.what();
        }
        lock.lock();
        // Recorded on failure too, or watch() would keep waiting.
        attempted_ = watchNumber;
        if (grab && grab->modifiersDown()) seenHeld_ = watchNumber;
        changed_.notify_all();
        lock.unlock();
        const bool released = grab && follow(*grab, watchNumber);
        grab.reset();  // the keyboard goes back before anything else happens
        lock.lock();
        grabbing_ = false;
        changed_.notify_all();
        // Clearing the handler keeps the loop from retrying at once, but a newer watch's handler
        // must stay.
        if (unavailable) {
            // Releases stay the compositor's; said once.
            if (watchNumber_ == watchNumber) onRelease_ = nullptr;
            if (!reportedUnavailable_ && onUnavailable_) {
                reportedUnavailable_ = true;
                lock.unlock();
                onUnavailable_(*unavailable);
                lock.lock();
            }
            continue;
        }
        // Rechecked because the lock was dropped meanwhile. After a broken grab the handler is
        // still set, so the next round tries again.
        if (!released || watchNumber_ != watchNumber || !onRelease_) continue;
        std::function<void()> handler = std::move(onRelease_);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly.
        onRelease_ = nullptr;
        handlerRunning_ = true;
        lock.unlock();
        handler();
        lock.lock();
        handlerRunning_ = false;
        changed_.notify_all();
    }
}

bool HeldShortcutGrab::follow(HeldKeyGrab& grab, std::uint64_t watchNumber) {
    while (current(watchNumber)) {
        try {
            if (grab.dispatch()) return true;
        } catch (const platform::wayland::WaylandError&) {
            return false;
        }
        pollfd fds[] = {{grab.fileDescriptor(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        std::uint64_t count = 0;
        // Reading resets the counter; left unread, it would make each later poll() return
        // immediately.
        if ((fds[1].revents & POLLIN) && ::read(wakeFd_, &count, sizeof count) < 0) count = 0;
    }
    return false;
}

}  // namespace vantoril::app
