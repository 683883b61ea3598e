#pragma once
// The label rules the history list and its detail share: durations, the low-confidence rule, review badges and notes, the detail's
// metrics and the export file name.
#include <optional>
#include <string>
#include <string_view>

#include "app/history/history_entry.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

// Whole seconds (halves away from zero), "59s" or "2m 5s"; below 1, a value
// that is not finite or one too large for an integer gives "0s".
std::string durationLabel(double seconds);

// Confidence present and below 0.9, text not empty, at least 5 s of audio.
bool isLowConfidence(const HistoryEntry& entry);

struct HistoryBadge {
    enum class Kind { reviewInProgress, reviewImproved, lowConfidence };
    Kind kind;
    std::string_view symbol;    // the stored symbol name
    std::string_view iconName;  // the freedesktop icon-theme name shown here
    std::string_view tooltip;

    friend bool operator==(const HistoryBadge& a, const HistoryBadge& b) { return a.kind == b.kind; }
};

// The meeting-review badge (pending or running, or improved), if any.
std::optional<HistoryBadge> reviewBadge(const HistoryEntry& entry);
std::optional<HistoryBadge> lowConfidenceBadge(const HistoryEntry& entry);

std::string meetingReviewLabel(const MeetingQualityReport& report);

// "0.80 s" and "12.5×" with a decimal point whatever the locale; speed is
// "—" without a processing time.
std::string processingLabel(double seconds);
std::string speedLabel(double audioDuration, double processingTime);

// "Vantoril-" + the UTC calendar date of `createdAt` + ".txt".
std::string exportFileName(base::Date createdAt);

}  // namespace vantoril::app
