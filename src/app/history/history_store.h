#pragma once
// "history.json": every history entry, newest inserted first, never sorted,
// and beside it the note of a cleared history (cleared_history_note.h).
// The store only reads and writes the files; the list and its changes live
// in the history model (history_list.h).
//
// The file is one of the user's data files (base/fs/data_file.h): a link at
// its name that leads to a regular file is read and written through, the
// link staying.
//
// A file that does not decode, or a folder in the file's place, is moved
// aside whole as "history.unreadable-<UTC time>.json" and reads as an empty
// history; the result says where it went so the user can be told. A file
// that cannot be read at all (a link that leads to no regular file, over the
// limits, refused by the system) makes read() throw, and the caller must not
// write over it. A folder (or anything else that is neither a file nor a
// link) that takes the file's place while the application runs would fail
// every save: write() keeps it aside the same way before it writes, and
// takeSetAside() says where it went.
//
// The folder is created 0700 and the file written 0600, atomically (a
// temporary file beside the file, renamed over it); the file is read only
// when it is a regular file within the limits below.
//
// read() keeps no state but whether it kept the file aside, and may run on
// any thread. write() keeps the stored
// text of the entries it wrote, so it is called by one thread at a time (the
// history model's writer).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/history/cleared_history_note.h"
#include "app/history/history_entry.h"
#include "base/error/error.h"
#include "base/fs/environment.h"

namespace vantoril::app {

// What read() found.
struct HistoryFileContents {
    std::vector<HistoryEntry> entries;
    // Where a damaged file was kept.
    std::optional<std::filesystem::path> setAsideFile;
    // The note of a clear the last run did not see to its end; none when the
    // note is missing or cannot be read.
    std::vector<ClearedHistoryEntry> cleared;
};

// A history file beyond the reader's limits.
class HistoryFileLimitError : public base::Error {
public:
    explicit HistoryFileLimitError(const std::string& message);
};

class HistoryStore {
public:
    // Largest history file read, and most entries in it.
    static constexpr std::uintmax_t maxFileBytes = 1024u * 1024u * 1024u;
    static constexpr std::size_t maxEntries = 1'000'000;

    // root absent: $XDG_DATA_HOME/Vantoril/history.json; else
    // <root>/history.json. Reads nothing.
    explicit HistoryStore(std::optional<std::filesystem::path> root,
                          const base::fs::Environment& environment = base::fs::Environment::process());

    virtual ~HistoryStore() = default;
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::filesystem::path& fileURL() const noexcept { return file_; }

    // The stored entries; none when there is no file.
    HistoryFileContents read() const;
    // Replaces the file with `entries`. Throws the platform's error; the
    // file is then as it was, or kept aside when it was not a file.
    virtual void write(const std::vector<HistoryEntry>& entries);
    // Where the last write() kept what stood in the file's place, once;
    // also after a write that failed once it had moved it. Called by the
    // thread that writes.
    std::optional<std::filesystem::path> takeSetAside() { return std::exchange(setAside_, std::nullopt); }
    // Replaces and deletes the note of a cleared history. Throw the
    // platform's error.
    void writeCleared(const std::vector<ClearedHistoryEntry>& entries);
    void removeCleared() const { cleared_.remove(); }

private:
    std::filesystem::path file_;
    ClearedHistoryNote cleared_;
    // The stored text of entries already encoded, by id: entries are values,
    // so an entry equal to the one encoded keeps its text and a save encodes
    // only what is new or replaced.
    struct Encoded {
        HistoryEntry entry;
        std::string json;
    };
    std::unordered_map<std::string, std::shared_ptr<const Encoded>> encoded_;
    std::optional<std::filesystem::path> setAside_;
    // Whether a read kept the file aside: a link whose target it moved is
    // then written through.
    mutable std::atomic<bool> keptAside_ = false;
};

}  // namespace vantoril::app
