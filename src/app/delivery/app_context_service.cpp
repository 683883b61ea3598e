/*
 * Tracks the last eligible application in front and builds the context of a dictation from it.
 * Activations, captures and construction all pass through rememberIfExternal, which updates the
 * state and reports a changed identity. A capture falls back on that state when the application in
 * front is not eligible.
 */
#include "app/delivery/app_context_service.h"

#include <array>

#include "base/text/graphemes.h"

namespace vantoril::app {
namespace {

// Desktop shells, panels and docks (by desktop id) that come to the front
// without being a dictation target.
constexpr std::array<std::string_view, 6> kSystemIdentifiers = {
    "org.kde.plasmashell", "org.kde.krunner", "xfce4-panel", "xfce4-notifyd", "plank", "org.gnome.Shell"};

// Cuts between graphemes, so no visible character is split. The boundaries include both ends:
// "abc" has 0, 1, 2, 3, and a count of 2 cuts at bounds[2], giving "ab".
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::vector<std::size_t> bounds = base::text::graphemeBoundaries(text);
    if (bounds.size() <= count + 1) return text;
    return text.substr(0, bounds[count]);
}

}  // namespace

AppContextService::AppContextService(AppContextEnvironment environment, std::optional<std::string> ownBundleIdentifier)
    : environment_(std::move(environment)), ownBundleIdentifier_(std::move(ownBundleIdentifier)) {
    // Asks through the member, because the parameter has already been moved from.
    rememberIfExternal(environment_.frontmostApplication());
}

bool AppContextService::isEligibleExternalApplication(const std::optional<std::string>& bundleIdentifier,
                                                      const std::optional<std::string>& ownBundleIdentifier) {
    if (!bundleIdentifier) return false;
    if (ownBundleIdentifier && *bundleIdentifier == *ownBundleIdentifier) return false;
    for (std::string_view system : kSystemIdentifiers)
        if (*bundleIdentifier == system) return false;
    return true;
}

void AppContextService::applicationActivated(const std::optional<RunningApplication>& application) {
    rememberIfExternal(application);
}

void AppContextService::rememberIfExternal(const std::optional<RunningApplication>& application) {
    if (!application || !application->bundleIdentifier) return;
    if (!isEligibleExternalApplication(application->bundleIdentifier, ownBundleIdentifier_)) return;
    // Kept apart from identity_, whose name falls back on the id: the context must still show that
    // the display name is absent.
    lastExternalApplication_ = application;
    ExternalApplicationIdentity identity{application->localizedName.value_or(*application->bundleIdentifier),
                                         *application->bundleIdentifier};
    // Name and id both count: an id first seen without a name and later with one is reported as a
    // change.
    if (identity_ == identity) return;
    // Stored before the callback, so a callback that asks for currentExternalApplication gets the
    // new value.
    identity_ = identity;
    if (onExternalApplicationChange_) onExternalApplicationChange_(identity_);
}

core::AppContext AppContextService::capture(bool includeSelection, std::vector<std::string> keywords) {
    std::optional<RunningApplication> frontmost = environment_.frontmostApplication();
    // May run the change callback before the capture returns.
    rememberIfExternal(frontmost);
    std::optional<RunningApplication> target =
        frontmost && isEligibleExternalApplication(frontmost->bundleIdentifier, ownBundleIdentifier_)
            ? frontmost
            : lastExternalApplication_;
    core::AppContext context;
    if (target) {
        context.bundleIdentifier = target->bundleIdentifier;
        context.applicationName = target->localizedName;
    }
    // The selection is asked of the target, which may be the remembered application and not the
    // one in front.
    if (includeSelection && target && environment_.isAccessibilityTrusted()) {
        if (std::optional<std::string> selection = environment_.selectedText(*target))
            context.selectedText = firstCharacters(*selection, maximumSelectionLength);
    }
    context.keywords = std::move(keywords);
    return context;
}

}  // namespace vantoril::app
