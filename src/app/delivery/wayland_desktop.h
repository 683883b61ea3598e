#pragma once
// The delivery services' environments over a Wayland desktop: the windows
// and their activation from the compositor's toplevel list (wlroots
// foreign-toplevel), the paste chord through whatever sends keys here (a
// virtual keyboard, or the portal's remote-desktop keyboard), the focused
// field's selection and text over the accessibility bus. Without a
// toplevel list the application in front is unknown, and the dictation is
// only copied; without a way to send keys, insertion reports that it is
// not allowed and the text stays on the clipboard.
//
// The compositor names windows by application id but tells no process,
// and the accessibility bus knows applications by process: the process of
// the application in front is the one whose window the bus reports active
// with the focused element in it, asked while the toplevel list shows that
// application in front, and remembered for it. Where no application on the
// bus says so (a terminal without accessibility, no bus), no field is read.
//
// Main executor only. The platform objects it borrows outlive it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/delivery/accessible_fields.h"
#include "app/delivery/app_context_service.h"
#include "app/delivery/text_insertion_service.h"
#include "base/concurrency/executor.h"
#include "base/time/clock.h"
#include "platform/wayland/toplevel_list.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/x11/paste_chord.h"

namespace vantoril::app {

// What sends the paste chord to the focused window: a virtual keyboard, or
// the portal's remote-desktop keyboard once the user allowed it.
class PasteKeys {
public:
    virtual ~PasteKeys() = default;
    // Whether keys can be sent now (the user may not have allowed it yet).
    virtual bool available() const = 0;
    // Sends the chord's press and release together, waiting for nothing
    // between them: a window repeats a key it sees held past its repeat
    // delay, so a stall there would paste many times.
    virtual bool post(const platform::x11::KeyChord& chord) = 0;
};

// The wlroots virtual keyboard: always available once made.
class VirtualKeyboardKeys final : public PasteKeys {
public:
    explicit VirtualKeyboardKeys(platform::wayland::VirtualKeyboard& keyboard) : keyboard_(keyboard) {}
    bool available() const override { return true; }
    bool post(const platform::x11::KeyChord& chord) override { return keyboard_.post(chord); }

private:
    platform::wayland::VirtualKeyboard& keyboard_;
};

struct WaylandDesktopOptions {
    // Our windows' application id, reported as ownIdentifier so no context
    // or paste is aimed at them.
    std::string ownAppID;
    std::string ownIdentifier;
    // Where desktop entries give applications their names.
    std::vector<std::filesystem::path> desktopEntryFolders;
    // Runs before each paste chord is sent: a keyboard grab of the
    // application's own (a held shortcut's) lets the keyboard go, since the
    // keys would reach that grab instead of the window in front.
    std::function<void()> beforePasteKeys = {};
};

class WaylandDesktop {
public:
    // Any may be null: the application in front is then unknown, the
    // dictation is only copied, or no field is read.
    WaylandDesktop(platform::wayland::ToplevelList* toplevels, PasteKeys* keys,
                   platform::atspi::AccessibilityBus* accessibility, base::Clock& clock, base::Executor* executor,
                   WaylandDesktopOptions options);

    TextInsertionEnvironment textInsertionEnvironment();
    AppContextEnvironment appContextEnvironment();
    InsertionEditEnvironment insertionEditEnvironment();

    // The application in front, remembered with its window.
    std::optional<RunningApplication> frontmost();
    // Activates the window the application last had in front.
    bool activate(const std::string& appID);

private:
    struct Seen {
        std::uint32_t window = 0;
        std::optional<std::uint32_t> process;  // once told by the bus
    };
    std::string identifierOf(const std::string& appID) const;
    // The process of the application, asked of the bus while it is in
    // front, else as last told.
    std::optional<std::uint32_t> processOf(const std::string& identifier);

    platform::wayland::ToplevelList* toplevels_;
    PasteKeys* keys_;
    AccessibleFields fields_;
    base::Clock& clock_;
    base::Executor* executor_;
    WaylandDesktopOptions options_;
    std::map<std::string, Seen> lastSeen_;  // by identifier
};

}  // namespace vantoril::app
