/*
 * Builds each dashboard snapshot around a cached day summary that feeds the header and the tiles,
 * while the recent section is read from the history every time. A caller that edits the history
 * must call historyChanged() first, or the summary stays as it was until the day changes.
 */
#include "app/presenters/home_dashboard.h"

#include "base/text/graphemes.h"

namespace vantoril::app {

HomeDashboardSnapshot HomeDashboard::snapshot(const std::vector<HistoryEntry>& history, base::Date now,
                                              const std::string& shortcut, std::optional<std::string> failure) {
    base::Date day = formatting_.calendar().startOfDay(now);
    if (!summary_ || summary_->day != day) {
        summary_ = DictationDaySummary::make(history, now, formatting_.calendar(), isCloud_);
        ++computations_;
    }
    HomeDashboardSnapshot snapshot{
        now, *summary_, DayHeaderTexts::make(*summary_, now, shortcut, std::move(failure), formatting_),
        statTiles(*summary_, formatting_), RecentSectionTexts::make(history, now, shortcut, formatting_)};
    return snapshot;
}

std::string cutName(std::string_view name, std::size_t maxWhole, std::size_t keep, std::string_view ellipsis) {
    std::vector<std::size_t> bounds = base::text::graphemeBoundaries(name);
    std::size_t characters = bounds.size() - 1;
    if (characters <= maxWhole) return std::string(name);
    // With the defaults a name of 30 characters stays whole, and one of 31 becomes 27 plus three
    // dots.
    return std::string(name.substr(0, bounds[std::min(keep, characters)])) + std::string(ellipsis);
}

}  // namespace vantoril::app
