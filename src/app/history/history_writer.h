#pragma once
// Writes the history file on a thread of its own, so no caller waits for
// the disk. Writes run one at a time in the order they were asked for; a
// list handed over while another write runs replaces any list still
// waiting, so a burst of changes ends in one write of the latest list.
//
// Each list carries a generation (rising with every change of the history);
// after each write the writer keeps its result and calls `written` on its
// own thread, which only hands the news to the owner's thread; the owner
// collects the results there with takeResults().
//
// A list may come with the note of a cleared history (cleared_history_note.h).
// A note that names an entry the note on disk does not is written before the
// list, and when that fails the list is not written either, so no list
// without the cleared entries lands while their recordings are not noted. A
// note that only forgets entries (put back, or their files deleted) is
// written after the list, so the list that holds them again is on disk
// first, and also when that list could not be written, so no note on disk
// names entries the user put back; an empty note deletes the file. Such a
// later note that fails is logged and tried again with the next list.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/history/history_entry.h"
#include "app/history/history_store.h"

namespace vantoril::app {

class HistoryWriter {
public:
    struct Result {
        std::uint64_t generation = 0;
        std::exception_ptr error;  // null: written
        // Where the write kept what stood in the file's place.
        std::optional<std::filesystem::path> setAside;
    };

    // `written` must be short and must not throw.
    HistoryWriter(std::shared_ptr<HistoryStore> store, std::function<void()> written);
    // Finishes the write under way and the one waiting, then ends the thread.
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // The note, when given, is the whole note: a later one replaces it.
    void submit(std::uint64_t generation, std::shared_ptr<const std::vector<HistoryEntry>> entries,
                std::shared_ptr<const std::vector<ClearedHistoryEntry>> cleared = nullptr);
    // Blocks until every list handed over so far has been written or failed.
    void flush();
    std::vector<Result> takeResults();

private:
    struct Pending {
        std::uint64_t generation;
        std::shared_ptr<const std::vector<HistoryEntry>> entries;
        std::shared_ptr<const std::vector<ClearedHistoryEntry>> cleared;
    };

    void run();
    // Writes the note, or deletes it when it names nothing.
    void writeNote(const std::shared_ptr<const std::vector<ClearedHistoryEntry>>& note);

    std::shared_ptr<HistoryStore> store_;
    std::function<void()> written_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Pending> pending_;
    bool writing_ = false;
    bool stopping_ = false;
    std::vector<Result> results_;
    // Touched by the writing thread only.
    std::shared_ptr<const std::vector<ClearedHistoryEntry>> writtenNote_;
    std::thread thread_;
};

}  // namespace vantoril::app
