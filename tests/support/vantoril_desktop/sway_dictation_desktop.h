#pragma once
// A Wayland desktop to dictate into: a headless sway whose configuration
// binds the application's shortcut (Control+F9) with the lines the
// application shows for sway, a private PulseAudio whose default microphone
// is a pipe source, a keyboard on the seat to hold the shortcut, and paste
// targets (a Qt 6 window, foot) whose text is written to a file.
//
// sway refuses to run as root, so a root test runs it as its unprivileged
// user; the binding's command then runs as that user, and so does the
// application, which must share its runtime folder to be reached: the run's
// folder, the executable and the sound server are handed over to it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/vantoril_desktop/app_desktop.h"
#include "support/wayland/headless_sway.h"

namespace platform::wayland {
class ToplevelList;
}  // namespace platform::wayland

namespace vantoril::testing {
class SeatInputMethod;
class SeatKeyboard;
class SeatPointer;
class WaylandRelay;
}  // namespace vantoril::testing

namespace vantoril::e2e {

class SwayDictationDesktop final : public AppDesktop {
public:
    // The application id of the vantoril executable's windows.
    static constexpr const char* kAppID = "app.vantoril.Vantoril";

    // `scratch` is the run's folder (see VantorilOnDesktop); the binding
    // runs the executable copied into it. Check unavailableReason() first;
    // throws std::runtime_error when a service fails on a machine that has
    // them all.
    explicit SwayDictationDesktop(const std::filesystem::path& scratch);
    ~SwayDictationDesktop() override;

    // Why this machine cannot run the desktop (sway or a tool missing).
    const std::optional<std::string>& unavailableReason() const { return unavailable_; }
    vantoril::testing::HeadlessSway& sway() { return *sway_; }

    // The shortcut's keys on the seat's keyboard.
    void pressShortcut();
    void releaseShortcut();
    // Another key (the letter a) on the same keyboard.
    void pressOtherKey();
    void releaseOtherKey();
    // Plays the samples into the microphone at real-time pace; returns once
    // the sound server has read all of them.
    void speak(std::vector<std::int16_t> samples);

    // Opens a Qt 6 text window with this application id, or a foot terminal
    // (under foot's own id, which tells the application to paste with
    // Control+Shift+V) and waits until it is in front; returns the file its
    // text goes to.
    std::filesystem::path openQtTarget(const std::string& appID);
    std::filesystem::path openFootTarget();
    // A GTK 3 text entry with this application id, the same way.
    std::filesystem::path openGtkTarget(const std::string& appID);
    // Runs the shortcut's dictation command with this action ("press",
    // "release") as sway's binding does, without a key: sway's `exec`.
    void runDictationCommand(const std::string& action);
    // Whether a dictation command of this run (or the shell that runs it)
    // is still running; once none is, the application has each command
    // that ended.
    bool dictationCommandsRunning() const;
    // Runs the same command in a shell of sway's user outside sway, as one
    // typed in a terminal; returns once it ended, whether it succeeded.
    bool runDictationCommandInATerminal(const std::string& action);
    // From now on sway's binding for this action ("press", "release") runs
    // the dictation command only once its gate is opened, as on a stalled
    // computer: in a process started then (`startedLate`, as a binding that
    // waits before the command does), or else in the binding's own process,
    // started with the key (one slow to reach its command). Returns the gate.
    std::filesystem::path stallBinding(const std::string& action, bool startedLate);
    // Lets the stalled binding go on; returns once its command ended, the
    // application having answered it; false when it did not within the
    // machine bound.
    bool openGate(const std::filesystem::path& gate);
    // Puts sway's binding for this action back as its lines write it.
    void restoreBinding(const std::string& action);
    // Another input method (a client that holds the seat's input method
    // and does nothing else, as a language's does) serves the seat until
    // letTheInputMethodGo(): the application can take no keyboard grab
    // meanwhile. Throws std::runtime_error when sway refuses it.
    void holdTheInputMethod();
    void letTheInputMethodGo();
    // Types the letter a on a keyboard of its own that leaves the seat
    // right after (wtype's); false where wtype is not installed.
    bool typeOnAShortLivedKeyboard();
    // Reloads sway's configuration from its file, as the user does after
    // adding the binding lines (`swaymsg reload`); returns once sway answered.
    void reloadSway();
    // Sets the delay after which windows repeat a held key, for every
    // keyboard of the seat, as the user's `input type:keyboard
    // repeat_delay` line does; returns once sway answered.
    void setKeyRepeatDelay(std::chrono::milliseconds delay);
    // Ends sway at once, keys held on the seat's keyboard still down (sway
    // 1.7 may crash when a key goes up whose release binding a reload
    // freed); only the destructor may follow.
    void endSway();
    // The application id of the window in front, "" when none.
    std::string frontmost();
    // The application id of the window sway gives the keyboard focus, from
    // its window tree; "" when none.
    std::string keyboardFocus();
    // Posts Escape on the seat's keyboard.
    void pressEscape();
    // Where the application's main window shows its content, in the
    // layout's points (sway's window tree); nothing while it shows none.
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Area> mainWindowContent();
    // Where the capsule's window shows its content, the same way.
    std::optional<Area> capsuleContent();
    // Whether sway shows the capsule's window on every workspace (sticky).
    bool capsuleOnEveryWorkspace();
    // Gives the seat a pointer, which windows that map afterwards listen
    // to from the start; else clickAt() gives it one.
    void addPointer();
    // Clicks the left button at a point of the layout (windows the pointer
    // goes over take the keyboard, as sway's default focus follows the
    // mouse).
    void clickAt(int x, int y);
    // Moves the pointer there without a click.
    void movePointerTo(int x, int y);
    // Presses or lets go the left button where the pointer is.
    void setPointerButton(bool down);
    // Clicks the command of the main window's menu bar as a person does:
    // the last of `titles` (the menu bar's menus up to it), then `command`
    // in the menu that opens, until `tookEffect`; false when it never did.
    // Throws std::runtime_error when the main window shows no content.
    bool clickMainWindowMenuCommand(const std::vector<std::string>& titles, const std::string& command,
                                    const std::function<bool()>& tookEffect);
    // Gives the keyboard to the window with this application id.
    void focus(const std::string& appID);
    // Puts a relay between the application and sway, for every start from
    // then on: it reaches sway through the relay's socket.
    void relayTheApplication();
    // Through the relay, each answer sway gives the application's virtual
    // keyboard (the paste keys) comes `lag` late from now on, as when its
    // thread stalls after each round trip; zero: at once.
    void delayVirtualKeyboardAnswers(std::chrono::milliseconds lag);
    // From now on, sway's binding events are logged; the commands of the
    // bindings sway ran since, in order.
    void logBindings();
    std::vector<std::string> boundCommands();
    // The same once the log holds every binding sway ran for the keys
    // posted so far: their events reach the log late on a busy machine.
    std::vector<std::string> boundCommandsOfPostedKeys();

