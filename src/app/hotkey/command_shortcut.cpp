#include "app/hotkey/command_shortcut.h"

#include <algorithm>
#include <array>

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
    if (std::optional<bool> order = launchOrder(command, other, sameStartCounts)) return order;
    if (command.parentId && other.parentId && *command.parentId != *other.parentId)
        return farApart(*command.startedAt, *other.startedAt, reorderTicks_);
    return sameStartCounts ? *command.startedAt <= *other.startedAt : *command.startedAt < *other.startedAt;
}

std::optional<bool> CommandShortcut::launchOrder(const Heard& command, const Heard& other, bool sameStartCounts) const {
    // Each command's line of processes, its own first, as far as it holds:
    // a process that started after the one below it is a reused number.
    auto lineOf = [](const Heard& heard) {
        std::vector<ProcessStart> line;
        if (!heard.processId || heard.ancestors.empty()) return line;
        line.push_back({*heard.processId, *heard.startedAt});
        for (const ProcessStart& ancestor : heard.ancestors) {
            if (ancestor.startedAt > line.back().startedAt) break;
            line.push_back(ancestor);
        }
        return line;
    };
    const std::vector<ProcessStart> mine = lineOf(command), theirs = lineOf(other);
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const auto common = std::find(theirs.begin(), theirs.end(), mine[i]);
        if (common == theirs.end()) continue;
        // One command's process is above the other's: it ran its command
        // after it had started the other's line.
        if (i == 0) return false;
        if (common == theirs.begin()) return true;
        // The processes just below the one the lines share, started by it:
        // each is its command's launcher (a compositor's shell for a binding,
        // a script's `sh -c`) only if it started for that command, no longer
        // before it than a binding that waits.
        const ProcessStart& myLauncher = mine[i - 1];
        const ProcessStart& theirLauncher = *(common - 1);
        if (*command.startedAt - myLauncher.startedAt > reorderTicks_ ||
            *other.startedAt - theirLauncher.startedAt > reorderTicks_)
            return std::nullopt;
        return sameStartCounts ? myLauncher.startedAt <= theirLauncher.startedAt
                               : myLauncher.startedAt < theirLauncher.startedAt;
    }
    return std::nullopt;
}

namespace {

// What a step runs: the press handler, the release handler, both (a quick
// tap), or the cancellation.
enum class Run { nothing, press, release, tap, cancel };

// Why a command changed nothing.
constexpr const char* kLateRepeat =
    "This press was taken for a late repeat of the last one, whose release it went before; it started nothing.";
constexpr const char* kHeldAlready = "The shortcut is held already; this press changed nothing.";
// Said where the user looks, since the hold the user may have begun records nothing.
constexpr const char* kPressInDoubt =
    "The shortcut was pressed right after a recording ended, too soon to tell a new hold from the quick tap that "
    "ended that recording, so nothing is recording. To dictate, press and hold the shortcut again.";
constexpr const char* kEarlierRelease =
    "This release was taken for one of an earlier press, since it went before the press in force; the press goes "
    "on.";

}  // namespace

bool CommandShortcut::holding() const { return state_ == KeyState::held || state_ == KeyState::heldAfterRelease; }

