#pragma once
// The History page without a GUI: the rows the search leaves (localized,
// case-insensitive, over the text and the application name), the selected
// entry (from the whole history, so a hidden row stays in the detail), the
// subtitle, the row labels and the row and page actions.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/history/history_model.h"
#include "app/presenters/history_actions.h"
#include "app/presenters/history_labels.h"
#include "app/presenters/locale_formatting.h"

namespace vantoril::app {

struct HistoryRowPresentation {
    base::UUID id;
    std::string modeLabel;
    std::string timestamp;
    std::string text;  // the transcript, or the placeholder when it is empty
    std::vector<HistoryBadge> badges;
    std::optional<std::string> applicationName;
    std::string languages;
    std::string duration;
    bool canCopy = false;
    bool canFixWord = false;
};

class HistoryPagePresenter {
public:
    static constexpr std::string_view kTitle = "History";
    static constexpr std::string_view kSearchPlaceholder = "Search transcripts";
    static constexpr std::string_view kEmptyTitle = "No transcript selected";
    static constexpr std::string_view kEmptyDescription = "Record or transcribe a file to build a local history.";
    static constexpr std::string_view kLoadingTitle = "Loading History";
    static constexpr std::string_view kLoadingDescription = "Your transcripts appear as soon as they are read.";
    static constexpr std::string_view kUnreadableTitle = "History could not be read";
    static constexpr std::string_view kUnreadableDescription =
        "New dictations are not saved until the history file can be read.";
    static constexpr std::string_view kClearAll = "Clear all";
    static constexpr std::string_view kClearAllTooltip = "Delete every stored transcript";
    static constexpr std::string_view kUnavailableText = "Transcription unavailable; audio retained";

    // All three outlive the presenter.
    HistoryPagePresenter(HistoryModel& model, HistoryActions& actions, const LocaleFormatting& formatting)
        : model_(model), actions_(actions), formatting_(formatting) {}

    const std::string& query() const noexcept { return query_; }
    void setQuery(std::string query) { query_ = std::move(query); }

    // The entries the search leaves, in history order.
    std::vector<const HistoryEntry*> filtered() const;
    const HistoryEntry* selected() const;
    void select(std::optional<base::UUID> id) { model_.setSelectedID(std::move(id)); }

    std::string subtitle() const;
    // What the page says when no transcript is shown: that the stored
    // history is still being read, that it could not be read, or how to
    // build one.
    struct EmptyState {
        std::string_view title;
        std::string_view description;
    };
    EmptyState emptyState() const;
    bool canClearAll() const { return !model_.entries().empty(); }
    HistoryRowPresentation row(const HistoryEntry& entry, base::Date now) const;

    // Clears the history; until the offer ends (Dismiss, a later clear, the
    // application's end) the entries and their recordings can be put back.
    void clearAll() { actions_.clearHistory(); }
    // "12 transcripts cleared" while a cleared history can be put back;
    // empty otherwise.
    std::string clearedText() const;
    void undoClear() { actions_.undoClearHistory(); }
    void forgetClear() { actions_.forgetClearedHistory(); }
    void deleteEntry(const HistoryEntry& entry) { actions_.deleteHistory(entry.id); }
    // Nothing for an entry without raw text.
    void fixWord(const HistoryEntry& entry);

private:
    struct Folded {
        std::string sourceText, sourceApplication;  // what was folded
        std::string text, application;
    };
    // The folded text and application name of an entry, kept while they
    // are unchanged, so typing a query folds each entry once.
    const Folded& folded(const HistoryEntry& entry) const;
    std::string fold(std::string_view text) const;

    HistoryModel& model_;
    HistoryActions& actions_;
    const LocaleFormatting& formatting_;
    std::string query_;
    mutable std::unordered_map<std::string, Folded> folded_;
};

}  // namespace vantoril::app
