#pragma once
// One redraw of the home page's dashboard from a single clock reading: the
// day summary, the header, the tiles and the recent dictations all use the
// same `now`, so they agree about today even across midnight. The summary
// walks the whole history, so it is kept and recomputed only when the
// history changed or the day did, not on every level or partial-text redraw.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/history/dictation_day_summary.h"
#include "app/presenters/day_summary_texts.h"
#include "app/presenters/recent_dictations.h"

namespace vantoril::app {

struct HomeDashboardSnapshot {
    base::Date now;
    DictationDaySummary summary;
    DayHeaderTexts header;
    std::array<StatTileTexts, 4> tiles;
    RecentSectionTexts recent;
};

class HomeDashboard {
public:
    HomeDashboard(const LocaleFormatting& formatting, DictationDaySummary::IsCloud isCloud = {})
        : formatting_(formatting), isCloud_(std::move(isCloud)) {}

    // The history changed: the next snapshot recomputes the summary.
    void historyChanged() { summary_.reset(); }

    HomeDashboardSnapshot snapshot(const std::vector<HistoryEntry>& history, base::Date now,
                                   const std::string& shortcut, std::optional<std::string> failure);

    // How many times the summary was computed (the cache's effect is visible).
    int summaryComputations() const noexcept { return computations_; }

private:
    const LocaleFormatting& formatting_;
    DictationDaySummary::IsCloud isCloud_;
    std::optional<DictationDaySummary> summary_;
    int computations_ = 0;
};

// A name longer than `maxWhole` characters is cut to its first `keep`
// characters followed by `ellipsis`; characters are grapheme clusters, so
// an emoji or a letter with its accents is never split.
std::string cutName(std::string_view name, std::size_t maxWhole = 30, std::size_t keep = 27,
                    std::string_view ellipsis = "...");

}  // namespace vantoril::app
