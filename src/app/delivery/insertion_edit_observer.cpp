/*
 * Watches a pasted dictation for later hand edits. observe captures the focused field and starts
 * run, which sleeps, reads the field again, cuts a window around the dictation and reports the
 * corrections found in it. The observer and the coroutine share a Core, which run holds only
 * weakly while it sleeps, so a destroyed observer ends the observation instead of being kept alive
 * by it.
 */
#include "app/delivery/insertion_edit_observer.h"

#include <algorithm>
#include <utility>

#include "app/delivery/insertion_edit_window.h"
#include "base/log/logger.h"
#include "base/text/character_set.h"
#include "app/models/application_identity.h"

namespace vantoril::app {

// State shared by the observer, which owns it, and a sleeping run, which must lock its weak
// pointer to reach it.
struct InsertionEditObserver::Core {
    InsertionEditEnvironment environment;
    base::Clock::Duration delay;
    // Set from observe until the run wakes or is cancelled; isPending reports just this.
    std::optional<base::Async<void>> pending;
    std::shared_ptr<ObservedField> capturedElement;
};

InsertionEditEnvironment InsertionEditEnvironment::inert() {
    return InsertionEditEnvironment{
        .isAccessibilityTrusted = [] { return false; },
        .frontmostBundleIdentifier = [] { return std::optional<std::string>(); },
        .captureFocusedElement = [](const std::string&) { return std::shared_ptr<ObservedField>(); },
        .readValue = [](const ObservedField&) { return std::optional<std::string>(); },
        .sleep = [](base::Clock::Duration) -> base::Async<void> { co_return; },
    };
}

InsertionEditObserver::InsertionEditObserver(base::Executor& executor, InsertionEditEnvironment environment,
                                             base::Clock::Duration delay)
    : executor_(executor), core_(std::make_shared<Core>()) {
    core_->environment = std::move(environment);
    core_->delay = std::max(delay, base::Clock::Duration::zero());
}

InsertionEditObserver::~InsertionEditObserver() { cancel(); }

void InsertionEditObserver::cancel() {
    if (core_->pending) core_->pending->cancel();
    core_->pending.reset();
    core_->capturedElement.reset();
}

bool InsertionEditObserver::isPending() const { return core_->pending.has_value(); }

void InsertionEditObserver::observe(std::string insertedText, std::string bundleIdentifier,
                                    std::optional<std::string> applicationName,
                                    std::function<void(InsertionEditReport)> onCorrections) {
    cancel();
    // Comes after cancel, so a blank text or missing trust still drops the earlier observation.
    if (base::text::trimmed(insertedText).empty() || !core_->environment.isAccessibilityTrusted()) return;
    // May be null; run then looks for the focused field after the delay.
    core_->capturedElement = core_->environment.captureFocusedElement(bundleIdentifier);
    core_->pending.emplace(run(core_, std::move(insertedText), std::move(bundleIdentifier), std::move(applicationName),
                               std::move(onCorrections)));
    core_->pending->start(executor_);
}

base::Async<void> InsertionEditObserver::run(std::weak_ptr<Core> weakCore, std::string insertedText,
                                             std::string bundleIdentifier, std::optional<std::string> applicationName,
                                             std::function<void(InsertionEditReport)> onCorrections) {
    {
        auto core = weakCore.lock();
        if (!core) co_return;
        // The sleep is the environment's, owned by the core: keep the core
        // alive only while starting it, never across the wait.
        auto sleeping = core->environment.sleep(core->delay);
        core.reset();
        co_await std::move(sleeping);
    }
    auto core = weakCore.lock();
    // A cancelled run must stop before the reset below, because pending may by now hold the newer
    // observation that replaced it.
    if (!core || base::isCancelled()) co_return;
    // A started coroutine keeps itself alive, so the handle can go now.
    core->pending.reset();
    // Taken out of the core, so the field is released when this run ends and a later observe
    // starts with an empty slot.
    std::shared_ptr<ObservedField> captured = std::exchange(core->capturedElement, nullptr);
    // The reference stays valid even if onCorrections destroys the observer, since the local core
    // pointer owns the environment until the end.
    const InsertionEditEnvironment& environment = core->environment;

    std::optional<std::string> observed;
    bool fromDeliveredField = false;
    // Asked again because the permission may have changed during the delay.
    if (environment.isAccessibilityTrusted()) {
        if (captured) {
            observed = environment.readValue(*captured);
            fromDeliveredField = observed.has_value();
        }
        // Falls back to the focused field, but only while the same application is in front. An
        // absent identifier compares unequal to any string.
        if (!observed && environment.frontmostBundleIdentifier() == bundleIdentifier) {
            if (auto field = environment.captureFocusedElement(bundleIdentifier)) {
                observed = environment.readValue(*field);
                // Focus may still be in the field that was pasted into even though reading the
                // captured handle failed; then the anchor test below is not needed.
                fromDeliveredField = observed && captured && field->isSameField(*captured);
            }
        }
    }
    if (!observed) co_return;
    // A field other than the one that received the paste is compared only
    // when the dictation's opening words are found in it: an unrelated field
    // would otherwise read as a wholesale "correction".
    if (!fromDeliveredField) {
        std::optional<std::string> anchor = InsertionEditWindow::leadingAnchor(insertedText);
        if (!anchor || observed->find(*anchor) == std::string::npos) co_return;
    }
    // Both texts go to the detector, so the window keeps unrelated parts of a long field out of
    // the comparison.
    std::string window = InsertionEditWindow::window(*observed, insertedText, observedWindowLimit);
    std::vector<core::VocabularyCorrection> corrections = core::CorrectionDetector::detect(insertedText, window);
    base::Logger(std::string(kApplicationID), "insertion")
        .info("Insertion edit observation corrections={}", corrections.size());
    if (corrections.empty() || !onCorrections) co_return;
    onCorrections(InsertionEditReport{std::move(corrections), std::move(bundleIdentifier), std::move(applicationName)});
}

}  // namespace vantoril::app
