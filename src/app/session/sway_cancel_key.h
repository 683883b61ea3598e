#pragma once
// Escape as a sway binding while a capture can be cancelled: bound over
// sway's IPC when cancellation begins and removed when it ends, so Escape
// reaches other applications the rest of the time. The commands go
// through the queue in order; a change that leaves the state as it was
// sends nothing, and after a reload of sway's configuration restore() adds
// the binding again.
#include <filesystem>
#include <mutex>

#include "app/hotkey/command_shortcut.h"
#include "platform/sway/sway_command_queue.h"

namespace vantoril::app {

class SwayCancelKey final : public CancelKeyBinding {
public:
    // `queue` outlives this object; `executable` is the command's.
    SwayCancelKey(platform::sway::SwayCommandQueue& queue, std::filesystem::path executable);
    // Removes the binding when it is still there.
    ~SwayCancelKey() override;

    void setBound(bool bound) override;
    // Binds Escape again where it should be bound: a reload of sway's
    // configuration dropped the binding.
    void restore();

private:
    platform::sway::SwayCommandQueue& queue_;
    std::filesystem::path executable_;
    std::mutex mutex_;
    bool bound_ = false;
};

}  // namespace vantoril::app
