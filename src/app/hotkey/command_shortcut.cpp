#include "app/hotkey/command_shortcut.h"

namespace vantoril::app {

CommandShortcut::CommandShortcut(CommandShortcutTexts texts, CancelKeyBinding* cancelKey,
                                 ShortcutReleaseWatch* releaseWatch, const base::Clock& clock)
    : texts_(std::move(texts)),
      cancelKey_(cancelKey),
      releaseWatch_(releaseWatch),
      clock_(clock),
      reorderTicks_(processStartTicksPerSecond() * reorderWindow.count() / 1000) {}

CommandShortcut::~CommandShortcut() {
    if (releaseWatch_) releaseWatch_->stop();
}

std::optional<bool> CommandShortcut::processOrder(const Heard& command, const Heard& other,
                                                  bool sameStartCounts) const {
    // Whether `a` came more than `window` before `b` (true) or after it
    // (false); nothing when they are closer.
    auto farApart = [](auto a, auto b, auto window) -> std::optional<bool> {
        if (a + window < b) return true;
        if (b + window < a) return false;
        return std::nullopt;
    };
    if (!command.startedAt || !other.startedAt) return farApart(command.arrived, other.arrived, reorderWindow);
    // A parent starts before its child, which also tells a reused number.
    auto startedBy = [](const Heard& child, const Heard& parent) {
        return child.parentId && parent.processId && *child.parentId == *parent.processId &&
               *parent.startedAt <= *child.startedAt;
    };
    if (startedBy(command, other)) return true;
    if (startedBy(other, command)) return false;
    if (command.parentId && other.parentId && *command.parentId != *other.parentId)
        return farApart(*command.startedAt, *other.startedAt, reorderTicks_);
    return sameStartCounts ? *command.startedAt <= *other.startedAt : *command.startedAt < *other.startedAt;
}

void CommandShortcut::beginPress(const Heard& press) {
    pressed_ = true;
    ++pressNumber_;
    pressInForce_ = press;
}

void CommandShortcut::captureEnded() {
    {
        std::lock_guard lock(mutex_);
        if (pressed_) releaseAwaited_ = true;
        pressed_ = false;
    }
    followPressWithWatch();
}

void CommandShortcut::releaseHold() {
    Handler onRelease;
    {
        std::lock_guard lock(mutex_);
        if (pressed_) onRelease = onRelease_;
        pressed_ = false;
    }
    followPressWithWatch();
    if (onRelease) onRelease();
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
        endingRelease_.reset();
        releaseAwaited_ = false;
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

std::optional<std::string> CommandShortcut::receivePress(const Heard& press, bool namesShortcut,
                                                         std::vector<Handler>& handlers) {
    if (pressed_) {
        // Our lines never repeat the press: a second one means the release
        // of the first was lost.
        if (!namesShortcut) return "The shortcut is held already; this press changed nothing.";
        pressed_ = false;
        releaseAwaited_ = true;
        handlers.push_back(onRelease_);
        return std::nullopt;
    }
    if (endingRelease_ && processOrder(press, *endingRelease_, true).value_or(false))
        return "This press was taken for a late repeat of the last one, whose release it went before; it started "
               "nothing.";
    // The key went down again: a release still awaited was lost.
    releaseAwaited_ = false;
    bool tap = false;
    if (loneRelease_) {
        // When the press began says nothing here: a process slow to reach
        // its command may begin it after the release it went before arrived.
        tap = processOrder(press, *loneRelease_, true).value_or(true);
        loneRelease_.reset();
    }
    handlers.push_back(onPress_);
    if (tap)
        handlers.push_back(onRelease_);
    else
        beginPress(press);
    return std::nullopt;
}

std::optional<std::string> CommandShortcut::receiveRelease(const Heard& release, std::vector<Handler>& handlers) {
    if (!pressed_) {
        if (releaseAwaited_) {
            // The release of the press that ended while its key was down.
            releaseAwaited_ = false;
            endingRelease_ = release;
        } else {
            // Maybe a quick tap's release that overtook its press.
            loneRelease_ = release;
        }
        return std::nullopt;
    }
    // Begun after the press reached us, it came after it, whatever its
    // process says (a script's process may wait before it runs it).
    const bool begunAfterPress = pressInForce_ && release.ranAt && *release.ranAt >= pressInForce_->arrived;
    if (pressInForce_ && !begunAfterPress && processOrder(release, *pressInForce_, false).value_or(false))
        return "This release was taken for one of an earlier press, since it went before the press in force; the "
               "press goes on.";
    pressed_ = false;
    endingRelease_ = release;
    handlers.push_back(onRelease_);
    return std::nullopt;
}

std::optional<std::string> CommandShortcut::receive(const DictationRequest& request) {
    std::vector<Handler> handlers;
    std::optional<std::string> refused;
    bool statusChanged = false;
    bool foreign = false;
    {
        std::lock_guard lock(mutex_);
        if (!shortcut_)
            return "The dictation shortcut is off right now: a new one is being recorded, or Vantoril is starting or "
                   "quitting.";
        // Escape's binding is the application's own, made for this capture.
        if (request.command != DictationCommand::cancel) refused = refusal(request);
        foreign = refused.has_value();
        if (!refused) {
            if (request.shortcut && heardFor_ != request.shortcut) {
                heardFor_ = request.shortcut;
                statusChanged = true;
            }
            std::optional<base::Clock::Instant> ranAt;
            if (request.ranAt) ranAt = base::Clock::Instant(request.ranAt->time_since_epoch());
            const Heard heard{request.startedAt, ranAt, request.processId, request.parentId, clock_.now()};
            switch (request.command) {
                case DictationCommand::press:
                    refused = receivePress(heard, request.shortcut.has_value(), handlers);
                    break;
                case DictationCommand::release: refused = receiveRelease(heard, handlers); break;
                case DictationCommand::cancel:
                    // Escape went down during the hold, so the compositor
                    // drops the shortcut's release: the press ends here.
                    if (!onCancel_) {
                        refused = "There is no recording to cancel.";
                        break;
                    }
                    pressed_ = false;
                    handlers.push_back(onCancel_);
                    break;
            }
        }
    }
    followPressWithWatch();
    if (foreign && onNotice) onNotice(*refused);
    if (statusChanged && onStatusChanged) onStatusChanged();
    for (const Handler& handler : handlers)
        if (handler) handler();
    return refused;
}

}  // namespace vantoril::app
