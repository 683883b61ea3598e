#include "app/history/history_model.h"

#include <algorithm>

#include "base/log/logger.h"
#include "app/models/application_identity.h"

namespace vantoril::app {
namespace {

const base::Logger& logger() {
    static const base::Logger log(std::string(kApplicationID), "History");
    return log;
}

HistoryEntry recoveredEntry(const capture::ManagedRecordingFile& file) {
    HistoryEntry entry;
    entry.id = file.id.value_or(base::UUID::random());
    entry.createdAt = file.modifiedAt;
    entry.modelID = core::SpeechModelID(std::string(HistoryModel::kRecoveredModelID));
    entry.mode = core::TranscriptionMode::meeting;
    entry.languages = {core::SpeechLanguage::automatic};
    entry.recordingPath = file.url.string();
    return entry;
}

}  // namespace

void HistoryModel::setSelectedID(std::optional<base::UUID> id) {
    if (id == selectedID_) return;
    selectedID_ = std::move(id);
    if (onSelection_) onSelection_();
}

void HistoryModel::publish(std::vector<HistoryEntry> entries) {
    if (entries == entries_) return;
    entries_ = std::move(entries);
    if (onEntries_) onEntries_();
}

bool HistoryModel::contains(const base::UUID& id) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == id; });
}

void HistoryModel::selectFirst() {
    setSelectedID(entries_.empty() ? std::nullopt : std::optional<base::UUID>(entries_.front().id));
}

void HistoryModel::discardRemoved(const std::vector<HistoryEntry>& entries, const std::set<std::string>& keep) {
    for (const HistoryEntry& entry : entries) {
        if (checkpoints_) checkpoints_->remove(entry.id);
        if (!entry.recordingPath || keep.count(*entry.recordingPath)) continue;
        try {
            recordings_.removeRecording(*entry.recordingPath);
        } catch (const std::exception& error) {
            logger().warning("Could not delete a recording of the history: {}", error.what());
        }
    }
}

void HistoryModel::add(HistoryEntry entry, std::optional<int> maximumEntryCount) {
    HistoryStoreUpdate update = store_.add(std::move(entry), maximumEntryCount);
    discardRemoved(update.trimmedEntries);
    publish(std::move(update.entries));
    if (selectedID_ && !contains(*selectedID_)) selectFirst();
}

void HistoryModel::remove(const base::UUID& idToRemove) {
    // Callers pass the id of an entry of this list, which publish() replaces:
    // the copy outlives it.
    const base::UUID id = idToRemove;
    std::vector<HistoryEntry> removed;
    for (const HistoryEntry& entry : entries_)
        if (entry.id == id) removed.push_back(entry);
    std::vector<HistoryEntry> remaining = store_.remove(id);
    discardRemoved(removed);
    publish(std::move(remaining));
    if (selectedID_ == id) selectFirst();
}

void HistoryModel::removeAll() {
    store_.removeAll();
    discardRemoved(entries_);
    publish({});
    setSelectedID(std::nullopt);
}

std::size_t HistoryModel::setMaximumEntryCount(std::optional<int> maximumEntryCount) {
    HistoryStoreUpdate update = store_.setMaximumEntryCount(maximumEntryCount);
    discardRemoved(update.trimmedEntries);
    publish(std::move(update.entries));
    if (selectedID_ && !contains(*selectedID_)) selectFirst();
    return update.trimmedEntries.size();
}

void HistoryModel::replace(HistoryEntry entry, std::optional<int> maximumEntryCount) {
    HistoryStoreUpdate update = store_.replace(std::move(entry), maximumEntryCount);
    discardRemoved(update.trimmedEntries);
    publish(std::move(update.entries));
}

void HistoryModel::replacePendingMeetingReview(HistoryEntry entry,
                                               const std::optional<std::string>& expectedOriginalRawText,
                                               std::optional<int> maximumEntryCount) {
    std::optional<HistoryStoreUpdate> update =
        store_.replacePendingMeetingReview(std::move(entry), expectedOriginalRawText, maximumEntryCount);
    if (!update) return;
    discardRemoved(update->trimmedEntries);
    publish(std::move(update->entries));
}

std::size_t HistoryModel::recoverUnreferencedRecordings(std::optional<int> maximumEntryCount,
                                                        const std::optional<std::string>& activeRecordingPath) {
    std::set<std::string> referenced;
    for (const HistoryEntry& entry : entries_)
        if (entry.recordingPath) referenced.insert(*entry.recordingPath);
    if (activeRecordingPath) referenced.insert(*activeRecordingPath);
    std::vector<capture::ManagedRecordingFile> found = recordings_.unreferencedRecordings(referenced);
    // A recording named after an entry that does not refer to it was to be
    // deleted when that entry was saved (recordings not kept): a leftover
    // of a process that ended in between, swept rather than adopted.
    std::erase_if(found, [&](const capture::ManagedRecordingFile& file) {
        if (!file.id || !contains(*file.id)) return false;
        try {
            recordings_.removeRecording(file.url.string());
        } catch (const std::exception& error) {
            logger().warning("Could not delete a recording left by a saved dictation: {}", error.what());
        }
        return true;
    });
    if (found.empty()) return 0;
    std::set<std::string> adopted;
    for (const capture::ManagedRecordingFile& file : found) {
        HistoryStoreUpdate update = store_.add(recoveredEntry(file), maximumEntryCount);
        adopted.insert(file.url.string());
        discardRemoved(update.trimmedEntries, adopted);
        publish(std::move(update.entries));
    }
    selectFirst();
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) {
        return e.recordingPath && adopted.count(*e.recordingPath);
    }));
}

}  // namespace vantoril::app
