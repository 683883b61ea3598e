/*
 * Derives what the detail pane shows from the presenter's own copy of a history entry. Labels come
 * from the shared label functions, while model names, retry and delete go through HistoryActions.
 * The actions and formatting are held by reference and must outlive the presenter.
 */
#include "app/presenters/history_detail_presenter.h"

#include <algorithm>

#include "app/history/history_model.h"
#include "base/fs/files.h"

namespace vantoril::app {

// A model the catalogue does not list is shown by its raw id.
std::vector<HistoryMetric> HistoryDetailPresenter::metrics() const {
    return {
        {"Audio", durationLabel(entry_.audioDuration)},
        {"Processing", processingLabel(entry_.processingTime)},
        {"Speed", speedLabel(entry_.audioDuration, entry_.processingTime)},
        {"Model", actions_.modelName(entry_.modelID).value_or(entry_.modelID.rawValue)},
    };
}

// Any report gets a note, including one whose review failed or was cancelled; only the improved
// state changes the icon.
std::optional<HistoryNote> HistoryDetailPresenter::reviewNote() const {
    if (!entry_.meetingQualityReport) return std::nullopt;
    bool improved = entry_.meetingQualityReport->state == MeetingQualityReviewState::improved;
    return HistoryNote{improved ? "emblem-default" : "view-refresh", meetingReviewLabel(*entry_.meetingQualityReport)};
}

std::optional<HistoryNote> HistoryDetailPresenter::lowConfidenceNote() const {
    if (!isLowConfidence(entry_)) return std::nullopt;
    return HistoryNote{"dialog-warning", std::string(kLowConfidenceNote)};
}

// One named segment is enough to switch to blocks; segments without a name are then labelled
// "Speaker".
std::optional<std::vector<SpeakerBlock>> HistoryDetailPresenter::speakerBlocks() const {
    bool anySpeaker = std::any_of(entry_.segments.begin(), entry_.segments.end(),
                                  [](const core::TranscriptSegment& s) { return s.speaker.has_value(); });
    if (!anySpeaker) return std::nullopt;
    std::vector<SpeakerBlock> blocks;
    for (const core::TranscriptSegment& segment : entry_.segments)
        blocks.push_back({segment.speaker.value_or("Speaker"), segment.text});
    return blocks;
}

// The recovered check applies only to empty text, so once a transcript exists it is shown whatever
// the model id.
std::string HistoryDetailPresenter::transcript() const {
    if (!entry_.text.empty()) return entry_.text;
    if (entry_.modelID.rawValue == HistoryModel::kRecoveredModelID) return std::string(kRecoveredTranscript);
    return std::string(kEmptyTranscript);
}

// Needs both the improved state and a non-empty original.
std::optional<std::string> HistoryDetailPresenter::firstTranscript() const {
    if (!entry_.meetingQualityReport || entry_.meetingQualityReport->state != MeetingQualityReviewState::improved ||
        !entry_.originalRawText || entry_.originalRawText->empty())
        return std::nullopt;
    return entry_.originalRawText;
}

// Nothing is returned for an empty transcript, a cancelled choice and a successful save alike, so
// callers cannot read it as proof that a file was written.
std::optional<std::string> HistoryDetailPresenter::exportTranscript(const SaveLocationChooser& choose) const {
    if (entry_.text.empty()) return std::nullopt;
    std::optional<std::string> location = choose(exportFileName(entry_.createdAt));
    if (!location || location->empty()) return std::nullopt;
    try {
        base::fs::writeAtomically(*location, entry_.text);
    } catch (const std::exception&) {
        return std::string(kExportFailed);
    }
    return std::nullopt;
}

}  // namespace vantoril::app
