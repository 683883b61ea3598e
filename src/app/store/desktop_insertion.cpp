/*
 * Aims a delivery at one window by wrapping the callbacks that the text insertion service calls.
 * insert() stores the target in current_, the service then asks what is in front and may activate
 * the application, and both wrapped callbacks consult current_ to answer for the window. Once the
 * service returns, the target is cleared.
 */
#include "app/store/desktop_insertion.h"

#include <utility>

namespace vantoril::app {

namespace {

TextInsertionEnvironment aimed(TextInsertionEnvironment environment, std::function<bool(const std::string&)> activate,
                               std::function<bool()> anotherWindowInFront) {
    environment.activateApplication = std::move(activate);
    // Another window of the target application in front is not the target:
    // the service then activates, and the window of the start comes back.
    if (auto front = std::move(environment.frontmostBundleIdentifier)) {
        // Wrapped only when a callback was supplied, so an empty one stays empty.
        environment.frontmostBundleIdentifier =
            [front = std::move(front), other = std::move(anotherWindowInFront)]() -> std::optional<std::string> {
            if (other()) return std::nullopt;
            return front();
        };
    }
    return environment;
}

}  // namespace

// service_ comes last because its callbacks use the members before it. frontmostApplication_
// copies the callback before the environment is moved, so it reports the application in front even
// when the wrapped one would answer nullopt. The callbacks hold this, so the object must stay at
// its address.
DesktopInsertion::DesktopInsertion(Pasteboard& pasteboard, TextInsertionEnvironment environment, DesktopWindows windows)
    : windows_(std::move(windows)),
      frontmostApplication_(environment.frontmostBundleIdentifier),
      service_(pasteboard, aimed(
                               std::move(environment), [this](const std::string& id) { return activate(id); },
                               [this] { return anotherWindowInFront(); })) {}

bool DesktopInsertion::anotherWindowInFront() {
    // With no delivery, no known window or no way to ask, the application check alone decides.
    if (!current_ || !current_->window || !windows_.frontmostWindow) return false;
    // An absent front window compares unequal to the target, so it counts as another window.
    return windows_.frontmostWindow() != current_->window;
}

std::optional<std::uint32_t> DesktopInsertion::frontmostWindow() {
    return windows_.frontmostWindow ? windows_.frontmostWindow() : std::nullopt;
}

std::optional<std::string> DesktopInsertion::frontmostApplication() {
    return frontmostApplication_ ? frontmostApplication_() : std::nullopt;
}

bool DesktopInsertion::activate(const std::string& bundleIdentifier) {
    // The window is tried only for the application being delivered to; if it cannot be activated,
    // the application as a whole is tried next.
    if (current_ && current_->bundleIdentifier == bundleIdentifier && current_->window && windows_.activateWindow &&
        windows_.activateWindow(*current_->window)) {
        return true;
    }
    return windows_.activateApplication && windows_.activateApplication(bundleIdentifier);
}

base::Async<DictationInserting::Outcome> DesktopInsertion::insert(std::string text,
                                                                  std::optional<InsertionTarget> target,
                                                                  std::function<void()> onDelivery) {
    // Set before the service is called, since its callbacks read it. There is one slot, so
    // deliveries must not overlap.
    current_ = target;
    std::optional<std::string> bundle;
    if (target) bundle = target->bundleIdentifier;
    auto deliver = service_.insert(std::move(text), std::move(bundle), [onDelivery = std::move(onDelivery)](Outcome) {
        if (onDelivery) onDelivery();
    });
    const Outcome outcome = co_await deliver;
    current_.reset();
    co_return outcome;
}

}  // namespace vantoril::app
