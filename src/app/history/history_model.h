#pragma once
// The face of the history that the application reads and changes: the
// entries (newest inserted first), the selected entry, and the operations
// that keep the list, history.json and the recordings folder in agreement.
// Entries that leave the history take their recordings with them; recordings
// no entry refers to (an interrupted capture) are adopted as entries.
//
// The list changes at once, on the model's thread; the file is read and
// written on threads of their own. load() reads history.json while the
// window paints; until the read list is published, isLoaded() is false and
// changes apply to what is in memory and are replayed over the read list
// when it arrives (a dictation saved meanwhile is kept, on top of the
// stored ones). Every change then hands the list to the one writer
// (history_writer.h): writes keep their order, a burst of changes is
// written once, and the latest list wins. flush() (and the destructor)
// waits until the latest list is on disk.
//
// Clearing the whole history can be taken back: the cleared entries' recordings
// and checkpoints stay on disk until the offer ends (discardCleared(), a
// later clear, or the model's end), and restoreCleared() puts the entries
// back. The cleared entries are noted on disk before any list without them
// (cleared_history_note.h), so when the process ends in that time the next
// load finishes the clear: what the stored list no longer holds loses its
// recording and checkpoint, and what it still holds stays whole. A noted
// recording is never adopted as an interrupted one. The note forgets an
// entry once the entry is back in a written list or its files are gone, so
// it is deleted when the offer ends (put back, dismissed, or the model's
// end). A history file that was set aside says nothing of what a noted
// clear left in it: the note is then dropped, unfinished, and its
// recordings come back as interrupted ones.
//
// A write that fails keeps the change in memory, tells onSaveFailure and is
// retried with the next change (and at flush()). A folder that takes the
// file's place while the model runs is kept aside by the next write, which
// then lands; onSetAside tells where it went. Review checkpoints hold the
// user's words, so they leave with their entries too. Recordings and
// checkpoints are deleted only after a list without their entries was
// written, so a failed save never leaves the file pointing at deleted
// recordings.
//
// A history file that cannot be read at all (a link, over the limits) is
// never written over: load() throws its error, and every change is refused
// with that error until a later load() reads the file; a link that led to no
// file is told as it stands at the change (base::fs::DataFileNotReadError).
//
// Bound to one thread (the executor's: the GUI thread); observers and
// onSaveFailure are called on it, observers after the value changed and only
// on a real change (and once when the read list is published).
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/history/history_entry.h"
#include "app/history/history_list.h"
#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "app/history/history_writer.h"
#include "base/concurrency/coroutine.h"
#include "base/concurrency/executor.h"
#include "base/concurrency/task.h"
#include "core/second_opinion/meeting_quality_checkpoint.h"

namespace vantoril::app {

class HistoryModel {
public:
    // The store is shared with the reading and writing threads. Recordings,
    // the executor and the checkpoint store outlive the model. Without a
    // checkpoint store no review checkpoint is discarded.
    HistoryModel(std::shared_ptr<HistoryStore> store, HistoryRecordings& recordings, base::Executor& executor,
                 const core::MeetingQualityCheckpointStore* checkpoints = nullptr);
    // Writes what was not written yet, and waits for it.
    ~HistoryModel();
    HistoryModel(const HistoryModel&) = delete;
    HistoryModel& operator=(const HistoryModel&) = delete;

    const std::vector<HistoryEntry>& entries() const noexcept { return list_->entries; }
    const std::optional<base::UUID>& selectedID() const noexcept { return selectedID_; }
    // Whether the stored list has been read and published.
    bool isLoaded() const noexcept { return state_ == State::loaded; }
    // Whether the last read of the file failed (changes stay in memory).
    bool isUnreadable() const noexcept { return state_ == State::unreadable; }
    // Where a damaged history file was kept when the history was read.
    const std::optional<std::filesystem::path>& setAsideFile() const noexcept { return setAside_; }
    void setSelectedID(std::optional<base::UUID> id);

    void setEntriesObserver(std::function<void()> observer) { onEntries_ = std::move(observer); }
    void setSelectionObserver(std::function<void()> observer) { onSelection_ = std::move(observer); }
    // Told the error of a write that failed.
    std::function<void(std::exception_ptr)> onSaveFailure;
    // Told after a write that put the latest list on disk.
    std::function<void()> onSaved;
    // Told where a write kept what took the file's place while the
    // application ran (a folder), before that write's failure or success.
    std::function<void(const std::filesystem::path&)> onSetAside;
    const std::filesystem::path& fileURL() const noexcept { return store_->fileURL(); }