std::optional<std::string> CommandShortcut::step(KeyEvent event, const Heard* command, std::vector<Handler>& handlers) {
    using S = KeyState;
    struct Cell {
        KeyState next;
        Run run = Run::nothing;
        const char* refusal = nullptr;  // the state stays and nothing runs
        const char* notice = nullptr;   // told the user as the step goes on
    };
    using Row = std::array<Cell, static_cast<std::size_t>(KeyEvent::cancel) + 1>;
    // Each state (in the order of KeyState), each event: the next state and
    // what runs. The order of commands yields a tap's press only after a
    // lone release or a release that ended a press in doubt, a press in
    // doubt only after the latter, and a repeated press or an earlier
    // release only during a hold, when alone the watch reports a key held;
    // their other cells say what the event would mean there.
    static constexpr std::array<Row, static_cast<std::size_t>(KeyState::endingReleaseInDoubt) + 1> table{{
        // idle
        Row{{{S::held, Run::press},                 // press
             {S::heldAfterRelease, Run::press},     // press after a release
             {S::idle, Run::tap},                   // tap's press
             {S::idle, Run::tap},                   // press in doubt
             {S::idle, Run::nothing, kLateRepeat},  // late repeat
             {S::held, Run::press},                 // repeated press
             {S::loneRelease},                      // release
             {S::loneRelease},                      // earlier release
             {S::idle},                             // capture ended
             {S::idle},                             // key up
             {S::idle},                             // key held
             {S::idle, Run::cancel}}},              // cancel
        // loneRelease
        Row{{{S::held, Run::press},                        // press
             {S::heldAfterRelease, Run::press},            // press after a release
             {S::idle, Run::tap},                          // tap's press
             {S::idle, Run::tap},                          // press in doubt
             {S::loneRelease, Run::nothing, kLateRepeat},  // late repeat
             {S::held, Run::press},                        // repeated press
             {S::loneRelease},                             // release
             {S::loneRelease},                             // earlier release
             {S::loneRelease},                             // capture ended
             {S::loneRelease},                             // key up
             {S::loneRelease},                             // key held
             {S::loneRelease, Run::cancel}}},              // cancel
        // held: a second press from our lines means this press's release
        // was lost; its own release is still to come.
        Row{{{S::releaseAwaited, Run::release},         // press
             {S::releaseAwaited, Run::release},         // press after a release
             {S::releaseAwaited, Run::release},         // tap's press
             {S::releaseAwaited, Run::release},         // press in doubt
             {S::held, Run::nothing, kLateRepeat},      // late repeat
             {S::held, Run::nothing, kHeldAlready},     // repeated press
             {S::idle, Run::release},                   // release
             {S::held, Run::nothing, kEarlierRelease},  // earlier release
             {S::releaseAwaited},                       // capture ended
             {S::idle, Run::release},                   // key up
             {S::held},                                 // key held
             {S::idle, Run::cancel}}},                  // cancel
        // heldAfterRelease: as held, but a capture that ended awaits no
        // release, which may have come already, and the release that ends
        // it may be the next press's; the watch seeing its key held makes it
        // a hold of its own.
        Row{{{S::releaseAwaited, Run::release},                     // press
             {S::releaseAwaited, Run::release},                     // press after a release
             {S::releaseAwaited, Run::release},                     // tap's press
             {S::releaseAwaited, Run::release},                     // press in doubt
             {S::heldAfterRelease, Run::nothing, kLateRepeat},      // late repeat
             {S::heldAfterRelease, Run::nothing, kHeldAlready},     // repeated press
             {S::endingReleaseInDoubt, Run::release},               // release
             {S::heldAfterRelease, Run::nothing, kEarlierRelease},  // earlier release
             {S::idle},                                             // capture ended
             {S::idle, Run::release},                               // key up
             {S::held},                                             // key held
             {S::idle, Run::cancel}}},                              // cancel
        // releaseAwaited: the next release is the awaited one; a press
        // first means it was lost.
        Row{{{S::held, Run::press},                           // press
             {S::heldAfterRelease, Run::press},               // press after a release
             {S::idle, Run::tap},                             // tap's press
             {S::idle, Run::tap},                             // press in doubt
             {S::releaseAwaited, Run::nothing, kLateRepeat},  // late repeat
             {S::held, Run::press},                           // repeated press
             {S::idle},                                       // release
             {S::idle},                                       // earlier release
             {S::releaseAwaited},                             // capture ended
             {S::idle},                                       // key up
             {S::releaseAwaited},                             // key held
             {S::releaseAwaited, Run::cancel}}},              // cancel
        // endingReleaseInDoubt: as idle, but the next press may be the one
        // whose release that was: a tap's, which that release has ended
        // already.
        Row{{{S::heldAfterRelease, Run::press},                     // press
             {S::heldAfterRelease, Run::press},                     // press after a release
             {S::idle},                                             // tap's press
             {S::idle, Run::nothing, nullptr, kPressInDoubt},       // press in doubt
             {S::endingReleaseInDoubt, Run::nothing, kLateRepeat},  // late repeat
             {S::heldAfterRelease, Run::press},                     // repeated press
             {S::loneRelease},                                      // release
             {S::loneRelease},                                      // earlier release
             {S::endingReleaseInDoubt},                             // capture ended
             {S::endingReleaseInDoubt},                             // key up
             {S::endingReleaseInDoubt},                             // key held
             {S::endingReleaseInDoubt, Run::cancel}}},              // cancel
    }};
    const Cell& next = table[static_cast<std::size_t>(state_)][static_cast<std::size_t>(event)];
    if (next.refusal) return next.refusal;
    const bool wasHolding = holding();
    state_ = next.next;
    if (command && holding() && !wasHolding) {
        ++pressNumber_;
        pressInForce_ = *command;
    }
    if (command && (event == KeyEvent::release || event == KeyEvent::earlierRelease)) {
        if (state_ == KeyState::loneRelease)
            loneRelease_ = *command;
        else
            endingRelease_ = *command;
    }
    if (next.notice)
        handlers.push_back([this, notice = std::string(next.notice)] {
            if (onNotice) onNotice(notice);
        });
    switch (next.run) {
        case Run::nothing: break;
        case Run::press: handlers.push_back(onPress_); break;
        case Run::release: handlers.push_back(onRelease_); break;
        case Run::tap:
            handlers.push_back(onPress_);
            handlers.push_back(onRelease_);
            break;
        case Run::cancel: handlers.push_back(onCancel_); break;
    }
    return std::nullopt;
}

