#include "app/history/history_writer.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/log/logger.h"

namespace vantoril::app {
namespace {

const base::Logger& writerLogger() {
    static const base::Logger log("org.vantoril", "History");
    return log;
}

// Whether `note` names an entry `written` does not.
bool namesMore(const std::vector<ClearedHistoryEntry>& note, const std::vector<ClearedHistoryEntry>* written) {
    std::set<base::UUID> known;
    if (written)
        for (const ClearedHistoryEntry& entry : *written) known.insert(entry.id);
    return std::any_of(note.begin(), note.end(), [&](const ClearedHistoryEntry& e) { return !known.count(e.id); });
}

}  // namespace

HistoryWriter::HistoryWriter(std::shared_ptr<HistoryStore> store, std::function<void()> written)
    : store_(std::move(store)), written_(std::move(written)), thread_([this] { run(); }) {}

HistoryWriter::~HistoryWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void HistoryWriter::submit(std::uint64_t generation, std::shared_ptr<const std::vector<HistoryEntry>> entries,
                           std::shared_ptr<const std::vector<ClearedHistoryEntry>> cleared) {
    {
        std::lock_guard lock(mutex_);
        // The latest list wins: a waiting older one is never written.
        pending_ = Pending{generation, std::move(entries), std::move(cleared)};
    }
    changed_.notify_all();
}

void HistoryWriter::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_ && !writing_; });
}

std::vector<HistoryWriter::Result> HistoryWriter::takeResults() {
    std::lock_guard lock(mutex_);
    return std::exchange(results_, {});
}

void HistoryWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return pending_ || stopping_; });
        // A list still waiting is written before the thread ends.
        if (!pending_) return;
        Pending job = std::move(*pending_);
        pending_.reset();
        writing_ = true;
        lock.unlock();
        Result result{job.generation, nullptr};
        const bool newNote = job.cleared && job.cleared != writtenNote_;
        const bool noteFirst = newNote && namesMore(*job.cleared, writtenNote_.get());
        try {
            if (noteFirst) writeNote(job.cleared);
            store_->write(*job.entries);
        } catch (...) {
            result.error = std::current_exception();
        }
        result.setAside = store_->takeSetAside();
        // A note that only forgets entries goes after the list, so the
        // list that holds them again is on disk first. When that list could
        // not be written it goes all the same: the list on disk lacks the
        // entries put back, and a note still naming them would have the
        // next start delete their recordings; unnamed, they are recovered.
        if (newNote && !noteFirst) {
            try {
                writeNote(job.cleared);
            } catch (const std::exception& error) {
                writerLogger().warning("Could not update the note of a cleared history: {}", error.what());
            }
        }
        job.entries.reset();
        lock.lock();
        writing_ = false;
        results_.push_back(std::move(result));
        lock.unlock();
        changed_.notify_all();
        written_();
        lock.lock();
    }
}

void HistoryWriter::writeNote(const std::shared_ptr<const std::vector<ClearedHistoryEntry>>& note) {
    if (note->empty())
        store_->removeCleared();
    else
        store_->writeCleared(*note);
    writtenNote_ = note;
}

}  // namespace vantoril::app
