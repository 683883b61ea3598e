#pragma once
// The delivery services' environments over a Wayland desktop: the windows
// and their activation from the compositor's toplevel list (wlroots
// foreign-toplevel), the paste chord through whatever sends keys here (a
// virtual keyboard, or the portal's remote-desktop keyboard). Without a
// toplevel list the application in front is unknown, and the dictation is
// only copied; without a way to send keys, insertion reports that it is
// not allowed and the text stays on the clipboard. Nothing is read over the
// accessibility bus: its applications cannot be told apart by window here.
//
// Main executor only. The platform objects it borrows outlive it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/delivery/app_context_service.h"
#include "app/delivery/text_insertion_service.h"
#include "base/concurrency/executor.h"
#include "base/time/clock.h"
#include "platform/wayland/toplevel_list.h"
#include "platform/x11/paste_chord.h"

namespace vantoril::app {

struct WaylandDesktopOptions {
    // Our windows' application id, reported as ownIdentifier so no context
    // or paste is aimed at them.
    std::string ownAppID;
    std::string ownIdentifier;
    // Where desktop entries give applications their names.
    std::vector<std::filesystem::path> desktopEntryFolders;
};

class WaylandDesktop {
public:
    using KeyPoster = std::function<bool(const platform::x11::KeyChord&)>;

    WaylandDesktop(platform::wayland::ToplevelList* toplevels, KeyPoster postKeys, base::Clock& clock,
                   base::Executor* executor, WaylandDesktopOptions options);

    TextInsertionEnvironment textInsertionEnvironment();
    AppContextEnvironment appContextEnvironment();

    // The application in front, remembered with its window.
    std::optional<RunningApplication> frontmost();
    // Activates the window the application last had in front.
    bool activate(const std::string& appID);

private:
    std::string identifierOf(const std::string& appID) const;

    platform::wayland::ToplevelList* toplevels_;
    KeyPoster postKeys_;
    base::Clock& clock_;
    base::Executor* executor_;
    WaylandDesktopOptions options_;
    std::map<std::string, std::uint32_t> lastSeen_;  // application id -> its window
};

}  // namespace vantoril::app
