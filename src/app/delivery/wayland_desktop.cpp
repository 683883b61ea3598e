/*
 * Answers the delivery services' questions about the desktop from three sources: the toplevel list
 * for windows, the paste keys for the chord, and the accessibility bus for fields. They meet in
 * lastSeen_, which frontmost fills with the window in front under its reported identifier;
 * activate later looks up that window there, and processOf adds the process the bus names. An
 * application can therefore be activated only after frontmost has seen it in front.
 */
#include "app/delivery/wayland_desktop.h"

#include "app/delivery/clock_sleep.h"
#include "app/delivery/delayed_call.h"
#include "platform/x11/desktop_entry.h"

namespace vantoril::app {
namespace {

// A map of applications kept for activation stays small; an old entry only
// costs a failed activation.
constexpr std::size_t kMaximumRememberedApplications = 64;

}  // namespace

WaylandDesktop::WaylandDesktop(platform::wayland::ToplevelList* toplevels, PasteKeys* keys,
                               platform::atspi::AccessibilityBus* accessibility, base::Clock& clock,
                               base::Executor* executor, WaylandDesktopOptions options)
    : toplevels_(toplevels),
      keys_(keys),
      fields_(accessibility),
      clock_(clock),
      executor_(executor),
      options_(std::move(options)) {}

// The reported identifier is also the key of lastSeen_, so later lookups have to use it and not
// the raw application id.
std::string WaylandDesktop::identifierOf(const std::string& appID) const {
    return appID == options_.ownAppID ? options_.ownIdentifier : appID;
}

std::optional<RunningApplication> WaylandDesktop::frontmost() {
    if (!toplevels_) return std::nullopt;
    std::optional<platform::wayland::Toplevel> front = toplevels_->activated();
    // A window without an application id cannot be named nor found again.
    if (!front || front->appID.empty()) return std::nullopt;
    const std::string id = identifierOf(front->appID);
    // Only a new identifier can empty a full map; refreshing a known one keeps the rest. Clearing
    // comes before the insertion below, so the application in front is always remembered.
    if (lastSeen_.size() >= kMaximumRememberedApplications && !lastSeen_.contains(id)) lastSeen_.clear();
    Seen& seen = lastSeen_[id];
    // Another window of the application may belong to another process.
    if (seen.window != front->id) seen = Seen{front->id, std::nullopt};
    // The name is looked up by the raw application id, since desktop entries know nothing of the
    // substituted identifier.
    return RunningApplication{id, platform::x11::desktopEntryName(options_.desktopEntryFolders, front->appID)};
}

bool WaylandDesktop::activate(const std::string& appID) {
    auto found = lastSeen_.find(appID);
    return toplevels_ && found != lastSeen_.end() && toplevels_->activate(found->second.window);
}

std::optional<std::uint32_t> WaylandDesktop::processOf(const std::string& identifier) {
    // Has to run before the lookup: it may clear the map, which would invalidate an iterator, and
    // it forgets the process when the application's front window has changed.
    std::optional<RunningApplication> front = frontmost();
    auto found = lastSeen_.find(identifier);
    if (found == lastSeen_.end()) return std::nullopt;
    if (front && front->bundleIdentifier == identifier) {
        // A bus that gives no answer leaves the remembered process in place. Asking while another
        // application is in front would store that one's process under the wrong identifier.
        if (std::optional<std::uint32_t> active = fields_.activeApplicationProcess()) found->second.process = active;
    }
    return found->second.process;
}

// The functions capture this, so the desktop has to outlive each environment it hands out.
TextInsertionEnvironment WaylandDesktop::textInsertionEnvironment() {
    return TextInsertionEnvironment{
        .isAccessibilityTrusted =
            [this] { return toplevels_ && toplevels_->connected() && keys_ && keys_->available(); },
        .frontmostBundleIdentifier = [this]() -> std::optional<std::string> {
            if (auto application = frontmost()) return application->bundleIdentifier;
            return std::nullopt;
        },
        .frontmostWindow = [this]() -> std::optional<std::uint32_t> {
            if (!toplevels_) return std::nullopt;
            // Read directly from the list, so a window without an application id still yields its
            // id here, and nothing is remembered.
            if (auto front = toplevels_->activated()) return front->id;
            return std::nullopt;
        },
        .activateApplication = [this](const std::string& id) { return activate(id); },
        // The keys go through a keyboard of their own, whose modifiers are
        // not the user's: nothing held mixes into the chord.
        .modifiersHeld = nullptr,
        .hasPasteShortcut = [](const std::string& id) { return platform::x11::pasteChordFor(id).has_value(); },
        .postPasteShortcut =
            [this](const std::string& id) {
                std::optional<platform::x11::KeyChord> chord = platform::x11::pasteChordFor(id);
                // Checked before the hook, so a paste that cannot be sent does not make a keyboard
                // grab let go for nothing.
                if (!keys_ || !chord) return false;
                if (options_.beforePasteKeys) options_.beforePasteKeys();
                return keys_->post(*chord);
            },
        .sleep = [this](base::Clock::Duration duration) { return sleepQuietly(&clock_, duration); },
        .later = delayedCalls(clock_, executor_),
    };
}

AppContextEnvironment WaylandDesktop::appContextEnvironment() {
    return AppContextEnvironment{
        .frontmostApplication = [this] { return frontmost(); },
        .isAccessibilityTrusted = [this] { return fields_.reachable(); },
        .selectedText = [this](const RunningApplication& application) -> std::optional<std::string> {
            if (!application.bundleIdentifier) return std::nullopt;
            // An unknown process is passed on as absent, not replaced by a guess, so text from
            // some other application is not taken for this one's selection.
            return fields_.selectedText(processOf(*application.bundleIdentifier));
        },
    };
}

InsertionEditEnvironment WaylandDesktop::insertionEditEnvironment() {
    // Both callbacks go through frontmost, so editing uses the same identifiers and remembered
    // processes as insertion does.
    return fields_.editEnvironment(
        [this]() -> std::optional<std::string> {
            if (auto application = frontmost()) return application->bundleIdentifier;
            return std::nullopt;
        },
        [this](const std::string& id) { return processOf(id); }, clock_);
}

}  // namespace vantoril::app
