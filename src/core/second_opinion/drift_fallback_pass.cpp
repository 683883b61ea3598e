/*
 * Decides whether a finished transcription gets a second decode and which of the two results the
 * caller receives. apply first runs the checks that need no hook, then asks the hooks and follows
 * the resulting plan, either skipping or rerunning. Each return after the clock is started goes
 * through finish, which reports the action taken; the earlier returns report nothing. engineHooks
 * supplies hooks that answer from a speech engine.
 */
#include "core/second_opinion/drift_fallback_pass.h"

#include <chrono>
#include <exception>

#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/language_drift_fallback.h"

namespace vantoril::core::DriftFallbackPass {
namespace {

// A model without a descriptor counts as unavailable, just like one whose integration status is
// anything else.
bool isAvailableInCatalogue(const SpeechModelID& model) {
    auto descriptor = VantorilModels::descriptor(model);
    return descriptor && descriptor->integrationStatus == ModelIntegrationStatus::available;
}

}  // namespace

TranscriptionResult apply(const TranscriptionResult& primary, const std::vector<SpeechLanguage>& languages,
                          const Hooks& hooks, const base::Clock& clock) {
    if (primary.modelID != VantorilModels::parakeetTDTSpanishBatch) return primary;
    if (!LanguageDriftFallback::shouldAttempt(primary.text, primary.metrics.modelConfidence,
                                              primary.metrics.audioDuration))
        return primary;
    const auto fallback = LanguageDriftFallback::fallbackModel(languages);
    if (!fallback || !isAvailableInCatalogue(*fallback)) return primary;

    // finish reads the clock again when called, so the reported duration of a rerun includes the
    // whole second decode, while a skip covers just the checks and, for a model that is not
    // loaded, the onNotResident call.
    const auto start = clock.now();
    auto finish = [&](DiagnosticFallbackAction action) {
        // Truncated to whole milliseconds; a clock that went backwards counts 0.
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
        if (hooks.report) hooks.report(Report{primary.modelID, *fallback, action, elapsed < 0 ? 0 : elapsed});
    };

    // Both are always asked, in this order, so callers see the same calls
    // whatever the first answer is.
    const bool installed = hooks.isInstalled(*fallback);
    const bool resident = hooks.isResident(*fallback);
    // Only the rerun plan leaves the switch; both skips report and return the primary.
    switch (LanguageDriftFallback::plan(installed, resident)) {
        case DriftFallbackPlan::skipNotInstalled: finish(DiagnosticFallbackAction::skippedNotInstalled); return primary;
        case DriftFallbackPlan::skipNotResident:
            if (hooks.onNotResident) hooks.onNotResident(*fallback);
            finish(DiagnosticFallbackAction::skippedNotResident);
            return primary;
        case DriftFallbackPlan::rerun: break;
    }

    TranscriptionResult candidate;
    try {
        candidate = hooks.rerun(*fallback);
    } catch (...) {
        // The pass fails closed: the primary stands and the report says so.
        finish(DiagnosticFallbackAction::failed);
        return primary;
    }
    const bool swap =
        LanguageDriftFallback::shouldSwap(primary.text, candidate.text, candidate.detectedLanguages, languages);
    finish(swap ? DiagnosticFallbackAction::swapped : DiagnosticFallbackAction::kept);
    return swap ? candidate : primary;
}

Hooks engineHooks(SpeechEngine& engine, const TranscriptionRequest& request,
                  std::function<void(const SpeechModelID&)> onNotResident, std::function<void(const Report&)> report) {
    // The lambdas borrow the engine and the request by reference, whereas the two callbacks are
    // moved in and belong to the hooks.
    return Hooks{
        .isInstalled = [&engine](const SpeechModelID& model) { return engine.isInstalled(model); },
        .isResident = [&engine](const SpeechModelID& model) { return engine.isPrepared(model); },
        .onNotResident = std::move(onNotResident),
        .rerun =
            [&engine, &request](const SpeechModelID& model) {
                // A copy, because the borrowed request is const; apart from the model and the
                // resume identity the rerun uses the same settings.
                auto again = request;
                again.modelID = model;
                // Progress kept under the primary's identity belongs to the
                // primary model; the fallback decodes from the start.
                again.resumeID.reset();
                return engine.transcribe(again);
            },
        .report = std::move(report),
    };
}

}  // namespace vantoril::core::DriftFallbackPass
