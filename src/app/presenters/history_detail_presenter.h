#pragma once
// The detail pane of the History page without a GUI: header, the four
// metrics, the review and low-confidence notes, the transcript (speaker by
// speaker when segments name speakers), the first transcript a review
// replaced, the recording actions, and Export.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/presenters/history_actions.h"
#include "app/presenters/history_labels.h"
#include "app/presenters/locale_formatting.h"

namespace vantoril::app {

struct HistoryMetric {
    std::string caption;
    std::string value;
    friend bool operator==(const HistoryMetric&, const HistoryMetric&) = default;
};

struct SpeakerBlock {
    std::string speaker;
    std::string text;
    friend bool operator==(const SpeakerBlock&, const SpeakerBlock&) = default;
};

struct HistoryNote {
    std::string iconName;  // freedesktop icon-theme name
    std::string text;
    friend bool operator==(const HistoryNote&, const HistoryNote&) = default;
};

class HistoryDetailPresenter {
public:
    static constexpr std::string_view kEmptyTranscript =
        "The model returned no transcript. The audio was retained so you can retry with another model.";
    // No model has run on a recording adopted after the application ended
    // during a capture.
    static constexpr std::string_view kRecoveredTranscript =
        "This recording was recovered after an interruption and has not been transcribed yet. Retry to transcribe "
        "it with the selected model.";
    static constexpr std::string_view kLowConfidenceNote =
        "Low model confidence \u2014 worth reviewing. Fast or mixed-language speech can degrade this local model.";
    static constexpr std::string_view kRetryTitle = "Retry with selected model";
    static constexpr std::string_view kRetryNote =
        "This uses the model selected in Vantoril. Audio is sent to OpenAI only when you select an OpenAI model "
        "and enable Cloud transcription.";
    static constexpr std::string_view kRevealTitle = "Show recording in file manager";
    static constexpr std::string_view kExportFailed = "The transcript could not be saved.";

    // Asks the user where to save; nothing when cancelled.
    using SaveLocationChooser = std::function<std::optional<std::string>(const std::string& proposedName)>;

    HistoryDetailPresenter(HistoryEntry entry, HistoryActions& actions, const LocaleFormatting& formatting)
        : entry_(std::move(entry)), actions_(actions), formatting_(formatting) {}

    const HistoryEntry& entry() const noexcept { return entry_; }

    std::string title() const { return std::string(core::title(entry_.mode)); }
    std::string dateText() const { return formatting_.abbreviatedDateTime(entry_.createdAt); }
    bool canCopyOrExport() const { return !entry_.text.empty(); }
    std::vector<HistoryMetric> metrics() const;
    std::optional<HistoryNote> reviewNote() const;
    std::optional<HistoryNote> lowConfidenceNote() const;
    // Blocks when at least one segment names a speaker; else nothing and
    // `transcript()` is shown.
    std::optional<std::vector<SpeakerBlock>> speakerBlocks() const;
    std::string transcript() const;
    std::optional<std::string> firstTranscript() const;
    bool hasRecording() const { return entry_.recordingPath.has_value(); }
    bool canRetry() const { return actions_.isCaptureIdleOrFailed(); }

    void deleteEntry() { actions_.deleteHistory(entry_.id); }
    void retry() { actions_.retryHistoryTranscription(entry_); }
    // Writes the transcript where the user chose, atomically. Returns the
    // notice to show when it could not be written (nothing otherwise).
    std::optional<std::string> exportTranscript(const SaveLocationChooser& choose) const;

private:
    HistoryEntry entry_;
    HistoryActions& actions_;
    const LocaleFormatting& formatting_;
};

}  // namespace vantoril::app
