/*
 * Applies each change to the vector in place, and those that take a limit end in applyLimit, so
 * the oldest positions at the back go first. An empty vector returned means "changed, nothing
 * dropped", while nullopt means "unchanged". Results depend only on the list and the arguments,
 * which lets HistoryModel replay a change over the loaded list.
 */
#include "app/history/history_list.h"

#include <algorithm>
#include <iterator>

namespace vantoril::app {

std::vector<HistoryEntry> HistoryList::applyLimit(std::optional<int> maximumEntryCount) {
    if (!maximumEntryCount) return {};
    // Raised to 1 before the cast, since a negative int would become a huge size. With five
    // entries and a limit of 3, indexes 3 and 4 are moved out and the list shrinks to three.
    auto keep = static_cast<std::size_t>(std::max(*maximumEntryCount, 1));
    if (entries.size() <= keep) return {};
    std::vector<HistoryEntry> dropped(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(keep)),
                                      std::make_move_iterator(entries.end()));
    entries.resize(keep);
    return dropped;
}

HistoryList::Removed HistoryList::add(HistoryEntry entry, std::optional<int> maximumEntryCount) {
    entries.insert(entries.begin(), std::move(entry));
    return applyLimit(maximumEntryCount);
}

// The version overwritten is not returned; only entries dropped by the limit are.
HistoryList::Removed HistoryList::replace(HistoryEntry entry, std::optional<int> maximumEntryCount) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const HistoryEntry& e) { return e.id == entry.id; });
    if (found != entries.end()) {
        *found = std::move(entry);
    } else {
        entries.insert(entries.begin(), std::move(entry));
    }
    return applyLimit(maximumEntryCount);
}

HistoryList::Removed HistoryList::replacePendingMeetingReview(HistoryEntry entry,
                                                              const std::optional<std::string>& expectedOriginalRawText,
                                                              std::optional<int> maximumEntryCount) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const HistoryEntry& e) { return e.id == entry.id; });
    // A refused replacement returns before the limit is applied, leaving the list untouched. Two
    // absent originalRawText values count as equal.
    if (found == entries.end() || !found->meetingQualityReport || !found->meetingQualityReport->isUnderWay() ||
        found->originalRawText != expectedOriginalRawText)
        return std::nullopt;
    *found = std::move(entry);
    return applyLimit(maximumEntryCount);
}

HistoryList::Removed HistoryList::trim(std::optional<int> maximumEntryCount) {
    std::vector<HistoryEntry> dropped = applyLimit(maximumEntryCount);
    if (dropped.empty()) return std::nullopt;
    return dropped;
}

HistoryList::Removed HistoryList::remove(base::UUID id) {
    std::vector<HistoryEntry> removed;
    for (const HistoryEntry& e : entries)
        if (e.id == id) removed.push_back(e);
    if (removed.empty()) return std::nullopt;
    // Erasing shifts later entries forward, which would change an id referenced inside the list
    // midway.
    std::erase_if(entries, [&](const HistoryEntry& e) { return e.id == id; });
    return removed;
}

HistoryList::Removed HistoryList::restore(const std::vector<HistoryEntry>& older,
                                          std::optional<int> maximumEntryCount) {
    bool added = false;
    for (const HistoryEntry& entry : older) {
        // Checks the growing list, so an id repeated in `older` is added once.
        if (std::any_of(entries.begin(), entries.end(), [&](const HistoryEntry& e) { return e.id == entry.id; }))
            continue;
        entries.push_back(entry);
        added = true;
    }
    std::vector<HistoryEntry> dropped = applyLimit(maximumEntryCount);
    // Entries added and dropped again at once still count as a change and are returned.
    if (!added && dropped.empty()) return std::nullopt;
    return dropped;
}

HistoryList::Removed HistoryList::removeAll() {
    if (entries.empty()) return std::nullopt;
    std::vector<HistoryEntry> removed = std::move(entries);
    entries.clear();
    return removed;
}

}  // namespace vantoril::app
