// Taking up a meeting review that is still waiting: after a launch, the end
// of a capture, a file transcription, a history retry or another review.

#include <utility>

#include "app/store/app_store.h"
#include "app/store/retained_recording.h"
#include "core/vocabulary/vocabulary_rules.h"

namespace vantoril::app {

namespace {

bool isPendingReview(const HistoryEntry& entry) {
    if (entry.mode != core::TranscriptionMode::meeting) return false;
    if (!entry.meetingQualityReport) return false;
    const auto state = entry.meetingQualityReport->state;
    if (state != MeetingQualityReviewState::pending && state != MeetingQualityReviewState::running) return false;
    return !entry.words.empty() && entry.recordingPath.has_value();
}

// The first pass as the entry keeps it, before any clean-up of the text.
core::TranscriptionResult firstPass(const HistoryEntry& entry) {
    core::TranscriptionMetrics metrics;
    metrics.audioDuration = entry.audioDuration;
    metrics.processingTime = entry.processingTime;
    metrics.modelConfidence = entry.modelConfidence;
    metrics.modelLoadTime = 0;
    const std::string text = entry.originalRawText.value_or(entry.rawText);
    return core::TranscriptionResult(text, text, entry.modelID, entry.detectedLanguages, entry.segments, entry.words,
                                     metrics);
}

}  // namespace

void AppStore::setMeetingQualityReview(std::shared_ptr<StoreTask> task, std::optional<base::UUID> entryID) {
    meetingQualityTask_.assign(std::move(task), observation_);
    meetingQualityEntryID_.assign(std::move(entryID), observation_);
}

void AppStore::resumePendingMeetingReview() {
    if (!preferences().reviewLongMeetings()) return;
    if (!recordingPhase().isIdleOrFailed() || isStartPending()) return;
    if (meetingQualityTask()) return;
    if (!deps_.historyModel || !deps_.recordingFiles) return;
    // Newest first. An entry whose recording is gone stays pending but does
    // not hold up the older ones behind it.
    for (const HistoryEntry& entry : deps_.historyModel->entries()) {
        if (!isPendingReview(entry)) continue;
        auto audio = retainedRecordingPath(*entry.recordingPath, *deps_.recordingFiles);
        if (!audio) continue;
        std::vector<core::TranscriptAlias> aliases;
        if (deps_.vocabularyModel) {
            std::optional<std::string_view> bundle;
            if (entry.bundleIdentifier) bundle = *entry.bundleIdentifier;
            aliases = core::VocabularyRules::aliases(deps_.vocabularyModel->entries(), bundle);
        }
        if (deps_.scheduleMeetingQualityReview) {
            deps_.scheduleMeetingQualityReview(entry, firstPass(entry), *audio, std::move(aliases));
        }
        return;
    }
}

}  // namespace vantoril::app
