#include "app/hotkey/command_shortcut.h"

namespace vantoril::app {

std::optional<DictationCommand> parseDictationCommand(std::string_view word) {
    if (word == "press") return DictationCommand::press;
    if (word == "release") return DictationCommand::release;
    return std::nullopt;
}

CommandShortcut::CommandShortcut(std::function<std::string(const GlobalShortcut&)> bindingDetail, std::string route)
    : bindingDetail_(std::move(bindingDetail)), route_(std::move(route)) {}

void CommandShortcut::install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease) {
    Handler endPress;
    {
        std::lock_guard lock(mutex_);
        // The binding of another shortcut is another key: its release will
        // not come, so a press of the old one ends here.
        if (pressed_ && shortcut_ != shortcut) {
            pressed_ = false;
            endPress = std::move(onRelease_);
        }
        shortcut_ = shortcut;
        onPress_ = std::move(onPress);
        onRelease_ = std::move(onRelease);
    }
    if (endPress) endPress();
}

void CommandShortcut::uninstall() {
    std::lock_guard lock(mutex_);
    shortcut_.reset();
    onPress_ = nullptr;
    onRelease_ = nullptr;
    pressed_ = false;
}

GlobalShortcutStatus CommandShortcut::status() const {
    std::lock_guard lock(mutex_);
    if (heard_) return GlobalShortcutStatus::active(route_);
    return GlobalShortcutStatus::needsBinding(bindingDetail_(shortcut_.value_or(GlobalShortcut::defaultShortcut())),
                                              route_);
}

void CommandShortcut::receive(DictationCommand command) {
    Handler handler;
    bool firstHeard = false;
    {
        std::lock_guard lock(mutex_);
        firstHeard = !heard_;
        heard_ = true;
        const bool press = command == DictationCommand::press;
        // Uninstalled, a repeated press, or a release without one.
        if (shortcut_ && press != pressed_) {
            pressed_ = press;
            handler = press ? onPress_ : onRelease_;
        }
    }
    if (firstHeard && onStatusChanged) onStatusChanged();
    if (handler) handler();
}

}  // namespace vantoril::app
