#include "app/delivery/text_insertion_service.h"

#include <utility>

#include "base/text/character_set.h"

namespace vantoril::app {

base::Async<bool> Pasteboard::keepPreviousContents() { co_return false; }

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
    // A hand-back still waiting belongs to the last dictation: what the user
    // had copied before it stays kept for this one, which replaces it.
    const bool stillKept = handBack_ != nullptr;
    handBack_.reset();
    bool kept = false;
    Outcome outcome = co_await deliver(std::move(text), std::move(targetBundleIdentifier), stillKept, &kept);
    // Only a paste the target took gives the clipboard back: on every other
    // outcome the text stays there for the user to paste by hand.
    if (outcome == Outcome::pasted && kept && environment_.later) {
        handBack_ = environment_.later(clipboardSettleDelay, [this] {
            handBack_.reset();
            pasteboard_.restorePreviousContents();
        });
    }
    if (onDelivery) onDelivery(outcome);
    co_return outcome;
}

base::Async<TextInsertionService::Outcome> TextInsertionService::deliver(
    std::string text, std::optional<std::string> targetBundleIdentifier, bool stillKept, bool* kept) {
    if (text.empty()) co_return Outcome::emptyTranscript;
    // Without a way to hand it back later, the user's clipboard is not read.
    // The copy is complete before the dictation replaces it.
    *kept = stillKept;
    if (!*kept && environment_.later) *kept = co_await pasteboard_.keepPreviousContents();
    pasteboard_.setString(text);
    std::string target = targetBundleIdentifier ? base::text::trimmed(*targetBundleIdentifier) : std::string();
    if (target.empty()) co_return Outcome::noTarget;
    if (!environment_.isAccessibilityTrusted()) co_return Outcome::accessibilityNotGranted;
    if (!co_await focus(target)) co_return Outcome::activationFailed;
    // Brought to the front, the target is ready for the user's own paste.
    if (environment_.hasPasteShortcut && !environment_.hasPasteShortcut(target)) co_return Outcome::noPasteShortcut;
    // A chord posted while the user still holds Shift or Alt would reach the
    // target as a different shortcut; the text stays on the clipboard then.
    if (!co_await waitForModifiersReleased()) co_return Outcome::modifiersHeld;
    // The target is in front now: its window names the reader that counts.
    const std::optional<std::uint32_t> window =
        environment_.frontmostWindow ? environment_.frontmostWindow() : std::nullopt;
    const int readsBefore = pasteboard_.readCount(window);
    if (!environment_.postPasteShortcut(target)) co_return Outcome::pasteFailed;
    co_return co_await waitForRead(window, readsBefore) ? Outcome::pasted : Outcome::pasteNotRead;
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

base::Async<bool> TextInsertionService::waitForRead(std::optional<std::uint32_t> target, int readsBefore) {
    for (int attempt = 0; attempt < pasteReadPollAttempts; ++attempt) {
        co_await environment_.sleep(pasteReadPollInterval);
        if (pasteboard_.readCount(target) > readsBefore) co_return true;
    }
    co_return false;
}

}  // namespace vantoril::app
