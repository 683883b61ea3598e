#pragma once
// The release watch of a compositor binding's press on sway: while the press
// lasts, the seat's keyboard is grabbed through an input method
// (platform::wayland::HeldKeyGrab), which sees the shortcut's key go up even
// where sway dropped the release binding because another key went down
// during the hold (where sway runs the release binding, the grab sees
// nothing of the key going up, and the binding's command ends the press).
// As the grab begins, it sees whether the shortcut's modifiers are down:
// the only keys held from before that sway hands it. The focus stays with
// the window in front throughout;
// keys typed during the hold reach the grab instead of that window and are
// lost. The grab is let go as soon as the press ends.
//
// The grab lives on a thread of its own, made at each watch. Where none can
// be had (another input method serves the seat, or none is offered),
// `onUnavailable` hears why, once, and releases are left to the compositor.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hotkey/command_shortcut.h"

namespace platform::wayland {
class HeldKeyGrab;
}

namespace vantoril::app {

class HeldShortcutGrab final : public ShortcutReleaseWatch {
public:
    // `socket` is the compositor's (WAYLAND_DISPLAY).
    HeldShortcutGrab(std::string socket, std::function<void(const std::string&)> onUnavailable);
    ~HeldShortcutGrab() override;
    HeldShortcutGrab(const HeldShortcutGrab&) = delete;
    HeldShortcutGrab& operator=(const HeldShortcutGrab&) = delete;

    // Returns once the grab was taken, or found unavailable, so a key let go
    // from then on is seen; true when the grab saw every modifier of the
    // shortcut down as it began. A shortcut whose key has no symbol is not
    // watched.
    bool watch(const GlobalShortcut& shortcut, std::function<void()> onRelease) override;
    // Returns once the grab was let go (the compositor has handled its
    // release), so keys sent from then on reach the window in front.
    void stop() override;

private:
    void run();
    // Follows one watch on `grab`'s events until the key went up (true), or
    // the watch ended or the grab broke (false).
    bool follow(platform::wayland::HeldKeyGrab& grab, std::uint64_t watchNumber);
    bool current(std::uint64_t watchNumber);
    void wake();

    std::string socket_;
    std::function<void(const std::string&)> onUnavailable_;
    int wakeFd_ = -1;  // an eventfd that interrupts the thread's wait
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> onRelease_;
    std::uint32_t keysym_ = 0;
    std::vector<std::string> modifiers_;  // the shortcut's, by xkb's names
    std::uint64_t watchNumber_ = 0;
    std::uint64_t attempted_ = 0;  // the last watch whose grab was tried
    std::uint64_t seenHeld_ = 0;   // the last watch whose grab saw the modifiers down as it began
    bool handlerRunning_ = false;
    bool grabbing_ = false;  // a grab is being made or held
    bool stopping_ = false;
    bool reportedUnavailable_ = false;
    std::thread worker_;
};

}  // namespace vantoril::app
