#pragma once
// A desktop to dictate into, for end-to-end tests of the application as a
// process: the private desktop (Xvfb, openbox, a session bus with the
// accessibility bus), a private PulseAudio whose default microphone is a pipe
// source fed at the pace of a real device, synthetic keys through XTEST,
// GTK 3 target windows with commands to move the focus or close a window, and
// readers of what a user would see: the text fields and labels of an
// application on the accessibility bus, the clipboard, and which windows are
// mapped. Everything stops with the object. Like PrivateDesktop it joins the
// test process to the session, so one per test process at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class PrivateDesktop;
class PulseDaemon;

// The programs the desktop needs, by name, that cannot be found; empty when
// the machine has them all. Tests skip with this list as their message.
std::string missingDesktopTools();

// A sentence spoken by espeak-ng in `voice`, as 48 kHz mono s16 samples with
// 0.3 s of quiet on both sides; empty when espeak-ng or sox failed. `folder`
// holds the intermediate files.
std::vector<std::int16_t> spokenSentence(const std::string& sentence, const std::filesystem::path& folder,
                                         const std::string& voice = "en");

// The output of a program that ran to its end within `limit`; nothing when it
// failed or took longer (it is killed then). At most 1 MiB is kept.
std::optional<std::string> programOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// What an application shows on the accessibility bus: the text of the first
// editable text field of each window (by window title) and the accessible
// names of everything else.
struct AccessibleTexts {
    std::map<std::string, std::string> windows;
    std::vector<std::string> labels;

    std::optional<std::string> window(const std::string& title) const;
    // Whether some label starts with `prefix`.
    bool hasLabelStartingWith(const std::string& prefix) const;
};

// NAME=value entries of the map, for ChildProcess and programOutput.
std::vector<std::string> environmentList(const std::map<std::string, std::string>& values);

// A GTK 3 program with `windows` windows titled "<name> 1" ... "<name> N",
// each with one empty text field; window 1 has the focus at the start.
class TargetApplication {
public:
    TargetApplication(const std::vector<std::string>& environment, std::string name, int windows);
    ~TargetApplication();
    TargetApplication(const TargetApplication&) = delete;
    TargetApplication& operator=(const TargetApplication&) = delete;

    const std::string& name() const { return name_; }
    std::string title(int window) const { return name_ + " " + std::to_string(window); }
    // Each returns once the program has applied the command.
    void focus(int window);
    void destroy(int window);
    // Puts the text on the clipboard, owned by this program.
    void copy(const std::string& text);

private:
    void command(const std::string& line);
    void stop();

    std::string name_;
    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

// A program started with exactly the given environment; killed when the
// object goes away while it still runs.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int number);
    // The exit status (128 + signal for a signal) once it ended within `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Watches one text field of an application on the accessibility bus from a
// process of its own, so the moment its text changes is seen within a few
// milliseconds (for latency measures).
class FieldWatch {
public:
    // Returns once the field was read; throws std::runtime_error when the
    // application has no such window.
    FieldWatch(const std::vector<std::string>& environment, const std::string& application, const std::string& title,
               std::chrono::seconds limit);
    ~FieldWatch();
    FieldWatch(const FieldWatch&) = delete;
    FieldWatch& operator=(const FieldWatch&) = delete;

    // When the text changed (as read here); nothing when it did not within the limit.
    std::optional<std::chrono::steady_clock::time_point> waitForChange();

private:
    pid_t pid_ = -1;
    int answers_ = -1;
    std::chrono::seconds limit_;
};

class DictationDesktop {
public:
    // Throws std::runtime_error when a service does not come up.
    DictationDesktop();
    ~DictationDesktop();
    DictationDesktop(const DictationDesktop&) = delete;
    DictationDesktop& operator=(const DictationDesktop&) = delete;

    const std::string& display() const;
    PulseDaemon& pulse() { return *pulse_; }
    // DISPLAY, the session bus, the runtime folder and the sound server, for
    // the processes a test starts on this desktop (see environmentList).
    std::map<std::string, std::string> environment() const;

    // Keys by X keysym: pressed in order, released in reverse order.
    void press(const std::vector<unsigned long>& keysyms);
    void release(const std::vector<unsigned long>& keysyms);
    void tap(unsigned long keysym);
    // Whether some client holds a passive grab of the key with exactly these
    // core modifiers on the root window (then the key reaches that client).
    bool keyGrabbed(unsigned long keysym, unsigned int modifiers);

    // Plays the samples into the microphone at real-time pace; returns once
    // the sound server has read all of them.
    void speak(std::vector<std::int16_t> samples);
    void speakSilence(double seconds);

    std::unique_ptr<TargetApplication> openTarget(const std::string& name, int windows = 1);

    AccessibleTexts accessibleTexts(const std::string& application);
    std::unique_ptr<FieldWatch> watchField(const std::string& application, const std::string& title,
                                           std::chrono::seconds limit = std::chrono::seconds(120));
    // The CLIPBOARD selection's text; nothing when it holds no text.
    std::optional<std::string> clipboardText();

    // Whether a window with this title and _NET_WM_WINDOW_TYPE (for example
    // "_NET_WM_WINDOW_TYPE_UTILITY") is viewable; "" matches a window
    // without a type.
    bool windowViewable(const std::string& title, const std::string& windowType);
    // The title of the window the window manager calls active, "" when none.
    std::string activeWindowTitle();

private:
    std::unique_ptr<PrivateDesktop> desktop_;
    std::unique_ptr<PulseDaemon> pulse_;
    // A sound-server client held for the desktop's life: the daemon ends
    // itself after a while without clients (its guard against tests that are
    // killed), which must not happen while a slow step, such as installing a
    // large model, keeps every other client away.
    struct SoundClient;
    std::unique_ptr<SoundClient> soundClient_;
    struct Keyboard;
    std::unique_ptr<Keyboard> keyboard_;
};

}  // namespace test_support
