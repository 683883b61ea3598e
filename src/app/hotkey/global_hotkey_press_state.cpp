/*
 * Works as a small state machine under one lock: activeKeyCode_ holds the key of the press in
 * progress, escapeKeyDown_ marks an Escape already taken as a cancel. handle() starts a press on a
 * matching key-down and ends it on key-up or on a lost modifier, whichever arrives first, so a
 * press gives one release. configure() and reset() drop both marks and return whether a press was
 * cut off, leaving any release call to the caller.
 */
#include "app/hotkey/global_hotkey_press_state.h"

namespace vantoril::app {

bool swallowsEvent(std::uint32_t type, GlobalHotkeyEventAction action) noexcept {
    return action != GlobalHotkeyEventAction::ignore && type != kFlagsChangedEvent;
}

bool GlobalHotkeyPressState::configure(const GlobalShortcut& shortcut) {
    std::lock_guard guard(lock_);
    bool wasActive = activeKeyCode_.has_value();
    shortcut_ = shortcut;
    activeKeyCode_.reset();
    escapeKeyDown_ = false;
    return wasActive;
}

bool GlobalHotkeyPressState::reset() {
    std::lock_guard guard(lock_);
    bool wasActive = activeKeyCode_.has_value();
    activeKeyCode_.reset();
    escapeKeyDown_ = false;
    return wasActive;
}

void GlobalHotkeyPressState::setCancellationEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    cancellationEnabled_ = enabled;
    if (!enabled) escapeKeyDown_ = false;
}

GlobalHotkeyEventAction GlobalHotkeyPressState::handle(std::uint32_t type, std::int64_t keyCode,
                                                       ShortcutModifiers modifiers, bool isRepeat) {
    using Action = GlobalHotkeyEventAction;
    std::lock_guard guard(lock_);
    switch (type) {
        case kKeyDownEvent:
            // Escape cancels whatever modifiers are held, and only once per press.
            if (keyCode == kEscapeKeyCode && cancellationEnabled_) {
                // The key-up has to clear the mark before Escape can cancel again.
                if (escapeKeyDown_ || isRepeat) return Action::consume;
                escapeKeyDown_ = true;
                return Action::cancel;
            }
            // The modifiers must match exactly: Ctrl+Alt is 1|2 = 3, so holding Shift too gives 7
            // and is ignored.
            if (keyCode != shortcut_.keyCode || modifiers.rawValue != shortcut_.modifiers.rawValue)
                return Action::ignore;
            // A repeat starts no press, for example when the modifiers are added while the key is
            // already down.
            if (activeKeyCode_ || isRepeat) return Action::consume;
            activeKeyCode_ = keyCode;
            return Action::press;
        case kKeyUpEvent:
            if (keyCode == kEscapeKeyCode && escapeKeyDown_) {
                escapeKeyDown_ = false;
                return Action::consume;
            }
            // Modifiers are not compared here, so the press ends even if they changed meanwhile.
            if (activeKeyCode_ && *activeKeyCode_ == keyCode) {
                activeKeyCode_.reset();
                return Action::release;
            }
            return Action::ignore;
        case kFlagsChangedEvent:
            // Only letting go of a required modifier ends the press.
            if (activeKeyCode_ && (shortcut_.modifiers.rawValue & ~modifiers.rawValue) != 0) {
                // With 3 required and 1 still held, 3 & ~1 = 2 ends the press; an added Shift
                // gives 3 & ~7 = 0 and keeps it.
                activeKeyCode_.reset();
                return Action::release;
            }
            return Action::ignore;
        default: return Action::ignore;
    }
}

}  // namespace vantoril::app