CommandShortcut::KeyEvent CommandShortcut::placePress(const Heard& press, bool namesShortcut) const {
    const std::optional<bool> beforeEnding =
        endingRelease_ ? processOrder(press, *endingRelease_, true) : std::optional<bool>(false);
    // After a press in doubt, a press from our lines (which never repeat)
    // that went before the release that ended it is the press of the quick
    // tap that release belonged to.
    if (beforeEnding == true)
        return state_ == KeyState::endingReleaseInDoubt && namesShortcut ? KeyEvent::tapPress : KeyEvent::lateRepeat;
    switch (state_) {
        case KeyState::held:
        case KeyState::heldAfterRelease:
            // Our lines never repeat the press.
            return namesShortcut ? KeyEvent::press : KeyEvent::repeatedPress;
        case KeyState::loneRelease:
            // When the press began says nothing here: a process slow to reach
            // its command may begin it after the release it went before arrived.
            return processOrder(press, *loneRelease_, true).value_or(true) ? KeyEvent::tapPress
                                                                           : KeyEvent::pressAfterARelease;
        case KeyState::endingReleaseInDoubt:
            // The last press may have outlived its key, and the release that
            // ended it be that of a quick tap pressed meanwhile, overtaken.
            if (!beforeEnding) return KeyEvent::pressInDoubt;
            break;
        case KeyState::idle:
        case KeyState::releaseAwaited: break;
    }
    // Started close to the release that ended the last press, it may be the
    // press of a quick tap whose release ended that press.
    return beforeEnding ? KeyEvent::press : KeyEvent::pressAfterARelease;
}

CommandShortcut::KeyEvent CommandShortcut::placeRelease(const Heard& release) const {
    if (!holding() || !pressInForce_) return KeyEvent::release;
    // Begun after the press reached us, it came after it, whatever its
    // process says (a script's process may wait before it runs it).
    if (release.ranAt && *release.ranAt >= pressInForce_->arrived) return KeyEvent::release;
    return processOrder(release, *pressInForce_, false).value_or(false) ? KeyEvent::earlierRelease : KeyEvent::release;
}

void CommandShortcut::captureEnded() {
    {
        std::lock_guard lock(mutex_);
        std::vector<Handler> none;
        step(KeyEvent::captureEnded, nullptr, none);
    }
    followPressWithWatch();
}

void CommandShortcut::releaseHold() {
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        step(KeyEvent::keyUp, nullptr, handlers);
    }
    followPressWithWatch();
    for (const Handler& handler : handlers)
        if (handler) handler();
}

void CommandShortcut::followPressWithWatch() {
    if (!releaseWatch_) return;
    std::lock_guard watchLock(watchMutex_);
    std::optional<std::uint64_t> press;
    GlobalShortcut shortcut;
    {
        std::lock_guard lock(mutex_);
        if (holding() && shortcut_) {
            press = pressNumber_;
            shortcut = *shortcut_;
        }
    }
    if (press == watchedPress_) return;
    bool seenHeld = false;
    if (press)
        seenHeld = releaseWatch_->watch(shortcut, [this, number = *press] { keyWentUp(number); });
    else
        releaseWatch_->stop();
    watchedPress_ = press;
    if (!seenHeld) return;
    std::lock_guard lock(mutex_);
    if (!holding() || *press != pressNumber_) return;
    std::vector<Handler> none;
    step(KeyEvent::keyHeld, nullptr, none);
}

void CommandShortcut::keyWentUp(std::uint64_t press) {
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        if (!holding() || press != pressNumber_) return;
        step(KeyEvent::keyUp, nullptr, handlers);
    }
    for (const Handler& handler : handlers)
        if (handler) handler();
}

void CommandShortcut::install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease) {
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        // The binding of another shortcut is another key: its release will
        // not come, so a press of the old one ends here.
        if (shortcut_ != shortcut) step(KeyEvent::keyUp, nullptr, handlers);
        if (!firstShortcut_) firstShortcut_ = shortcut;
        shortcut_ = shortcut;
        onPress_ = std::move(onPress);
        onRelease_ = std::move(onRelease);
    }
    followPressWithWatch();
    for (const Handler& handler : handlers)
        if (handler) handler();
}

void CommandShortcut::uninstall() {
    {
        std::lock_guard lock(mutex_);
        shortcut_.reset();
        state_ = KeyState::idle;
        loneRelease_.reset();
        endingRelease_.reset();
        onPress_ = nullptr;
        onRelease_ = nullptr;
        onCancel_ = nullptr;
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
            const Heard heard{request.startedAt, ranAt,       request.processId, request.parentId,
                              request.ancestors, clock_.now()};
            switch (request.command) {
                case DictationCommand::press:
                    refused = step(placePress(heard, request.shortcut.has_value()), &heard, handlers);
                    break;
                case DictationCommand::release: refused = step(placeRelease(heard), &heard, handlers); break;
                case DictationCommand::cancel:
                    // Escape went down during the hold, so the compositor
                    // drops the shortcut's release: the press ends here.
                    if (!onCancel_)
                        refused = "There is no recording to cancel.";
                    else
                        step(KeyEvent::cancel, &heard, handlers);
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
