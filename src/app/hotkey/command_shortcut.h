#pragma once
// The shortcut as a key the user binds in the compositor's configuration to
// our command ("vantoril --dictation press SHORTCUT" on the key's press and
// "... release SHORTCUT" on its release), which hands the request to the
// running application.
//
// The commands are processes the compositor starts in the order of the
// key's events, but they may arrive in another order, and a process may be
// slow to reach its command. What two commands' processes say of their
// order:
// - a command whose process started the other's went after it: a shell
//   runs a subshell's last command in the subshell's own process, once the
//   commands it started ran;
// - of two children of one process (a compositor's, or a shell's
//   background command and the next one), the one started first went
//   first; of two started in the same clock tick, either may have;
// - where the lines of processes above two commands meet (each command
//   names the processes above its own), the two just below the process
//   they share were started by it in the order of their starts: each is
//   its command's launcher (a compositor's shell for a binding, started as
//   the key's event came; a script's `sh -c` line) if it started at most
//   `reorderWindow` before its command (a binding that waits before our
//   command), and two started in the same tick may have gone either way.
//   sway starts each binding's shell through a child that exits at once
//   (it waits for that child before the next key's event), so one process
//   adopts the shells of all its bindings;
// - otherwise children of different processes say nothing while their
//   processes started close together: a shell's background group starts
//   its command in a child of its own, maybe after the shell's next
//   command started; and a compositor's shell that forks its command
//   (dash, /bin/sh on Debian) makes each command the child of a shell of
//   its own, whose line may not meet the other's (a command of an older
//   version names no line). Started more than `reorderWindow` apart, they
//   went in the order of their starts. (A command of an older version that
//   names no parent is placed by its start alone; one that sends no start,
//   by its arrival, far apart the same way.)
// Where that leaves the order open:
// - a press while pressed and a release while released change nothing
//   (a compositor may repeat a held key's binding, or run a release
//   binding without its press); but the lines we show never repeat, so a
//   second press from them means the first one's release was lost (sway
//   skips it when another key went down meanwhile): it ends that press,
//   and its own release is still to come;
// - a press that ended while its key was down (its capture ended by
//   itself, or a second press ended it) awaits its release: the next
//   release, unless a press comes first, is that one and ends nothing. A
//   press whose release may have come before it awaits none: one after a
//   lone release (which surely went first, or it would have been a tap),
//   or after the release that ended the last press, with their order open
//   (a quick tap's release may end a hold before its own press comes) or
//   that press's own release maybe heard before it (then the release that
//   ended it may be the next press's, however late that press started);
// - a press that went before the release that ended the last press, or
//   started in the same tick as that release's process, is a late repeat
//   of that press, and changes nothing;
// - a quick tap's release may overtake its press: a press after a lone
//   release is a tap, which ends at once, unless the release surely went
//   first; a lone release is used up by the next press, so one that was no
//   tap's (a release from a terminal) ends no later hold;
// - so may the release of a quick tap during a hold whose release may have
//   come before it (its recording outlived its key): a press that went
//   before the release that ended that hold is that tap's, whose work (the
//   end of that recording) is done, and starts nothing; so does one whose
//   order to it is open, which may as well be a new hold, so the user is
//   told that nothing records; unless the release watch saw that hold's
//   shortcut held as it began, which makes it a hold of its own, as if no
//   release had come before it (its release awaited when its capture ends
//   first, a press soon after that release a new hold);
// - a release that surely went before the press in force is one of an
//   earlier press, and ends nothing; but one that began after the press
//   reached us came after it, whatever its process says (a script's
//   process may wait before it runs the release).
// So a hold begins only at a press that no release heard may belong to, or
// one that came after every release heard, as far as the commands tell;
// when that press was in truth a tap's whose release came first, its
// recording lasts until the shortcut is pressed again (a quick tap then
// ends it and starts nothing).
// What the shortcut knows of its key is one state of `KeyState`, and each
// command or happening, once the order of commands placed it, one
// `KeyEvent`: a table gives, for each state and event, the next state and
// what runs.
// A command that changes nothing for one of these reasons is refused, and
// receive() says why, so the command can tell its caller.
// While a press lasts, `releaseWatch` (where the desktop has one) looks for
// the key going up by other means, and its report ends the press: sway
// drops a release binding when another key goes down during the hold, and
// that release then never runs. Where it does run, sway hands the key's
// release to the binding alone, and its command ends the press. As it
// begins, the watch tells whether it saw the shortcut held. A press also
// ends, without its release handler, when the capture is over however it
// ended (a limit, an error): the keyboard grab is never kept past its
// capture, nor held while the paste keys are sent.
// A command names the shortcut its binding was made for: one for another
// shortcut is refused with a hint, and the road is active only once a
// command for the current shortcut arrived. A command that names none
// (a binding written before commands did) still serves the shortcut in
// force when the application started, but never makes the road active, so
// the lines to replace it stay on show.
//
// Thread-safe; the handlers run on the calling thread, never under the lock.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/hotkey/dictation_request.h"
#include "app/hotkey/shortcut_events.h"
#include "base/time/clock.h"

