#include "app/hotkey/command_shortcut.h"

#include <vector>

namespace vantoril::app {

std::optional<DictationCommand> parseDictationCommand(std::string_view word) {
    if (word == "press") return DictationCommand::press;
    if (word == "release") return DictationCommand::release;
    return std::nullopt;
}

CommandShortcut::CommandShortcut(std::function<std::string(const GlobalShortcut&)> bindingDetail, std::string route,
                                 std::function<Clock::time_point()> now)
    : bindingDetail_(std::move(bindingDetail)), route_(std::move(route)), now_(std::move(now)) {}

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
    loneRelease_.reset();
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
    std::vector<Handler> handlers;
    bool firstHeard = false;
    {
        std::lock_guard lock(mutex_);
        firstHeard = !heard_;
        heard_ = true;
        const Clock::time_point now = now_();
        if (!shortcut_) {
            // Uninstalled: nothing is heard.
        } else if (command == DictationCommand::release) {
            if (pressed_) {
                pressed_ = false;
                handlers.push_back(onRelease_);
            } else {
                loneRelease_ = now;  // maybe a quick tap's release that overtook its press
            }
        } else if (!pressed_) {
            handlers.push_back(onPress_);
            if (loneRelease_ && now - *loneRelease_ <= reorderWindow)
                handlers.push_back(onRelease_);
            else
                pressed_ = true;
            loneRelease_.reset();
        }
    }
    if (firstHeard && onStatusChanged) onStatusChanged();
    for (const Handler& handler : handlers)
        if (handler) handler();
}

}  // namespace vantoril::app
