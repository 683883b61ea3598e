#pragma once
// The face of the history that the application reads and changes: the
// entries (newest inserted first), the selected entry, and the operations
// that keep the list, history.json and the recordings folder in agreement.
// Entries that leave the history take their recordings with them; recordings
// no entry refers to (an interrupted capture) are adopted as entries.
//
// Review checkpoints hold the user's words, so they leave with their entries
// too. Recordings are deleted only after the store saved the change, so a failed
// save never leaves entries pointing at deleted recordings, and a trimmed
// entry whose save failed keeps its recording (the store puts it back).
//
// Bound to one thread (the GUI thread); observers are called on it after
// the value changed, and only on a real change.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history_entry.h"
#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "core/second_opinion/meeting_quality_checkpoint.h"

namespace vantoril::app {

class HistoryModel {
public:
    // All outlive the model. Without a checkpoint store no review checkpoint
    // is discarded.
    HistoryModel(HistoryStore& store, HistoryRecordings& recordings,
                 const core::MeetingQualityCheckpointStore* checkpoints = nullptr)
        : store_(store), recordings_(recordings), checkpoints_(checkpoints) {}

    const std::vector<HistoryEntry>& entries() const noexcept { return entries_; }
    const std::optional<base::UUID>& selectedID() const noexcept { return selectedID_; }
    // Where a damaged history file was kept when the history was read.
    const std::optional<std::filesystem::path>& setAsideFile() const noexcept { return store_.setAsideFile(); }
    void setSelectedID(std::optional<base::UUID> id);

    void setEntriesObserver(std::function<void()> observer) { onEntries_ = std::move(observer); }
    void setSelectionObserver(std::function<void()> observer) { onSelection_ = std::move(observer); }

    void add(HistoryEntry entry, std::optional<int> maximumEntryCount);
    void remove(const base::UUID& id);
    void removeAll();
    // Returns how many entries the limit removed. Loads the file the first time.
    std::size_t setMaximumEntryCount(std::optional<int> maximumEntryCount);
    void replace(HistoryEntry entry, std::optional<int> maximumEntryCount);
    void replacePendingMeetingReview(HistoryEntry entry, const std::optional<std::string>& expectedOriginalRawText,
                                     std::optional<int> maximumEntryCount);

    // Adopts every recording no entry refers to, oldest first, and selects
    // the newest. `activeRecordingPath` is the file a capture is still
    // writing: it is never adopted. A recording adopted here is never deleted
    // by the trimming of this recovery (it stays on disk for a later one).
    // Returns how many adopted entries the history holds afterwards.
    std::size_t recoverUnreferencedRecordings(std::optional<int> maximumEntryCount,
                                              const std::optional<std::string>& activeRecordingPath = std::nullopt);

    static constexpr std::string_view kRecoveredModelID = "recovered.unknown";

private:
    void publish(std::vector<HistoryEntry> entries);
    // Deletes what entries that left the history leave behind: their review
    // checkpoints, and their recordings except those in `keep`.
    void discardRemoved(const std::vector<HistoryEntry>& entries, const std::set<std::string>& keep = {});
    bool contains(const base::UUID& id) const;
    void selectFirst();

    HistoryStore& store_;
    HistoryRecordings& recordings_;
    const core::MeetingQualityCheckpointStore* checkpoints_;
    std::vector<HistoryEntry> entries_;
    std::optional<base::UUID> selectedID_;
    std::function<void()> onEntries_;
    std::function<void()> onSelection_;
};

}  // namespace vantoril::app
