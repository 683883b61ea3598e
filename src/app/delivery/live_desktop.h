#pragma once
// The delivery services' environments over the real desktop: the active
// window and activation over EWMH, the paste chord over XTEST, the focused
// field, its selection and text over the accessibility bus. Remembers the
// window each application last had in front, so activation brings back the
// window the dictation started in.
//
// Main executor only, like the services it serves. The platform objects it
// borrows must outlive it; absent ones make the matching trust answer false
// (a Wayland session without X11 has no windows or keys: insertion then
// reports that it is not allowed and the text stays on the clipboard).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/delivery/accessible_fields.h"
#include "app/delivery/app_context_service.h"
#include "app/delivery/insertion_edit_observer.h"
#include "app/delivery/text_insertion_service.h"
#include "base/concurrency/executor.h"
#include "base/time/clock.h"
#include "platform/atspi/accessibility_bus.h"
#include "platform/x11/active_window.h"
#include "platform/x11/paste_chord.h"

namespace vantoril::app {

class LiveDesktop {
public:
    // Follow-ups (the clipboard's hand-back) run on executor; without one
    // the user's clipboard is neither kept nor given back.
    LiveDesktop(platform::x11::ActiveWindowWatcher* windows, platform::x11::XTestKeyPoster* keys,
                platform::atspi::AccessibilityBus* accessibility, base::Clock& clock,
                base::Executor* executor = nullptr);

    TextInsertionEnvironment textInsertionEnvironment();
    InsertionEditEnvironment insertionEditEnvironment();
    AppContextEnvironment appContextEnvironment();

    // The application in front, remembered with its window.
    std::optional<platform::x11::ActiveApplication> frontmost();
    // Activates the window the application last had in front.
    bool activate(const std::string& desktopID);
    // The focused text of the application, when it is editable and no
    // password field.
    std::shared_ptr<ObservedField> captureFocusedField(const std::string& desktopID);
    // The field's last characters, from a word boundary.
    std::optional<std::string> trailingText(const ObservedField& field) const { return fields_.trailingText(field); }
    // The application's selected text, read in a bounded range.
    std::optional<std::string> selectedText(const std::string& desktopID);

private:
    std::optional<std::uint32_t> processOf(const std::string& desktopID);

    platform::x11::ActiveWindowWatcher* windows_;
    platform::x11::XTestKeyPoster* keys_;
    AccessibleFields fields_;
    base::Clock& clock_;
    base::Executor* executor_;
    std::map<std::string, platform::x11::ActiveApplication> lastSeen_;
};

}  // namespace vantoril::app
