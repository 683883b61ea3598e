/*
 * Builds the rows, search results and captions of the history list from the history model. A
 * search folds the query and compares it with folded copies of each entry's text and application
 * name, cached by entry id to avoid folding unchanged text again. Changing the history is left to
 * HistoryActions, and limits are read from there too.
 */
#include "app/presenters/history_page_presenter.h"

#include "base/text/case_folding.h"

namespace vantoril::app {
namespace {

bool sameDay(const DayCalendar& calendar, base::Date a, base::Date b) { return calendar.isSameDay(a, b); }

}  // namespace

// Query and entries must both pass through here, since the search compares the results byte by
// byte.
std::string HistoryPagePresenter::fold(std::string_view text) const {
    return base::text::folded(base::text::lowercased(text, formatting_.localeID()), {});
}

// The source strings are kept beside their folded forms, so a retry that changes an entry's text
// under the same id refreshes the cache. The returned reference lasts only until the cache is
// cleared.
const HistoryPagePresenter::Folded& HistoryPagePresenter::folded(const HistoryEntry& entry) const {
    Folded& cached = folded_[entry.id.uuidString()];
    // A missing name is treated as empty; binding the temporary to a const reference keeps it
    // alive to the end of the function.
    const std::string& application = entry.applicationName ? *entry.applicationName : std::string();
    if (cached.sourceText != entry.text) {
        cached.sourceText = entry.text;
        cached.text = fold(entry.text);
    }
    if (cached.sourceApplication != application) {
        cached.sourceApplication = application;
        cached.application = fold(application);
    }
    return cached;
}

// The pointers refer to the model's own entries, so use them before the history changes.
std::vector<const HistoryEntry*> HistoryPagePresenter::filtered() const {
    std::vector<const HistoryEntry*> rows;
    const auto& entries = model_.entries();
    rows.reserve(entries.size());
    if (query_.empty()) {
        for (const HistoryEntry& entry : entries) rows.push_back(&entry);
        return rows;
    }
    std::string needle = fold(query_);
    for (const HistoryEntry& entry : entries) {
        const Folded& haystack = folded(entry);
        if (haystack.text.find(needle) != std::string::npos ||
            (entry.applicationName && haystack.application.find(needle) != std::string::npos))
            rows.push_back(&entry);
    }
    // With 100 entries the cache is dropped once it holds more than 264. This comes after the loop
    // because haystack refers into the cache.
    if (folded_.size() > 2 * entries.size() + 64) folded_.clear();  // forget removed entries now and then
    return rows;
}

// Returns null both without a selection and when the selected id is no longer among the entries.
const HistoryEntry* HistoryPagePresenter::selected() const {
    const auto& selection = model_.selectedID();
    if (!selection) return nullptr;
    for (const HistoryEntry& entry : model_.entries())
        if (entry.id == *selection) return &entry;
    return nullptr;
}

std::string HistoryPagePresenter::clearedText() const {
    const std::size_t count = model_.clearedCount();
    if (count == 0) return {};
    return std::to_string(count) + (count == 1 ? " transcript cleared" : " transcripts cleared");
}

// Unreadable is tested first, so a failed read is not presented as loading or as an empty history.
HistoryPagePresenter::EmptyState HistoryPagePresenter::emptyState() const {
    if (model_.isUnreadable()) return {kUnreadableTitle, kUnreadableDescription};
    if (!model_.isLoaded()) return {kLoadingTitle, kLoadingDescription};
    return {kEmptyTitle, kEmptyDescription};
}

std::string HistoryPagePresenter::subtitle() const {
    HistoryLimitPreferences preferences = actions_.historyLimitPreferences();
    std::string prefix = preferences.unlimitedHistory
                             ? std::string("No limit")
                             : "Keeps newest " + formatting_.groupedInteger(preferences.historyEntryLimit) + " entries";
    return prefix + " \u00B7 stored on this computer \u00B7 selected text is never persisted";
}

HistoryRowPresentation HistoryPagePresenter::row(const HistoryEntry& entry, base::Date now) const {
    HistoryRowPresentation row;
    row.id = entry.id;
    row.modeLabel = std::string(core::title(entry.mode));
    const DayCalendar& calendar = formatting_.calendar();
    // Steps back by a calendar day rather than 24 hours, which differ when the clocks change.
    // Without a result, the row falls back to the date.
    auto yesterday = calendar.addingDays(now, -1);
    if (sameDay(calendar, entry.createdAt, now)) {
        row.timestamp = formatting_.shortTime(entry.createdAt);
    } else if (yesterday && sameDay(calendar, entry.createdAt, *yesterday)) {
        row.timestamp = "Yesterday";
    } else {
        row.timestamp = formatting_.abbreviatedDate(entry.createdAt);
    }
    row.text = entry.text.empty() ? std::string(kUnavailableText) : entry.text;
    // Both badges can apply to one entry; the review badge then comes first.
    if (auto badge = reviewBadge(entry)) row.badges.push_back(*badge);
    if (auto badge = lowConfidenceBadge(entry)) row.badges.push_back(*badge);
    row.applicationName = entry.applicationName;
    for (core::SpeechLanguage language : entry.languages) {
        if (!row.languages.empty()) row.languages += ", ";
        row.languages += core::displayName(language);
    }
    row.duration = durationLabel(entry.audioDuration);
    row.canCopy = !entry.text.empty();
    // Depends on rawText, not text, because the fix-a-word selection is cut from rawText.
    row.canFixWord = !entry.rawText.empty();
    return row;
}

void HistoryPagePresenter::fixWord(const HistoryEntry& entry) {
    // Repeats the canFixWord condition, so a call for an entry without raw words does not switch
    // pages.
    if (entry.rawText.empty()) return;
    actions_.fixWord(entry);
}

}  // namespace vantoril::app