    std::map<std::string, std::string> environment() const override;
    test_support::PulseDaemon& pulse() override { return *pulse_; }
    std::optional<std::filesystem::path> runtimeFolder() const override { return sway_->folder(); }
    std::vector<std::string> launch(const std::filesystem::path& executable,
                                    const std::filesystem::path& scratch) override;
    bool mainWindowShown() override;
    bool capsuleShown() override;
    // The binding's command reaches the application once it listens on its
    // one-instance socket, which it opens before its window.
    bool shortcutLive() override { return mainWindowShown(); }

private:
    // The shortcut's dictation command with this action, as sway's lines
    // write it.
    std::string dictationCommand(const std::string& action) const;
    // `argv` run as sway's user.
    std::vector<std::string> asCompositorUser(std::vector<std::string> argv) const;
    std::filesystem::path openTarget(const std::vector<std::string>& argv, const std::string& appID,
                                     const std::vector<std::string>& environment);
    bool shows(const std::string& title);
    // The node of the application's capsule window in sway's tree, or of
    // its other one; passed to `read`, whose answer it returns.
    template <typename Read>
    auto readWindow(bool capsule, Read read);
    std::optional<Area> windowContent(bool capsule);

    std::filesystem::path scratch_;
    unsigned logMarks_ = 0;  // ticks sent to mark a point of the binding log
    unsigned gates_ = 0;     // bindings stalled so far
    std::optional<std::string> unavailable_;
    std::unique_ptr<test_support::PulseDaemon> pulse_;
    struct SoundClient;
    std::unique_ptr<SoundClient> soundClient_;
    std::unique_ptr<vantoril::testing::HeadlessSway> sway_;
    std::unique_ptr<vantoril::testing::WaylandRelay> relay_;
    std::unique_ptr<vantoril::testing::SeatKeyboard> keyboard_;
    std::unique_ptr<vantoril::testing::SeatPointer> pointer_;
    std::unique_ptr<vantoril::testing::SeatInputMethod> inputMethod_;
    std::unique_ptr<platform::wayland::ToplevelList> toplevels_;
};

}  // namespace vantoril::e2e
