#include "app/hotkey/command_shortcut.h"

namespace vantoril::app {

CommandShortcut::CommandShortcut(CommandShortcutTexts texts, CancelKeyBinding* cancelKey,
                                 ShortcutReleaseWatch* releaseWatch, std::function<Clock::time_point()> now)
    : texts_(std::move(texts)), cancelKey_(cancelKey), releaseWatch_(releaseWatch), now_(std::move(now)) {}

CommandShortcut::~CommandShortcut() {
    if (releaseWatch_) releaseWatch_->stop();
}

void CommandShortcut::beginPress(const DictationRequest& request) {
    pressed_ = true;
    ++pressNumber_;
    pressStartedAt_ = request.startedAt;
}

void CommandShortcut::followPressWithWatch() {
    if (!releaseWatch_) return;
    std::lock_guard watchLock(watchMutex_);
    std::optional<std::uint64_t> press;
    GlobalShortcut shortcut;
    {
        std::lock_guard lock(mutex_);
        if (pressed_ && shortcut_) {
            press = pressNumber_;
            shortcut = *shortcut_;
        }
    }
    if (press == watchedPress_) return;
    if (press)
        releaseWatch_->watch(shortcut, [this, number = *press] { keyWentUp(number); });
    else
        releaseWatch_->stop();
    watchedPress_ = press;
}

void CommandShortcut::keyWentUp(std::uint64_t press) {
    Handler onRelease;
    {
        std::lock_guard lock(mutex_);
        if (!pressed_ || press != pressNumber_) return;
        pressed_ = false;
        onRelease = onRelease_;
    }
    if (onRelease) onRelease();
}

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
        if (!firstShortcut_) firstShortcut_ = shortcut;
        shortcut_ = shortcut;
        onPress_ = std::move(onPress);
        onRelease_ = std::move(onRelease);
    }
    followPressWithWatch();
    if (endPress) endPress();
}

void CommandShortcut::uninstall() {
    {
        std::lock_guard lock(mutex_);
        shortcut_.reset();
        loneRelease_.reset();
        endingReleaseStart_.reset();
        onPress_ = nullptr;
        onRelease_ = nullptr;
        onCancel_ = nullptr;
        pressed_ = false;
    }
    followPressWithWatch();
    if (cancelKey_) cancelKey_->setBound(false);
}

void CommandShortcut::setCancellation(Handler onCancel) {
    const bool bound = static_cast<bool>(onCancel);
    {
        std::lock_guard lock(mutex_);
        onCancel_ = std::move(onCancel);
    }
    if (cancelKey_) cancelKey_->setBound(bound);
}

GlobalShortcutStatus CommandShortcut::status() const {
    std::lock_guard lock(mutex_);
    const GlobalShortcut shortcut = shortcut_.value_or(GlobalShortcut::defaultShortcut());
    if (heardFor_ && heardFor_ == texts_.commandName(shortcut)) return GlobalShortcutStatus::active(texts_.route);
    return GlobalShortcutStatus::needsBinding(texts_.bindingDetail(shortcut), texts_.route);
}

std::optional<std::string> CommandShortcut::refusal(const DictationRequest& request) const {
    const std::optional<std::string> current = texts_.commandName(*shortcut_);
    const std::string replace = " Replace its lines in the desktop's configuration with the ones the Home page shows.";
    if (request.shortcut) {
        if (request.shortcut == current) return std::nullopt;
        return "A key binding for " + *request.shortcut + " ran Vantoril, but the shortcut is now " +
               current.value_or(shortcut_->displayText()) + "." + replace;
    }
    if (shortcut_ == firstShortcut_) return std::nullopt;
    return std::string("A key binding made for an earlier shortcut ran Vantoril.") + replace;
}

void CommandShortcut::receivePress(const DictationRequest& request, std::vector<Handler>& handlers) {
    if (pressed_) {
        // Our lines never repeat the press: a second one means the release
        // of the first was lost.
        if (request.shortcut) {
            pressed_ = false;
            handlers.push_back(onRelease_);
        }
        return;
    }
    // A late repeat of a press that has ended.
    if (request.startedAt && endingReleaseStart_ && *request.startedAt <= *endingReleaseStart_) return;
    bool tap = false;
    if (loneRelease_) {
        tap = request.startedAt && loneRelease_->startedAt ? *request.startedAt <= *loneRelease_->startedAt
                                                           : now_() - loneRelease_->arrived <= reorderWindow;
        loneRelease_.reset();
    }
    handlers.push_back(onPress_);
    if (tap)
        handlers.push_back(onRelease_);
    else
        beginPress(request);
}

void CommandShortcut::receive(const DictationRequest& request) {
    std::vector<Handler> handlers;
    std::optional<std::string> refused;
    bool statusChanged = false;
    {
        std::lock_guard lock(mutex_);
        if (!shortcut_) return;  // uninstalled: nothing is heard
        // Escape's binding is the application's own, made for this capture.
        if (request.command != DictationCommand::cancel) refused = refusal(request);
        if (!refused) {
            if (request.shortcut && heardFor_ != request.shortcut) {
                heardFor_ = request.shortcut;
                statusChanged = true;
            }
            switch (request.command) {
                case DictationCommand::press: receivePress(request, handlers); break;
                case DictationCommand::release:
                    if (pressed_ && request.startedAt && pressStartedAt_ && *request.startedAt < *pressStartedAt_) {
                        // The release of an earlier press, overtaken by this one.
                    } else if (pressed_) {
                        pressed_ = false;
                        endingReleaseStart_ = request.startedAt;
                        handlers.push_back(onRelease_);
                    } else {
                        // Maybe a quick tap's release that overtook its press.
                        loneRelease_ = LoneRelease{now_(), request.startedAt};
                    }
                    break;
                case DictationCommand::cancel:
                    // Escape went down during the hold, so the compositor
                    // drops the shortcut's release: the press ends here.
                    if (onCancel_) {
                        pressed_ = false;
                        handlers.push_back(onCancel_);
                    }
                    break;
            }
        }
    }
    followPressWithWatch();
    if (refused && onNotice) onNotice(*refused);
    if (statusChanged && onStatusChanged) onStatusChanged();
    for (const Handler& handler : handlers)
        if (handler) handler();
}

}  // namespace vantoril::app
