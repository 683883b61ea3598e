#pragma once
// "history.json": every history entry, newest inserted first, never sorted.
// The store applies the size limit and reports which entries it dropped so
// their recordings can be deleted.
//
// The file is read once, on the first operation. A file that does not
// decode is moved aside whole as "history.unreadable-<UTC time>.json" and the
// history starts empty; `setAsideFile()` says where it went so the user can be
// told. A file that cannot be read at all (a link, not a regular file, over
// the limits) makes every operation fail with that error (each one tries to
// read it again) and is never written over. A failed save
// puts the in-memory list back to what the file holds, so the file, the list
// the caller shows and the recordings on disk stay in agreement.
//
// The folder is created 0700 and the file written 0600, atomically, without
// following links; the file is read only when it is a regular file within
// the limits below.
//
// One owner calls it (the history model, on its thread); operations run one
// at a time, each from start to end.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/history/history_entry.h"
#include "base/error/error.h"
#include "base/fs/environment.h"

namespace vantoril::app {

struct HistoryStoreUpdate {
    std::vector<HistoryEntry> entries;
    std::vector<HistoryEntry> trimmedEntries;  // dropped by the limit, newest first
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

    const std::filesystem::path& fileURL() const noexcept { return file_; }
    // Where a damaged file was kept when the history was read.
    const std::optional<std::filesystem::path>& setAsideFile() const noexcept { return setAside_; }

    // `maximumEntryCount` absent: unlimited; below 1 keeps one entry.
    HistoryStoreUpdate add(HistoryEntry entry, std::optional<int> maximumEntryCount);
    // Replaces the first entry with the same id in place, else inserts on top.
    HistoryStoreUpdate replace(HistoryEntry entry, std::optional<int> maximumEntryCount);
    // Replaces only an entry whose review is pending or running and whose
    // originalRawText equals `expectedOriginalRawText`; else nothing is
    // written and the result is absent.
    std::optional<HistoryStoreUpdate> replacePendingMeetingReview(
        HistoryEntry entry, const std::optional<std::string>& expectedOriginalRawText,
        std::optional<int> maximumEntryCount);
    // Saves only when the limit dropped something.
    HistoryStoreUpdate setMaximumEntryCount(std::optional<int> maximumEntryCount);
    // Removes every entry with the id; always saves.
    std::vector<HistoryEntry> remove(const base::UUID& id);
    void removeAll();

private:
    void load();
    std::vector<HistoryEntry> applyMaximumEntryCount(std::optional<int> maximumEntryCount);
    void persist();
    // Saves the changed list; on failure the list before the change returns.
    void persistOrRestore(std::vector<HistoryEntry>& before);

    std::filesystem::path file_;
    std::vector<HistoryEntry> entries_;
    bool loaded_ = false;
    std::optional<std::filesystem::path> setAside_;
    // The stored text of entries already encoded, by id: entries are values,
    // so an entry equal to the one encoded keeps its text and a save encodes
    // only what is new or replaced.
    struct Encoded {
        HistoryEntry entry;
        std::string json;
    };
    std::unordered_map<std::string, std::shared_ptr<const Encoded>> encoded_;
};

}  // namespace vantoril::app