namespace vantoril::app {

// Escape bound at the compositor while a capture can be cancelled (sway's
// bindings added at run time); each call says whether it should be bound.
class CancelKeyBinding {
public:
    virtual ~CancelKeyBinding() = default;
    virtual void setBound(bool bound) = 0;
};

// Sees the shortcut's key go up during a press, where the compositor's
// release binding may not run. Neither call runs the handler itself.
class ShortcutReleaseWatch {
public:
    virtual ~ShortcutReleaseWatch() = default;
    // Watches the shortcut's key from now on, in place of an earlier watch;
    // `onRelease` runs at most once, on another thread, when it went up.
    // Returns whether the watch saw the shortcut held as it began; false
    // where it did not or cannot tell.
    virtual bool watch(const GlobalShortcut& shortcut, std::function<void()> onRelease) = 0;
    // Ends the watch; once it returns, no handler runs (one running on
    // another thread has finished).
    virtual void stop() = 0;
};

struct CommandShortcutTexts {
    // What the user must add to the compositor for a shortcut.
    std::function<std::string(const GlobalShortcut&)> bindingDetail;
    // The shortcut as our command names it; nothing when it has no name.
    std::function<std::optional<std::string>(const GlobalShortcut&)> commandName;
    // How the status names this road once the binding was heard.
    std::string route;
};

class CommandShortcut final : public ShortcutEvents {
public:
    // How far apart a quick tap's two commands may start or arrive, a
    // binding that waits before its press, or a busy machine, included.
    static constexpr std::chrono::milliseconds reorderWindow{1000};

    // `cancelKey` and `releaseWatch` (each may be null) and `clock` outlive
    // this object. `clock` times the commands' arrivals on the monotonic
    // clock their `ranAt` is read from.
    explicit CommandShortcut(CommandShortcutTexts texts, CancelKeyBinding* cancelKey = nullptr,
                             ShortcutReleaseWatch* releaseWatch = nullptr,
                             const base::Clock& clock = base::uptimeClock());
    ~CommandShortcut() override;

    void install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease) override;
    void uninstall() override;
    void setCancellation(Handler onCancel) override;
    // needsBinding until a command for the current shortcut was heard, then active.
    GlobalShortcutStatus status() const override;
    // A press in force ends without its release handler, and the release
    // watch has let the keyboard go when this returns; its release is
    // awaited unless it may have come already. Also called before the paste
    // keys are sent: a press then in force started no capture.
    void captureEnded() override;

