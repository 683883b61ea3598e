/*
 * Formats history values as text and decides which badges an entry earns. The functions keep no
 * state. Both badge functions work from the entry alone, and the low-confidence badge relies on
 * isLowConfidence, so list and detail apply the same thresholds.
 */
#include "app/presenters/history_labels.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/format/fixed_format.h"

namespace vantoril::app {

// Rounds before splitting, so 59.5 becomes 60 and reads "1m 0s", never "60s"; 0.4 gives "0s".
std::string durationLabel(double seconds) {
    double rounded = std::round(seconds);
    // Casting a value outside the integer range is undefined: it reads as 0.
    if (!std::isfinite(rounded) || rounded < 1 || rounded >= 9.2e18) return "0s";
    // The bound of 9.2e18 lies just under the largest int64 value, about 9.223e18, so this cast is
    // defined.
    auto whole = static_cast<std::int64_t>(rounded);
    if (whole > 59) return fmt::format("{}m {}s", whole / 60, whole % 60);
    return fmt::format("{}s", whole);
}

// Presence is tested before the confidence is read. Exactly 0.9 is not low, and exactly 5 seconds
// of audio is long enough to count.
bool isLowConfidence(const HistoryEntry& entry) {
    return entry.modelConfidence && !entry.text.empty() && entry.audioDuration >= 5 && *entry.modelConfidence < 0.9;
}

// Only a review under way or an improved result earns a badge; the other outcomes appear solely
// through meetingReviewLabel.
std::optional<HistoryBadge> reviewBadge(const HistoryEntry& entry) {
    if (!entry.meetingQualityReport) return std::nullopt;
    if (entry.meetingQualityReport->isUnderWay())
        return HistoryBadge{HistoryBadge::Kind::reviewInProgress, "sparkles", "view-refresh",
                            "Local meeting review is in progress"};
    if (entry.meetingQualityReport->state == MeetingQualityReviewState::improved)
        return HistoryBadge{HistoryBadge::Kind::reviewImproved, "checkmark.seal.fill", "emblem-default",
                            "Two local decodes agreed on replacement spans"};
    return std::nullopt;
}

std::optional<HistoryBadge> lowConfidenceBadge(const HistoryEntry& entry) {
    if (!isLowConfidence(entry)) return std::nullopt;
    return HistoryBadge{HistoryBadge::Kind::lowConfidence, "exclamationmark.triangle.fill", "dialog-warning",
                        "Low model confidence \u2014 worth reviewing"};
}

std::string meetingReviewLabel(const MeetingQualityReport& report) {
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added state.
    switch (report.state) {
        case MeetingQualityReviewState::notRequested: return "Local meeting review was not requested.";
        case MeetingQualityReviewState::pending:
        case MeetingQualityReviewState::running:
            return "Local meeting review is in progress. The first transcript stays available.";
        case MeetingQualityReviewState::keptPrimary:
            return "Local review kept the first transcript because no safe repair was found.";
        case MeetingQualityReviewState::improved:
            return fmt::format(
                "Two local decodes agreed on {} language replacement(s) and {} deletion recovery/recoveries.",
                report.languageRepairCount, report.deletionRecoveryCount);
        case MeetingQualityReviewState::failedOpen:
            return "Local review stopped safely. The first transcript was kept.";
        case MeetingQualityReviewState::cancelled:
            return "Local review was paused. It can resume from its private checkpoint.";
    }
    // Reached only when the state holds a value outside the cases above.
    return {};
}

std::string processingLabel(double seconds) { return base::format::sprintf("%.2f s", seconds); }

std::string speedLabel(double audioDuration, double processingTime) {
    // Written as a negation so that NaN is caught along with zero and negative times. Otherwise 10
    // s of audio processed in 0.8 s gives 12.5×.
    if (!(processingTime > 0)) return "\u2014";
    return base::format::sprintf("%.1f\u00D7", audioDuration / processingTime);
}

std::string exportFileName(base::Date createdAt) {
    // The first ten characters of an ISO 8601 timestamp are the date, as in 2031-04-09. Entries
    // from the same day therefore propose the same name.
    return "Vantoril-" + base::formatISO8601(createdAt).substr(0, 10) + ".txt";
}

}  // namespace vantoril::app
