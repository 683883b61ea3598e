#pragma once
// Decides what one key event means for the global shortcut: the shortcut
// going down, ending, an auto-repeat, Escape cancelling a capture, or
// something unrelated. The decision also says whether the event is
// swallowed. Safe to call from the event thread and the GUI thread; the lock
// is held only inside each call.
#include <cstdint>
#include <mutex>
#include <optional>

#include "app/models/global_shortcut.h"

namespace vantoril::app {

enum class GlobalHotkeyEventAction { ignore, consume, press, release, cancel };

// Key-event type numbers of the stored form (key down, key up, modifier
// flags changed); every source translates its events to these.
inline constexpr std::uint32_t kKeyDownEvent = 10;
inline constexpr std::uint32_t kKeyUpEvent = 11;
inline constexpr std::uint32_t kFlagsChangedEvent = 12;
inline constexpr std::int64_t kEscapeKeyCode = 53;

// Swallowed exactly when the action is not `ignore` and the event is not a
// modifier change (those always pass on, even when they end a press).
bool swallowsEvent(std::uint32_t type, GlobalHotkeyEventAction action) noexcept;

class GlobalHotkeyPressState {
public:
    // Replaces the shortcut and ends any press; true when a press was active.
    bool configure(const GlobalShortcut& shortcut);
    void setCancellationEnabled(bool enabled);
    // Ends a press whose release may have been lost; true when one was active.
    bool reset();

    GlobalHotkeyEventAction handle(std::uint32_t type, std::int64_t keyCode, ShortcutModifiers modifiers,
                                   bool isRepeat);

private:
    std::mutex lock_;
    GlobalShortcut shortcut_ = GlobalShortcut::defaultShortcut();
    std::optional<std::int64_t> activeKeyCode_;
    bool cancellationEnabled_ = false;
    bool escapeKeyDown_ = false;
};

}  // namespace vantoril::app
