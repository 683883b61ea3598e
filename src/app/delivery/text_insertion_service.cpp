#include "app/delivery/text_insertion_service.h"

#include <utility>

#include "base/text/character_set.h"

namespace vantoril::app {

TextInsertionService::TextInsertionService(Pasteboard& pasteboard, TextInsertionEnvironment environment,
                                           int activationPollAttempts, base::Clock::Duration activationPollInterval,
                                           base::Clock::Duration activationSettleDelay)
    : pasteboard_(pasteboard),
      environment_(std::move(environment)),
      activationPollAttempts_(activationPollAttempts),
      activationPollInterval_(activationPollInterval),
      activationSettleDelay_(activationSettleDelay) {}

base::Async<TextInsertionService::Outcome> TextInsertionService::insert(
    std::string text, std::optional<std::string> targetBundleIdentifier, std::function<void(Outcome)> onDelivery) {
    bool kept = false;
    Outcome outcome = co_await deliver(std::move(text), std::move(targetBundleIdentifier), &kept);
    if (onDelivery) onDelivery(outcome);
    // Only a posted paste gives the clipboard back: on every other outcome
    // the text stays there for the user to paste by hand.
    if (outcome == Outcome::pasted && kept) co_await restoreClipboardOnceTaken();
    co_return outcome;
}

base::Async<TextInsertionService::Outcome> TextInsertionService::deliver(
    std::string text, std::optional<std::string> targetBundleIdentifier, bool* kept) {
    if (text.empty()) co_return Outcome::emptyTranscript;
    *kept = pasteboard_.keepPreviousContents();
    pasteboard_.setString(text);
    std::string target = targetBundleIdentifier ? base::text::trimmed(*targetBundleIdentifier) : std::string();
    if (target.empty()) co_return Outcome::noTarget;
    if (!environment_.isAccessibilityTrusted()) co_return Outcome::accessibilityNotGranted;
    if (!co_await focus(target)) co_return Outcome::activationFailed;
    // A chord posted while the user still holds Shift or Alt would reach the
    // target as a different shortcut; the text stays on the clipboard then.
    if (!co_await waitForModifiersReleased()) co_return Outcome::pasteFailed;
    co_return environment_.postPasteShortcut(target) ? Outcome::pasted : Outcome::pasteFailed;
}

base::Async<bool> TextInsertionService::focus(std::string identifier) {
    if (environment_.frontmostBundleIdentifier() == identifier) co_return true;
    if (!environment_.activateApplication(identifier)) co_return false;
    for (int attempt = 0; attempt < activationPollAttempts_; ++attempt) {
        co_await environment_.sleep(activationPollInterval_);
        if (environment_.frontmostBundleIdentifier() == identifier) {
            co_await environment_.sleep(activationSettleDelay_);
            co_return true;
        }
    }
    co_return false;
}

base::Async<bool> TextInsertionService::waitForModifiersReleased() {
    if (!environment_.modifiersHeld) co_return true;
    for (int attempt = 0; attempt < modifierReleasePollAttempts; ++attempt) {
        if (!environment_.modifiersHeld()) co_return true;
        co_await environment_.sleep(modifierReleasePollInterval);
    }
    co_return !environment_.modifiersHeld();
}

base::Async<void> TextInsertionService::restoreClipboardOnceTaken() {
    for (int attempt = 0; attempt < clipboardTakePollAttempts; ++attempt) {
        co_await environment_.sleep(clipboardTakePollInterval);
        if (pasteboard_.textWasTaken()) {
            // A target may read several formats one after another.
            co_await environment_.sleep(clipboardTakePollInterval);
            pasteboard_.restorePreviousContents();
            co_return;
        }
    }
}

}  // namespace vantoril::app