    // Why the command was refused; nothing when it was taken.
    std::optional<std::string> receive(const DictationRequest& request);
    // sway reloaded its configuration, after which a hold's release cannot
    // be counted on (sway 1.7 keeps the release binding the reload freed
    // and runs something else in its place, or crashes, when the key goes
    // up): a press in force ends as its release would.
    void releaseHold();

private:
    // What the shortcut knows of its key.
    enum class KeyState {
        idle,              // no press in force and no release awaited
        loneRelease,       // a release came with no press in force: maybe a quick tap's, ahead of its press
        held,              // a press in force whose release is still to come
        heldAfterRelease,  // a press in force whose release may have come before it
        releaseAwaited,    // a press ended while its key was down: its release is still to come
        // No press in force, and the release that ended the last one may be
        // the next press's own: that one's release may have come before it.
        endingReleaseInDoubt,
    };
    // A command, once the order of commands placed it, or a happening.
    enum class KeyEvent {
        press,               // a press that no release heard may belong to
        pressAfterARelease,  // a press whose own release may be one heard before it, which it came after
        tapPress,            // a press that the last release heard may have overtaken (see placePress)
        pressInDoubt,   // after a press in doubt, a press that may be a new hold or the press of the tap that ended it
        lateRepeat,     // a press that went before the release that ended the last press
        repeatedPress,  // a press from lines that may repeat it (they name no shortcut) during a hold
        release,
        earlierRelease,  // a release that went before the press in force
        captureEnded,
        keyUp,    // the key went up unheard by its binding, or the binding is gone
        keyHeld,  // the release watch saw the key of the press in force held as it began
        cancel,
    };
    // A command as the order of commands knows it.
    struct Heard {
        std::optional<std::uint64_t> startedAt;
        std::optional<base::Clock::Instant> ranAt;
        std::optional<std::uint64_t> processId;
        std::optional<std::uint64_t> parentId;
        std::vector<ProcessStart> ancestors;
        base::Clock::Instant arrived;
    };
    // Whether the processes (or, without starts, the arrivals) say that
    // `command` went before `other` (or started in the same tick, when
    // `sameStartCounts`); nothing when they do not say.
    std::optional<bool> processOrder(const Heard& command, const Heard& other, bool sameStartCounts) const;
    // The same, told by where the two commands' lines of processes meet
    // (see the header comment); nothing when they do not tell.
    std::optional<bool> launchOrder(const Heard& command, const Heard& other, bool sameStartCounts) const;
    // The refusal's hint for a command of another binding; nothing when it serves the shortcut.
    std::optional<std::string> refusal(const DictationRequest& request) const;
    KeyEvent placePress(const Heard& press, bool namesShortcut) const;
    KeyEvent placeRelease(const Heard& release) const;
    // Moves to the next state, remembers `command` where the state needs it,
    // and adds the handlers to run; the refusal when `event` changes nothing.
    std::optional<std::string> step(KeyEvent event, const Heard* command, std::vector<Handler>& handlers);
    bool holding() const;
    // Starts or stops the release watch to follow the press in force; not
    // under `mutex_`, since stop() waits for a running watch handler.
    void followPressWithWatch();
    // The release watch saw the key of press number `press` go up.
    void keyWentUp(std::uint64_t press);

    CommandShortcutTexts texts_;
    CancelKeyBinding* cancelKey_;
    ShortcutReleaseWatch* releaseWatch_;
    const base::Clock& clock_;
    const std::uint64_t reorderTicks_;  // reorderWindow in process start ticks
    mutable std::mutex mutex_;
    std::optional<GlobalShortcut> shortcut_;
    std::optional<GlobalShortcut> firstShortcut_;  // the one in force when the application started
    Handler onPress_, onRelease_, onCancel_;
    std::optional<std::string> heardFor_;  // the shortcut a command named and was served
    KeyState state_ = KeyState::idle;
    std::uint64_t pressNumber_ = 0;       // counts presses, so a late watch report ends none
    std::optional<Heard> pressInForce_;   // the press that began the last hold
    std::optional<Heard> loneRelease_;    // the release of the state loneRelease
    std::optional<Heard> endingRelease_;  // the release that ended the last press
    std::mutex watchMutex_;
    std::optional<std::uint64_t> watchedPress_;  // under watchMutex_
};

}  // namespace vantoril::app
