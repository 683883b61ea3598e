// The History page's actions: deleting an entry, clearing the history,
// trimming it to the retention limit and transcribing a kept recording
// again.

#include <utility>

#include "app/store/app_store.h"
#include "app/store/retained_recording.h"
#include "base/concurrency/cancellation.h"
#include "core/catalog/vantoril_models.h"
#include "core/models/raw_enum.h"
#include "base/error/error.h"

namespace vantoril::app {

namespace {}  // namespace

// MARK: - Deletion, clearing and retention

void AppStore::deleteHistory(const base::UUID& id) {
    // Cancels the quality review only if it concerns this very entry; a review of another entry
    // runs on. Cancelling is a request, so the removal itself is left to a task that waits for the
    // review to end.
    std::shared_ptr<StoreTask> review;
    if (meetingQualityEntryID() == id && meetingQualityTask()) {
        review = meetingQualityTask();
        review->cancel();
    }
    startTask(runHistoryDeletion(lifetime(), std::move(review), id));
}

base::Async<void> AppStore::runHistoryDeletion(StoreLifetime life, std::shared_ptr<StoreTask> review, base::UUID id) {
    // The review reads the recording and writes its checkpoint: it ends
    // before either goes.
    auto wait = StoreTask::waitUntilDone(std::move(review));
    co_await wait;
    // Checked after the wait, during which the store may have gone.
    if (life.expired() || !deps_.historyModel) co_return;
    // The history model removes the entry's checkpoint and recording with it.
    try {
        // An error is reported to the user and goes no further, since nobody awaits this task for
        // its result.
        deps_.historyModel->remove(id);
    } catch (...) {
        reportActionFailure(base::describe(std::current_exception()));
    }
}

// Unlike a single deletion this cancels whichever review is running, because every entry and
// recording it could be reading is about to go.
void AppStore::clearHistory() {
    std::shared_ptr<StoreTask> review = meetingQualityTask();
    if (review) review->cancel();
    startTask(runHistoryClear(lifetime(), std::move(review)));
}

base::Async<void> AppStore::runHistoryClear(StoreLifetime life, std::shared_ptr<StoreTask> review) {
    auto wait = StoreTask::waitUntilDone(std::move(review));
    co_await wait;
    if (life.expired() || !deps_.historyModel) co_return;
    try {
        deps_.historyModel->clearAll();
    } catch (...) {
        reportActionFailure(base::describe(std::current_exception()));
    }
}

void AppStore::undoClearHistory() {
    if (!deps_.historyModel) return;
    try {
        // The limit is read at the moment of the undo, so a preference changed since the clearing
        // is the one that applies.
        deps_.historyModel->restoreCleared(historyLimit());
    } catch (...) {
        reportActionFailure(base::describe(std::current_exception()));
    }
}

// Gives up what undoClearHistory could bring back; call it once the undo is no longer offered.
void AppStore::forgetClearedHistory() {
    if (deps_.historyModel) deps_.historyModel->discardCleared();
}

void AppStore::applyHistoryRetentionPreference() { startTask(runRetention(lifetime())); }

base::Async<void> AppStore::runRetention(StoreLifetime life) {
    // The body has no wait of its own; the check covers the time between startTask and the first
    // run.
    if (life.expired() || !deps_.historyModel) co_return;
    try {
        const std::size_t removed = deps_.historyModel->setMaximumEntryCount(historyLimit());
        // Silent when nothing was over the limit.
        if (removed > 0) setNotice("Removed " + std::to_string(removed) + " older History entries");
    } catch (...) {
        reportActionFailure(base::describe(std::current_exception()));
    }
}

// MARK: - Retry

void AppStore::retryHistoryTranscription(const HistoryEntry& entry) {
    // Refuses while a capture or another start is under way. The pending flag is then set at once,
    // so a second click before the task runs is turned away too.
    if (!recordingPhase().isIdleOrFailed() || isStartPending()) return;
    setStartPending(true);
    // The review works on the entry whose transcript is about to be replaced.
    if (meetingQualityEntryID() == entry.id) {
        if (const auto& task = meetingQualityTask()) task->cancel();
    }
    // The entry is copied into the task, as the caller's reference need not last until it runs.
    startTask(runHistoryRetry(lifetime(), entry));
}

base::Async<void> AppStore::runHistoryRetry(StoreLifetime life, HistoryEntry entry) {
    auto retry = performHistoryTranscriptionRetry(std::move(entry));
    try {
        co_await retry;
    } catch (...) {
        // Every failure has been reported inside.
    }
    if (life.expired()) co_return;
    // Reached after success, refusal and failure alike, since the catch above lets nothing
    // through. If the flag stayed set, each later retry would return at its first check.
    setStartPending(false);
    resumePendingMeetingReview();
}

// Transcribes the kept recording with today's preferences and replaces the entry only when a
// result is there. Until that last step a failure leaves the entry as it was.
base::Async<void> AppStore::performHistoryTranscriptionRetry(HistoryEntry entry) {
    const StoreLifetime life = lifetime();
    setNotice(std::nullopt);
    setPartialTranscript("");
    setLastTranscript("");

    if (!entry.recordingPath) {
        fail("This History entry has no retained recording.");
        co_return;
    }
    std::optional<std::filesystem::path> recording;
    // The stored path is not used directly: it has to pass retainedRecordingPath, and without
    // recordingFiles the recording counts as unavailable.
    if (deps_.recordingFiles) recording = retainedRecordingPath(*entry.recordingPath, *deps_.recordingFiles);
    if (!recording) {
        fail("The retained recording is not available.");
        co_return;
    }
    // Only the first language is used; an entry listing none is recognised with automatic
    // detection.
    const core::SpeechLanguage language =
        entry.languages.empty() ? core::SpeechLanguage::automatic : entry.languages.front();
    // Resolved from the current preferences, so the model may differ from the one that produced
    // the entry.
    const core::SpeechModelID model =
        preferences().resolvedModel(language, entry.mode, core::TranscriptionTiming::afterRecording);
    auto check = fileTranscriptionModel(model, "Cloud transcription is disabled. Enable it explicitly in Settings.",
                                        "before retrying.", true);
    const std::optional<core::SpeechModelDescriptor> descriptor = co_await check;
    if (life.expired() || !descriptor) co_return;
    const bool cloud = descriptor->location == core::ModelLocation::cloud;

    // A rule that cannot be read counts as none.
    std::optional<AppRule> rule;
    if (AppRuleStore* rules = deps_.ruleStore) {
        // Shared with the queued work, which captures only copies, so the result has a place to go
        // even if this coroutine has ended by then.
        auto found = std::make_shared<std::optional<AppRule>>();
        std::optional<std::string> bundle = entry.bundleIdentifier;
        try {
            auto queued = runQueued(ruleStoreWork_, [rules, bundle, found] {
                *found = rules->rule(bundle ? std::optional<std::string_view>(*bundle) : std::nullopt);
            });
            if (!co_await queued) co_return;
            rule = *found;
        } catch (...) {
            rule.reset();
        }
        if (life.expired()) co_return;
    }
    auto profile = modeProfile(rule ? rule->modeProfileID : std::nullopt);
    // Without a profile named by the rule, the built-in one of the entry's mode is looked up by
    // its prefix and the mode's name.
    if (!profile) {
        profile = modeProfile(std::string(CaptureModeProfile::builtInPrefix) + std::string(core::toString(entry.mode)));
    }
    core::AppContext context;
    context.bundleIdentifier = entry.bundleIdentifier;
    context.applicationName = entry.applicationName;
    context.keywords = captureKeywords(rule, *descriptor, entry.bundleIdentifier);
    std::vector<core::SpeechLanguage> languages;
    if (language != core::SpeechLanguage::automatic) languages.push_back(language);
    // A cloud request resumes under the entry's id, which for a dictation is the id its capture
    // used for the first attempt.
    core::TranscriptionRequest request(*recording, model, std::move(languages), entry.mode,
                                       cloud ? std::optional(entry.id) : std::nullopt, std::move(context),
                                       effectivePrompt(entry.mode, profile, rule));

    // Every way out below sets the phase back to idle, except when the store has gone; a new
    // return must do the same, or the next retry is refused.
    setRecordingPhase(RecordingPhase::transcribingFile());
    core::TranscriptionResult result;
    std::exception_ptr failure;
    try {
        auto transcribe = deps_.coordinator.transcribeFile(std::move(request));
        result = co_await transcribe;
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.expired()) co_return;
    if (failure) {
        setRecordingPhase(RecordingPhase::idle());
        fail(base::describe(failure) + "; recording preserved");
        co_return;
    }
    if (cloud) markCloudReady();
    // No aliases are passed, so the vocabulary of the moment does not alter the retried text.
    const PresentedDictationResult presented = presentTranscription(result, entry.mode, {});
    const core::TranscriptionResult& text = presented.transcription;

    HistoryEntry replacement;
    // Keeps the id and the creation date, so the entry holds its identity and its age after the
    // retry.
    replacement.id = entry.id;
    replacement.createdAt = entry.createdAt;
    replacement.takeTranscript(text);
    replacement.mode = entry.mode;
    replacement.languages = entry.languages;
    replacement.recordingPath = recording->string();

    // The entry may have been deleted (with its recording) while the engine
    // worked: its result is dropped rather than bringing the entry back.
    HistoryModel* history = deps_.historyModel;
    // Looked up by id in the current list, as the copy held here says nothing about a deletion
    // during the recognition.
    const bool stillThere = history && std::any_of(history->entries().begin(), history->entries().end(),
                                                   [&](const HistoryEntry& kept) { return kept.id == entry.id; });
    if (!stillThere) {
        setRecordingPhase(RecordingPhase::idle());
        setNotice("The History entry was deleted before its retry finished");
        co_return;
    }
    try {
        history->replace(replacement, historyLimit());
    } catch (...) {
        // The old entry and its recording are what remain, so the user can try again.
        setRecordingPhase(RecordingPhase::idle());
        fail(base::describe(std::current_exception()) + "; recording preserved");
        co_return;
    }
    history->setSelectedID(entry.id);
    setLastTranscript(text.text);
    setDestination(AppDestination::history);
    setRecordingPhase(RecordingPhase::idle());
    // An empty result has replaced the entry all the same; only the notice differs, and the
    // completion flash is left out.
    if (!text.text.empty()) {
        setNotice("Recording transcribed with " + descriptor->name);
        flashMenuBarCompletion();
    } else {
        setNotice("Retry finished; recording preserved; no transcript was returned");
    }
}

}  // namespace vantoril::app
