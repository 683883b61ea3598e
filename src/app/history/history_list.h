#pragma once
// The history's entries in memory, newest inserted first, never sorted, and
// the changes the application makes to them. A plain value: no files, no
// threads.
//
// Every change returns the entries it took out of the list (by id, or by the
// limit, newest first), or nothing when it changed nothing, so the caller
// knows what to save and whose recordings to delete once saved.
// `maximumEntryCount` absent: unlimited; below 1 keeps one entry.
#include <optional>
#include <string>
#include <vector>

#include "app/history/history_entry.h"

namespace vantoril::app {

struct HistoryList {
    using Removed = std::optional<std::vector<HistoryEntry>>;

    std::vector<HistoryEntry> entries;

    // Inserts on top.
    Removed add(HistoryEntry entry, std::optional<int> maximumEntryCount);
    // Replaces the first entry with the same id in place, else inserts on top.
    Removed replace(HistoryEntry entry, std::optional<int> maximumEntryCount);
    // Replaces only an entry whose review is pending or running and whose
    // originalRawText equals `expectedOriginalRawText`.
    Removed replacePendingMeetingReview(HistoryEntry entry, const std::optional<std::string>& expectedOriginalRawText,
                                        std::optional<int> maximumEntryCount);
    // Changes something only when the limit drops entries.
    Removed trim(std::optional<int> maximumEntryCount);
    // Every entry with the id. The id is a copy: callers pass ids of
    // entries of this list.
    Removed remove(base::UUID id);
    Removed removeAll();
    // Puts entries taken out earlier back below the current ones (anything
    // added since is newer), skipping ids the list holds again, then applies
    // the limit.
    Removed restore(const std::vector<HistoryEntry>& older, std::optional<int> maximumEntryCount);

private:
    std::vector<HistoryEntry> applyLimit(std::optional<int> maximumEntryCount);
};

}  // namespace vantoril::app
