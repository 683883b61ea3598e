#include "app/history/history_model.h"

#include <algorithm>
#include <iterator>

#include "app/models/application_identity.h"
#include "base/concurrency/task.h"
#include "base/error/error.h"
#include "base/fs/data_file.h"
#include "base/log/logger.h"

namespace vantoril::app {
namespace {

const base::Logger& logger() {
    static const base::Logger log(std::string(kApplicationID), "History");
    return log;
}

HistoryEntry recoveredEntry(const UnreferencedRecording& recording) {
    const capture::ManagedRecordingFile& file = recording.file;
    HistoryEntry entry;
    entry.id = file.id.value_or(base::UUID::random());
    entry.createdAt = file.modifiedAt;
    entry.modelID = core::SpeechModelID(std::string(HistoryModel::kRecoveredModelID));
    entry.mode = core::TranscriptionMode::meeting;
    entry.languages = {core::SpeechLanguage::automatic};
    entry.recordingPath = file.url.string();
    entry.audioDuration = recording.duration;
    return entry;
}

}  // namespace

HistoryModel::HistoryModel(std::shared_ptr<HistoryStore> store, HistoryRecordings& recordings, base::Executor& executor,
                           const core::MeetingQualityCheckpointStore* checkpoints)
    : store_(std::move(store)),
      recordings_(recordings),
      executor_(executor),
      checkpoints_(checkpoints),
      life_(std::make_shared<Life>(Life{this})) {
    // The writer's thread only hands the news over; the results are taken
    // on ours.
    writer_ = std::make_unique<HistoryWriter>(store_, [life = std::weak_ptr<Life>(life_), &executor] {
        executor.post([life] {
            if (std::shared_ptr<Life> alive = life.lock()) alive->model->collectWrites();
        });
    });
}

HistoryModel::~HistoryModel() {
    // The offer of a cleared history ends with the model.
    discardCleared();
    try {
        flush();
    } catch (const std::exception& error) {
        logger().error("The history could not be saved before closing: {}", error.what());
    }
    life_.reset();
    writer_.reset();
}

void HistoryModel::setSelectedID(std::optional<base::UUID> id) {
    if (id == selectedID_) return;
    selectedID_ = std::move(id);
    if (onSelection_) onSelection_();
}

// MARK: - Reading

base::Async<void> HistoryModel::load() {
    if (state_ == State::unloaded || state_ == State::unreadable) startLoad();
    return awaitLoad(loadTask_);
}

void HistoryModel::startLoad() {
    state_ = State::loading;
    readError_ = nullptr;
    // The model owns the reading thread, so it never outlives the model
    // (and the executor it reports to).
    reading_ = base::Task<std::shared_ptr<HistoryFileContents>>::detached(
        [store = store_] { return std::make_shared<HistoryFileContents>(store->read()); });
    loadTask_ = std::make_shared<base::Async<void>>(runLoad(life_));
    loadTask_->start(executor_);
}

base::Async<void> HistoryModel::awaitLoad(std::shared_ptr<base::Async<void>> loading) { co_await *loading; }

base::Async<void> HistoryModel::runLoad(std::weak_ptr<Life> life) {
    std::shared_ptr<HistoryFileContents> contents;
    std::exception_ptr failure;
    try {
        // The wait holds the task's result, not the model.
        const base::Task<std::shared_ptr<HistoryFileContents>>* reading = nullptr;
        if (std::shared_ptr<Life> alive = life.lock()) reading = &alive->model->reading_;
        if (!reading) co_return;
        contents = co_await *reading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (std::shared_ptr<Life> alive = life.lock()) alive->model->finishLoad(std::move(contents), failure);
    if (failure) std::rethrow_exception(failure);
}

void HistoryModel::finishLoad(std::shared_ptr<HistoryFileContents> contents, std::exception_ptr failure) {
    // flush() may have read the file itself already.
    if (state_ != State::loading) return;
    std::vector<JournalEntry> journal = std::exchange(journal_, {});
    if (failure) {
        // Nothing may be written over a file that could not be read: the
        // changes made meanwhile stay in memory only.
        state_ = State::unreadable;
        readError_ = failure;
        logger().error("The history could not be read: {}", base::describe(failure));
        if (!journal.empty() && onSaveFailure) onSaveFailure(refusal());
        notifyEntries();
        return;
    }
    state_ = State::loaded;
    setAside_ = std::move(contents->setAsideFile);
    HistoryList loaded{std::move(contents->entries)};
    if (!setAside_) {
        finishNotedClear(contents->cleared, loaded);
    } else if (!contents->cleared.empty()) {
        // Whatever the damaged file still held is unknown: the noted
        // recordings are recovered rather than deleted.
        logger().warning("Left a clear of the history unfinished: the history file was damaged");
        try {
            store_->removeCleared();
        } catch (const std::exception& error) {
            logger().warning("Could not delete the note of a cleared history: {}", error.what());
        }
    }
    // Without changes made meanwhile the file holds the list already.
    if (journal.empty())
        written_ = generation_;
    else
        ++generation_;
    for (const JournalEntry& change : journal)
        if (HistoryList::Removed removed = change.change(loaded))
            queueDiscards(std::move(*removed), change.keep, change.hold);
    list_ = std::make_shared<HistoryList>(std::move(loaded));
    writerHolds_ = false;
    notifyEntries();
    keepSelectionValid();
    if (!journal.empty()) scheduleWrite();
}

// The last run ended while a clear could still be taken back. An entry the
// stored list still holds was put back, or its clear never reached the
// file: it stays whole. The others go as their clear would have taken them.
void HistoryModel::finishNotedClear(const std::vector<ClearedHistoryEntry>& noted, const HistoryList& stored) {
    std::set<std::string> referenced;
    std::set<base::UUID> kept;
    for (const HistoryEntry& entry : stored.entries) {
        kept.insert(entry.id);
        if (entry.recordingPath) referenced.insert(*entry.recordingPath);
    }
    std::vector<ClearedHistoryEntry> left;
    for (const ClearedHistoryEntry& entry : noted) {
        if (kept.count(entry.id)) continue;
        if (checkpoints_) checkpoints_->remove(entry.id);
        if (!entry.recordingPath || referenced.count(*entry.recordingPath)) continue;
        try {
            recordings_.removeRecording(*entry.recordingPath);
        } catch (const std::exception& error) {
            logger().warning("Could not delete a recording of a cleared history: {}", error.what());
            left.push_back(entry);
        }
    }
    if (!left.empty()) {
        // Noted again with this run's writes, and tried again next start.
        clearedNote_ = std::make_shared<const std::vector<ClearedHistoryEntry>>(std::move(left));
        return;
    }
    try {
        store_->removeCleared();
    } catch (const std::exception& error) {
        logger().warning("Could not delete the note of a cleared history: {}", error.what());
    }
}

// MARK: - Changes

std::exception_ptr HistoryModel::refusal() const {
    try {
        std::rethrow_exception(readError_);
    } catch (const base::fs::DataFileLinkError&) {
        // Told as the link stands now: the user may have mended it since.
        return std::make_exception_ptr(base::fs::DataFileNotReadError(fileURL()));
    } catch (...) {
        return readError_;
    }
}

bool HistoryModel::apply(const Change& change, const std::set<std::string>& keep, bool hold) {
    if (state_ == State::unreadable) std::rethrow_exception(refusal());
    if (state_ == State::unloaded) startLoad();
    ownList();
    HistoryList::Removed removed = change(*list_);
    // While the file is read, what a change does to the stored entries is
    // only known when it is replayed over them, so every change is kept.
    if (state_ == State::loading) journal_.push_back({change, keep, hold});
    if (!removed) return false;
    ++generation_;
    if (state_ != State::loading) queueDiscards(std::move(*removed), keep, hold);
    notifyEntries();
    scheduleWrite();
    return true;
}

void HistoryModel::add(HistoryEntry entry, std::optional<int> maximumEntryCount) {
    apply([entry = std::move(entry), maximumEntryCount](HistoryList& list) {
        return list.add(entry, maximumEntryCount);
    });
    keepSelectionValid();
}

void HistoryModel::remove(const base::UUID& idToRemove) {
    // Callers pass the id of an entry of this list, which the change
    // rewrites: the copy outlives it.
    const base::UUID id = idToRemove;
    apply([id](HistoryList& list) { return list.remove(id); });
    if (selectedID_ == id) selectFirst();
}

void HistoryModel::clearAll() {
    discardCleared();
    apply([](HistoryList& list) { return list.removeAll(); }, {}, true);
    setSelectedID(std::nullopt);
}

void HistoryModel::restoreCleared(std::optional<int> maximumEntryCount) {
    std::vector<HistoryEntry> entries;
    for (Discard& held : cleared_) entries.push_back(std::move(held.entry));
    cleared_.clear();
    if (entries.empty()) return;
    apply([entries = std::move(entries), maximumEntryCount](HistoryList& list) {
        return list.restore(entries, maximumEntryCount);
    });
    // What the limit left out goes as any trimmed entry, and stays noted
    // until its files are gone.
    forgetNoted([this](const ClearedHistoryEntry& noted) { return contains(noted.id); });
    keepSelectionValid();
    if (!selectedID_) selectFirst();
}

void HistoryModel::discardCleared() {
    if (cleared_.empty()) return;
    std::move(cleared_.begin(), cleared_.end(), std::back_inserter(discards_));
    cleared_.clear();
    if (state_ == State::loaded) discardWritten(written_);
}

std::size_t HistoryModel::setMaximumEntryCount(std::optional<int> maximumEntryCount) {
    const std::size_t before = list_->entries.size();
    apply([maximumEntryCount](HistoryList& list) { return list.trim(maximumEntryCount); });
    keepSelectionValid();
    return before - list_->entries.size();
}

void HistoryModel::replace(HistoryEntry entry, std::optional<int> maximumEntryCount) {
    apply([entry = std::move(entry), maximumEntryCount](HistoryList& list) {
        return list.replace(entry, maximumEntryCount);
    });
}

void HistoryModel::replacePendingMeetingReview(HistoryEntry entry,
                                               const std::optional<std::string>& expectedOriginalRawText,
                                               std::optional<int> maximumEntryCount) {
    apply([entry = std::move(entry), expectedOriginalRawText, maximumEntryCount](HistoryList& list) {
        return list.replacePendingMeetingReview(entry, expectedOriginalRawText, maximumEntryCount);
    });
}

std::size_t HistoryModel::recoverUnreferencedRecordings(std::optional<int> maximumEntryCount,
                                                        const std::optional<std::string>& activeRecordingPath) {
    // Before the stored list is known every recording would look unreferenced.
    if (!isLoaded()) return 0;
    std::set<std::string> referenced;
    for (const HistoryEntry& entry : list_->entries)
        if (entry.recordingPath) referenced.insert(*entry.recordingPath);
    if (activeRecordingPath) referenced.insert(*activeRecordingPath);
    // A cleared entry's recording waits for its offer to end, or for a
    // deletion to be tried again: it was never interrupted.
    if (clearedNote_)
        for (const ClearedHistoryEntry& entry : *clearedNote_)
            if (entry.recordingPath) referenced.insert(*entry.recordingPath);
    std::vector<UnreferencedRecording> found = recordings_.unreferencedRecordings(referenced);
    // A recording named after an entry that does not refer to it was to be
    // deleted when that entry was saved (recordings not kept): a leftover
    // of a process that ended in between, swept rather than adopted.
    std::erase_if(found, [&](const UnreferencedRecording& recording) {
        const capture::ManagedRecordingFile& file = recording.file;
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
    for (const UnreferencedRecording& recording : found) {
        adopted.insert(recording.file.url.string());
        apply([entry = recoveredEntry(recording),
               maximumEntryCount](HistoryList& list) { return list.add(entry, maximumEntryCount); },
              adopted);
    }
    selectFirst();
    return static_cast<std::size_t>(
        std::count_if(list_->entries.begin(), list_->entries.end(),
                      [&](const HistoryEntry& e) { return e.recordingPath && adopted.count(*e.recordingPath); }));
}

// MARK: - Writing

void HistoryModel::scheduleWrite() {
    if (state_ != State::loaded || writeScheduled_) return;
    // One copy of the list for every change made before the job runs.
    writeScheduled_ = true;
    executor_.post([life = std::weak_ptr<Life>(life_)] {
        std::shared_ptr<Life> alive = life.lock();
        if (alive && alive->model->writeScheduled_) alive->model->submitWrite();
    });
}

void HistoryModel::submitWrite() {
    writeScheduled_ = false;
    // The writer shares the list; the next change copies it while the
    // writer may still read it (ownList).
    writer_->submit(generation_, std::shared_ptr<const std::vector<HistoryEntry>>(list_, &list_->entries),
                    clearedNote_);
    writerHolds_ = true;
    heldGeneration_ = generation_;
}

void HistoryModel::ownList() {
    if (!writerHolds_) return;
    list_ = std::make_shared<HistoryList>(*list_);
    writerHolds_ = false;
}

void HistoryModel::flush() {
    if (state_ == State::loading) {
        // Leaving before the read finished: read here, so the changes made
        // meanwhile are merged and written rather than lost.
        std::shared_ptr<HistoryFileContents> contents;
        std::exception_ptr failure;
        try {
            contents = std::make_shared<HistoryFileContents>(store_->read());
        } catch (...) {
            failure = std::current_exception();
        }
        finishLoad(std::move(contents), failure);
    }
    if (state_ != State::loaded) return;
    if (writeScheduled_) submitWrite();
    writer_->flush();
    collectWrites();
    // A written list may let the note of a cleared history shrink, which
    // is one more write; a failed write gets one more try before leaving.
    bool retried = false;
    while (writeScheduled_ || (written_ < generation_ && !retried)) {
        if (!writeScheduled_) retried = true;
        submitWrite();
        writer_->flush();
        collectWrites();
    }
}

void HistoryModel::collectWrites() {
    std::vector<HistoryWriter::Result> results = writer_->takeResults();
    std::uint64_t newest = written_;
    for (const HistoryWriter::Result& result : results) {
        if (result.setAside && onSetAside) onSetAside(*result.setAside);
        if (!result.error) newest = std::max(newest, result.generation);
        // Only a change copies the list after it was handed over, so a result
        // of the generation handed over last was of this very list, and the
        // writer let go of it before reporting.
        if (result.generation == heldGeneration_) writerHolds_ = false;
    }
    for (const HistoryWriter::Result& result : results) {
        // A later list that was written makes an earlier failure moot, and
        // a list tried again is reported once.
        if (!result.error || result.generation <= newest || result.generation <= reportedFailure_) continue;
        reportedFailure_ = result.generation;
        logger().error("The history could not be saved: {}", base::describe(result.error));
        if (onSaveFailure) onSaveFailure(result.error);
    }
    const bool saved = newest > written_;
    written_ = newest;
    discardWritten(written_);
    if (saved && written_ == generation_ && onSaved) onSaved();
}

void HistoryModel::queueDiscards(std::vector<HistoryEntry> removed, const std::set<std::string>& keep, bool hold) {
    if (hold && !removed.empty()) {
        auto note = clearedNote_ ? std::make_shared<std::vector<ClearedHistoryEntry>>(*clearedNote_)
                                 : std::make_shared<std::vector<ClearedHistoryEntry>>();
        for (const HistoryEntry& entry : removed) note->push_back({entry.id, entry.recordingPath});
        clearedNote_ = std::move(note);
    }
    for (HistoryEntry& entry : removed) {
        const bool keepRecording = entry.recordingPath && keep.count(*entry.recordingPath) > 0;
        (hold ? cleared_ : discards_).push_back({generation_, std::move(entry), keepRecording});
    }
}

void HistoryModel::discardWritten(std::uint64_t generation) {
    auto due = std::stable_partition(discards_.begin(), discards_.end(),
                                     [&](const Discard& discard) { return discard.generation > generation; });
    if (due == discards_.end()) return;
    // What an entry still in the list refers to stays.
    std::set<std::string> referenced;
    for (const HistoryEntry& entry : list_->entries)
        if (entry.recordingPath) referenced.insert(*entry.recordingPath);
    std::set<base::UUID> done;
    for (auto it = due; it != discards_.end(); ++it) {
        const HistoryEntry& entry = it->entry;
        if (checkpoints_ && !contains(entry.id)) checkpoints_->remove(entry.id);
        done.insert(entry.id);
        if (!entry.recordingPath || it->keepRecording || referenced.count(*entry.recordingPath)) continue;
        try {
            recordings_.removeRecording(*entry.recordingPath);
        } catch (const std::exception& error) {
            logger().warning("Could not delete a recording of the history: {}", error.what());
            done.erase(entry.id);  // stays noted, for the next start to try again
        }
    }
    discards_.erase(due, discards_.end());
    // The note shrinks with a write of its own, after the list.
    if (forgetNoted([&](const ClearedHistoryEntry& noted) { return done.count(noted.id) > 0; })) scheduleWrite();
}

bool HistoryModel::forgetNoted(const std::function<bool(const ClearedHistoryEntry&)>& forget) {
    if (!clearedNote_ || std::none_of(clearedNote_->begin(), clearedNote_->end(), forget)) return false;
    auto kept = std::make_shared<std::vector<ClearedHistoryEntry>>();
    std::copy_if(clearedNote_->begin(), clearedNote_->end(), std::back_inserter(*kept),
                 [&](const ClearedHistoryEntry& noted) { return !forget(noted); });
    clearedNote_ = std::move(kept);
    return true;
}

// MARK: - Observers and selection

void HistoryModel::notifyEntries() {
    if (onEntries_) onEntries_();
}

bool HistoryModel::contains(const base::UUID& id) const {
    return std::any_of(list_->entries.begin(), list_->entries.end(), [&](const HistoryEntry& e) { return e.id == id; });
}

void HistoryModel::selectFirst() {
    setSelectedID(list_->entries.empty() ? std::nullopt : std::optional<base::UUID>(list_->entries.front().id));
}

void HistoryModel::keepSelectionValid() {
    if (selectedID_ && !contains(*selectedID_)) selectFirst();
}

}  // namespace vantoril::app
