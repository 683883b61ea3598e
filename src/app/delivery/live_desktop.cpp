/*
 * Turns the window watcher, the key poster and the accessibility fields into the sets of callbacks
 * the delivery services run on. Questions about the front application go through frontmost(),
 * which also records its window and process under its desktop ID; activate() and processOf() read
 * that record later. The callbacks capture this, so the object must stay in place for as long as
 * an environment it handed out is in use.
 */
#include "app/delivery/live_desktop.h"

#include <algorithm>

#include "app/delivery/clock_sleep.h"
#include "app/delivery/delayed_call.h"

namespace vantoril::app {
namespace {

// A map of applications kept for activation stays small; an old entry only
// costs a failed activation.
constexpr std::size_t kMaximumRemembered = 64;

}  // namespace

LiveDesktop::LiveDesktop(platform::x11::ActiveWindowWatcher* windows, platform::x11::XTestKeyPoster* keys,
                         platform::atspi::AccessibilityBus* accessibility, base::Clock& clock, base::Executor* executor)
    : windows_(windows), keys_(keys), fields_(accessibility), clock_(clock), executor_(executor) {}

std::optional<platform::x11::ActiveApplication> LiveDesktop::frontmost() {
    if (!windows_) return std::nullopt;
    std::optional<platform::x11::ActiveApplication> application = windows_->current();
    if (application) {
        // A full map is emptied whole, but only for an ID it does not hold: with 64 entries a
        // known ID is overwritten in place, while a 65th clears the map and is left as its only
        // entry.
        if (lastSeen_.size() >= kMaximumRemembered && !lastSeen_.contains(application->desktopID)) lastSeen_.clear();
        lastSeen_[application->desktopID] = *application;
    }
    return application;
}

// Works only for an application that frontmost() has recorded; an unknown ID or an absent window
// watcher gives false.
bool LiveDesktop::activate(const std::string& desktopID) {
    auto found = lastSeen_.find(desktopID);
    return windows_ && found != lastSeen_.end() && windows_->activate(found->second.window);
}

std::optional<std::uint32_t> LiveDesktop::processOf(const std::string& desktopID) {
    // Asking for the front application first refreshes the record too. An application no longer in
    // front falls back to the process it had when last seen, and one never seen has none.
    std::optional<platform::x11::ActiveApplication> front = frontmost();
    if (front && front->desktopID == desktopID) return front->processID;
    auto found = lastSeen_.find(desktopID);
    if (found == lastSeen_.end()) return std::nullopt;
    return found->second.processID;
}

std::shared_ptr<ObservedField> LiveDesktop::captureFocusedField(const std::string& desktopID) {
    return fields_.captureFocusedField(processOf(desktopID));
}

std::optional<std::string> LiveDesktop::selectedText(const std::string& desktopID) {
    return fields_.selectedText(processOf(desktopID));
}

TextInsertionEnvironment LiveDesktop::textInsertionEnvironment() {
    // Trust here means a connected window watcher and a key poster; the accessibility bus plays no
    // part in it, unlike in appContextEnvironment().
    return TextInsertionEnvironment{
        .isAccessibilityTrusted = [this] { return windows_ && keys_ && windows_->connected(); },
        .frontmostBundleIdentifier = [this]() -> std::optional<std::string> {
            if (auto application = frontmost()) return application->desktopID;
            return std::nullopt;
        },
        .frontmostWindow = [this]() -> std::optional<std::uint32_t> {
            if (auto application = frontmost()) return application->window;
            return std::nullopt;
        },
        .activateApplication = [this](const std::string& id) { return activate(id); },
        .modifiersHeld = [this] { return windows_ && windows_->modifiersHeld(); },
        .hasPasteShortcut = [](const std::string& id) { return platform::x11::pasteChordFor(id).has_value(); },
        .postPasteShortcut =
            [this](const std::string& id) {
                // The chord depends on the application, so an ID without one posts nothing and
                // reports false, as does a missing key poster.
                std::optional<platform::x11::KeyChord> chord = platform::x11::pasteChordFor(id);
                return keys_ != nullptr && chord && keys_->post(*chord);
            },
        .sleep = [this](base::Clock::Duration duration) { return sleepQuietly(&clock_, duration); },
        .later = delayedCalls(clock_, executor_),
    };
}

InsertionEditEnvironment LiveDesktop::insertionEditEnvironment() {
    return fields_.editEnvironment(
        [this]() -> std::optional<std::string> {
            if (auto application = frontmost()) return application->desktopID;
            return std::nullopt;
        },
        [this](const std::string& id) { return processOf(id); }, clock_);
}

AppContextEnvironment LiveDesktop::appContextEnvironment() {
    return AppContextEnvironment{
        .frontmostApplication = [this]() -> std::optional<RunningApplication> {
            auto application = frontmost();
            if (!application) return std::nullopt;
            return RunningApplication{application->desktopID, application->name};
        },
        .isAccessibilityTrusted = [this] { return fields_.reachable(); },
        .selectedText = [this](const RunningApplication& application) -> std::optional<std::string> {
            // Without an identifier there is no process to look up, so no selection is read.
            if (!application.bundleIdentifier) return std::nullopt;
            return selectedText(*application.bundleIdentifier);
        },
    };
}

}  // namespace vantoril::app
