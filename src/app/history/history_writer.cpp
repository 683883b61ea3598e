#include "app/history/history_writer.h"

#include <utility>

namespace vantoril::app {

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
        try {
            if (job.cleared && job.cleared != writtenNote_) {
                store_->writeCleared(*job.cleared);
                writtenNote_ = job.cleared;
            }
            store_->write(*job.entries);
        } catch (...) {
            result.error = std::current_exception();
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

}  // namespace vantoril::app
