#include "app/delivery/live_desktop.h"

#include <algorithm>

#include "app/delivery/clock_sleep.h"
#include "app/delivery/delayed_call.h"
#include "app/delivery/insertion_edit_window.h"

namespace vantoril::app {
namespace {

// A map of applications kept for activation stays small; an old entry only
// costs a failed activation.
constexpr std::size_t kMaximumRemembered = 64;

struct AccessibleField final : ObservedField {
    explicit AccessibleField(platform::atspi::AccessibleText text) : text(std::move(text)) {}
    bool isSameField(const ObservedField& other) const override {
        auto* field = dynamic_cast<const AccessibleField*>(&other);
        return field && text.sameElementAs(field->text);
    }
    platform::atspi::AccessibleText text;
};

}  // namespace

LiveDesktop::LiveDesktop(platform::x11::ActiveWindowWatcher* windows, platform::x11::XTestKeyPoster* keys,
                         platform::atspi::AccessibilityBus* accessibility, base::Clock& clock, base::Executor* executor)
    : windows_(windows), keys_(keys), accessibility_(accessibility), clock_(clock), executor_(executor) {}

std::optional<platform::x11::ActiveApplication> LiveDesktop::frontmost() {
    if (!windows_) return std::nullopt;
    std::optional<platform::x11::ActiveApplication> application = windows_->current();
    if (application) {
        if (lastSeen_.size() >= kMaximumRemembered && !lastSeen_.contains(application->desktopID)) lastSeen_.clear();
        lastSeen_[application->desktopID] = *application;
    }
    return application;
}

bool LiveDesktop::activate(const std::string& desktopID) {
    auto found = lastSeen_.find(desktopID);
    return windows_ && found != lastSeen_.end() && windows_->activate(found->second.window);
}

std::optional<std::uint32_t> LiveDesktop::processOf(const std::string& desktopID) {
    std::optional<platform::x11::ActiveApplication> front = frontmost();
    if (front && front->desktopID == desktopID) return front->processID;
    auto found = lastSeen_.find(desktopID);
    if (found == lastSeen_.end()) return std::nullopt;
    return found->second.processID;
}

std::shared_ptr<ObservedField> LiveDesktop::captureFocusedField(const std::string& desktopID) {
    if (!accessibility_) return nullptr;
    std::optional<std::uint32_t> pid = processOf(desktopID);
    if (!pid) return nullptr;
    std::optional<platform::atspi::AccessibleText> text = accessibility_->focusedText(*pid);
    if (!text || text->isPassword() || !text->isEditable()) return nullptr;
    return std::make_shared<AccessibleField>(std::move(*text));
}

std::optional<std::string> LiveDesktop::trailingText(const ObservedField& field) const {
    auto* accessible = dynamic_cast<const AccessibleField*>(&field);
    if (!accessible || accessible->text.isPassword() || !accessible->text.isEditable()) return std::nullopt;
    std::optional<int> count = accessible->text.characterCount();
    if (!count) return std::nullopt;
    int start = std::max(0, *count - trailingTextLimit);
    std::optional<std::string> text = accessible->text.text(start, *count);
    if (!text) return std::nullopt;
    if (start == 0) return text;
    return InsertionEditWindow::droppingLeadingPartialToken(*text);
}

std::optional<std::string> LiveDesktop::selectedText(const std::string& desktopID) {
    if (!accessibility_) return std::nullopt;
    std::optional<std::uint32_t> pid = processOf(desktopID);
    if (!pid) return std::nullopt;
    std::optional<platform::atspi::AccessibleText> text = accessibility_->focusedText(*pid);
    if (!text || text->isPassword()) return std::nullopt;
    std::optional<platform::atspi::TextRange> range = text->selection();
    if (!range) return std::nullopt;
    // Never a whole document over the bus: the start of the selection,
    // which the context service cuts further.
    int end = std::min(range->end, range->start + platform::atspi::AccessibleText::maximumReadCharacters);
    return text->text(range->start, end);
}

TextInsertionEnvironment LiveDesktop::textInsertionEnvironment() {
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
                std::optional<platform::x11::KeyChord> chord = platform::x11::pasteChordFor(id);
                return keys_ != nullptr && chord && keys_->post(*chord);
            },
        .sleep = [this](base::Clock::Duration duration) { return sleepQuietly(&clock_, duration); },
        .later = delayedCalls(clock_, executor_),
    };
}

InsertionEditEnvironment LiveDesktop::insertionEditEnvironment() {
    return InsertionEditEnvironment{
        .isAccessibilityTrusted = [this] { return accessibility_ != nullptr && accessibility_->reachable(); },
        .frontmostBundleIdentifier = [this]() -> std::optional<std::string> {
            if (auto application = frontmost()) return application->desktopID;
            return std::nullopt;
        },
        .captureFocusedElement = [this](const std::string& id) { return captureFocusedField(id); },
        .readValue = [this](const ObservedField& field) { return trailingText(field); },
        .sleep = [this](base::Clock::Duration duration) { return sleepQuietly(&clock_, duration); },
    };
}

AppContextEnvironment LiveDesktop::appContextEnvironment() {
    return AppContextEnvironment{
        .frontmostApplication = [this]() -> std::optional<RunningApplication> {
            auto application = frontmost();
            if (!application) return std::nullopt;
            return RunningApplication{application->desktopID, application->name};
        },
        .isAccessibilityTrusted = [this] { return accessibility_ != nullptr && accessibility_->reachable(); },
        .selectedText = [this](const RunningApplication& application) -> std::optional<std::string> {
            if (!application.bundleIdentifier) return std::nullopt;
            return selectedText(*application.bundleIdentifier);
        },
    };
}

}  // namespace vantoril::app
