#pragma once
// The capsule's window on sway, which places a client's windows itself: a
// window that maps is given the capsule's place there, floating, on every
// workspace and without a border, and each later change of place moves it.
// Places are the window's top-left corner in sway's layout (the toolkit's
// virtual desktop on Wayland). sway tells when the window maps and unmaps
// through its window events, which this follows on a thread of its own;
// the commands go through the queue in order. A place asked for while the
// window is unmapped is sent when it maps; places asked for faster than
// sway takes them (a drag) are sent as the last one when their turn comes.
// Where the window stands after sway moved it (a binding of sway's) is
// asked of sway's tree.
// sway gives the window the keyboard when the pointer enters it or clicks
// it; once the pointer is gone, the keyboard goes back to the window that
// had it before, unless sway gave it to another meanwhile.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sway/sway_command_queue.h"
#include "platform/sway/sway_event_watch.h"

namespace vantoril::app {

class SwayCapsuleWindow {
public:
    // `queue` outlives this object. `ipc` absent: no events are followed
    // (tests hand them to windowEvent()).
    SwayCapsuleWindow(platform::sway::SwayCommandQueue& queue, std::optional<platform::sway::SwayIpc> ipc,
                      std::string_view appID, std::string_view title);
    ~SwayCapsuleWindow();

    // Any thread.
    void place(int left, int top);
    // Where sway has the window's top-left corner now; nothing while it is
    // not mapped or sway cannot say. Blocks for sway's answer (bounded by
    // the IPC's limits).
    std::optional<std::pair<int, int>> position();
    // Any thread, without waiting: when sway's tree shows the keyboard on
    // the window, gives it to the window on its workspace that had it
    // before (asked and done in turn on the queue's thread).
    void giveKeyboardBack();
    // The payload of one of sway's window events.
    void windowEvent(const std::string& payload);
    // Whether sway's window events are heard.
    bool listening() const { return watch_ && watch_->listening(); }

private:
    platform::sway::SwayCommandQueue& queue_;
    std::string appID_;
    std::string title_;
    std::string criteria_;
    // Shared with the moves queued, which the queue may run after this
    // object is gone.
    struct Placing {
        std::mutex mutex;
        bool mapped = false;
        std::optional<std::pair<int, int>> place;
        bool moveQueued = false;  // sends the last place when its turn comes
    };
    std::shared_ptr<Placing> placing_ = std::make_shared<Placing>();
    std::optional<platform::sway::SwayIpc> ipc_;
    // Last: its thread stops before the rest goes.
    std::unique_ptr<platform::sway::SwayEventWatch> watch_;
};

}  // namespace vantoril::app