    // Starts reading the file (unless a read is under way or done) and
    // finishes when the read list is published; throws the read error. A
    // change made before load() starts the read itself.
    base::Async<void> load();
    // Hands the latest list to the writer and waits until it is written (or
    // failed), then deletes what the written list left behind. Blocks.
    void flush();

    void add(HistoryEntry entry, std::optional<int> maximumEntryCount);
    void remove(const base::UUID& id);
    // Removes every entry and keeps them for restoreCleared(); a clear
    // offered before ends first (its recordings go).
    void clearAll();
    // How many cleared entries can still be put back.
    std::size_t clearedCount() const noexcept { return cleared_.size(); }
    // Puts the cleared entries back below the current ones and ends the offer.
    void restoreCleared(std::optional<int> maximumEntryCount);
    // Ends the offer: the cleared entries' recordings and checkpoints go
    // once a list without them is on disk.
    void discardCleared();
    // Returns how many entries the limit removed.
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
    enum class State { unloaded, loading, loaded, unreadable };
    // One change of the list; applied at once and, while the file is being
    // read, again over the read list.
    using Change = std::function<HistoryList::Removed(HistoryList&)>;
    struct JournalEntry {
        Change change;
        std::set<std::string> keep;
        bool hold = false;
    };
    // Entries out of the list whose leftovers wait for a written list.
    struct Discard {
        std::uint64_t generation;
        HistoryEntry entry;
        bool keepRecording;
    };
    struct Life {
        HistoryModel* model;
    };

    static base::Async<void> runLoad(std::weak_ptr<Life> life);
    static base::Async<void> awaitLoad(std::shared_ptr<base::Async<void>> loading);
    void startLoad();
    // The error a change is refused with while the file is unread.
    std::exception_ptr refusal() const;
    void finishLoad(std::shared_ptr<HistoryFileContents> contents, std::exception_ptr failure);
    void finishNotedClear(const std::vector<ClearedHistoryEntry>& noted, const HistoryList& stored);
    // Drops the noted entries `forget` picks; true when it dropped any.
    bool forgetNoted(const std::function<bool(const ClearedHistoryEntry&)>& forget);

    // Applies a change; false when it changed nothing. `keep`: recordings
    // the change's removals leave on disk. `hold`: the removals wait in
    // cleared_ instead of being discarded.
    bool apply(const Change& change, const std::set<std::string>& keep = {}, bool hold = false);
    void queueDiscards(std::vector<HistoryEntry> removed, const std::set<std::string>& keep, bool hold = false);
    void scheduleWrite();
    void submitWrite();
    void ownList();
    void collectWrites();
    void discardWritten(std::uint64_t generation);
    void notifyEntries();
    bool contains(const base::UUID& id) const;
    void selectFirst();
    void keepSelectionValid();

    std::shared_ptr<HistoryStore> store_;
    HistoryRecordings& recordings_;
    base::Executor& executor_;
    const core::MeetingQualityCheckpointStore* checkpoints_;
    // Shared with the writer from a hand-over until its result is taken;
    // a change in that time works on a copy.
    std::shared_ptr<HistoryList> list_ = std::make_shared<HistoryList>();
    bool writerHolds_ = false;
    std::uint64_t heldGeneration_ = 0;
    std::optional<base::UUID> selectedID_;
    std::optional<std::filesystem::path> setAside_;
    std::function<void()> onEntries_;
    std::function<void()> onSelection_;

    State state_ = State::unloaded;
    std::exception_ptr readError_;
    base::Task<std::shared_ptr<HistoryFileContents>> reading_;
    std::shared_ptr<base::Async<void>> loadTask_;
    std::vector<JournalEntry> journal_;
    std::uint64_t generation_ = 0;  // rises with every change
    std::uint64_t written_ = 0;     // the latest generation on disk
    std::uint64_t reportedFailure_ = 0;
    bool writeScheduled_ = false;
    std::vector<Discard> discards_;
    std::vector<Discard> cleared_;  // held for restoreCleared()
    // The entries cleared by this model whose files may still be on disk
    // (and what a noted clear of the last run could not delete); handed to
    // the writer with each list. Empty once every offer has ended.
    std::shared_ptr<const std::vector<ClearedHistoryEntry>> clearedNote_;
    std::shared_ptr<Life> life_;
    std::unique_ptr<HistoryWriter> writer_;
};

}  // namespace vantoril::app
