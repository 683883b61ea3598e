// What happens to a transcript between the engine and the user, and after
// it was delivered: presentation, the optional rewrite, the history entry
// and the published metrics.

#include <fmt/format.h>

#include <utility>

#include "app/store/app_store.h"
#include "base/log/logger.h"
#include "core/cleanup/transcript_filler_cleaner.h"
#include "core/models/raw_enum.h"
#include "core/presentation/transcript_presentation.h"
#include "app/store/store_logs.h"

namespace vantoril::app {

// Aliases come first, so the filler cleaner and the formatting already see the replaced words. The
// aliases that matched are handed back, in the form `recordVocabularyUse` takes.
PresentedDictationResult AppStore::presentTranscription(const core::TranscriptionResult& result,
                                                        core::TranscriptionMode mode,
                                                        const std::vector<core::TranscriptAlias>& aliases) const {
    auto aliased = core::TranscriptPresentation::applyAliasesReportingMatches(result, aliases);
    PresentedDictationResult presented;
    presented.matchedAliases = std::move(aliased.matched);
    if (preferences().cleanDictation() && mode == core::TranscriptionMode::dictation) {
        base::Clock& clock = deps_.sleepClock;
        const auto started = clock.now();
        auto cleaned = core::TranscriptFillerCleaner::clean(aliased.result);
        presented.transcription = core::TranscriptPresentation::format(cleaned.transcription, mode);
        presented.removedFillers = cleaned.removedFillers;
        // The time covers the filler cleaning and the formatting, but not the alias step. Without
        // cleaning, this field and the removed fillers keep their defaults.
        presented.deterministicCleanupTime = base::durationToSeconds(clock.now() - started);
    } else {
        presented.transcription = core::TranscriptPresentation::format(aliased.result, mode);
    }
    return presented;
}

base::Async<DictationCleanupResult> AppStore::cleanDictationIfNeeded(core::TranscriptionResult transcription,
                                                                     core::TranscriptionMode mode,
                                                                     core::SpeechLanguage language) {
    // Holds `transcription` by reference and copies it into the result, so it must be called
    // before the move into the cleaner below.
    auto skipped = [&](DictationCleanupOutcome outcome) {
        DictationCleanupResult result;
        result.transcription = transcription;
        result.outcome = outcome;
        result.validationMetrics = core::TranscriptCleanupEditMetrics::empty();
        return result;
    };
    // The order decides the outcome told: with cleaning off, any mode gives `disabled`; with it
    // on, a mode other than dictation gives `skippedMode`; dictation with the smart cleanup off or
    // no cleaner gives `disabled` again.
    if (!preferences().cleanDictation()) co_return skipped(DictationCleanupOutcome::disabled);
    if (mode != core::TranscriptionMode::dictation) co_return skipped(DictationCleanupOutcome::skippedMode);
    if (!preferences().smartDictationCleanup() || !deps_.dictationCleaner) {
        co_return skipped(DictationCleanupOutcome::disabled);
    }
    auto clean =
        deps_.dictationCleaner->clean(std::move(transcription), language, deps_.timings.dictationCleanupTimeout);
    co_return co_await clean;
}

void AppStore::saveHistoryEntry(HistoryEntry entry) {
    if (!deps_.historyModel) return;
    // The limit is read at each save, so a changed preference holds from the next entry on; an
    // empty limit stands for unlimited history.
    deps_.historyModel->add(std::move(entry), historyLimit());
}

// True means that a use was counted, false that there was no vocabulary or nothing to count. In
// the second case no save is started.
base::Async<bool> AppStore::recordVocabularyUse(std::vector<core::TranscriptAlias> matchedAliases) {
    VocabularyModel* vocabulary = deps_.vocabularyModel;
    if (!vocabulary || !vocabulary->recordUse(matchedAliases)) co_return false;
    // A failed save has told the notice already; the counts stay in memory.
    VocabularyModel::SaveTask save = vocabulary->persist();
    // The result is held back until the save has ended, so a caller that awaits this also waits
    // for the file.
    co_await *save;
    co_return true;
}

// Observers and the handler get the metrics before the log line is written. The line holds
// outcomes, counts and times, not the dictated text.
void AppStore::publishDictationMetrics(const DictationDeliveryMetrics& metrics) {
    lastDictationMetrics_.assign(metrics, observation_);
    if (deps_.dictationMetricsHandler) deps_.dictationMetricsHandler(metrics);
    transcriptionLog().info(
        "Dictation delivery outcome={} deterministicCleanupTime={:.4f}s deterministicRemoved={} smartCleanup={} "
        "smartCleanupTime={:.4f}s smartInserted={} smartDeleted={} smartRejection={} releaseToDelivery={:.4f}s "
        "releaseToIdle={:.4f}s",
        core::toString(metrics.outcome), metrics.deterministicCleanupTime, metrics.deterministicRemovedFillers,
        core::toString(metrics.smartCleanupOutcome), metrics.smartCleanupTime, metrics.smartInsertedTokens,
        metrics.smartDeletedTokens,
        metrics.smartRejectionReason ? core::toString(*metrics.smartRejectionReason) : std::string_view("none"),
        metrics.releaseToDeliveryTime, metrics.releaseToIdleTime);
}

}  // namespace vantoril::app
