#pragma once
// "history-cleared.json" beside history.json: the entries of a cleared
// history whose recordings and review checkpoints may still be on disk.
// Clearing the history is offered back for a while, so those files outlive
// the list that no longer names them; should the process end without its
// normal shutdown in that time, the next start reads this note and finishes
// the clear instead of taking the recordings for interrupted captures.
//
// The note is written before any list without its entries, and holds only
// ids and recording paths, never a transcript. It is read only as a regular
// file within the limits below; written 0600 and atomically, without
// following links, like history.json.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/value/uuid.h"

namespace vantoril::app {

struct ClearedHistoryEntry {
    base::UUID id;
    std::optional<std::string> recordingPath;

    static ClearedHistoryEntry decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const ClearedHistoryEntry&, const ClearedHistoryEntry&) = default;
};

class ClearedHistoryNote {
public:
    static constexpr std::uintmax_t maxFileBytes = 256u * 1024u * 1024u;
    static constexpr std::size_t maxEntries = 1'000'000;

    explicit ClearedHistoryNote(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& fileURL() const noexcept { return file_; }
    // The noted entries; none when there is no note. Throws for a note that
    // is not a regular file, is over the limits or does not decode.
    std::vector<ClearedHistoryEntry> read() const;
    // Replaces the note. Throws the platform's error; the note is then as it was.
    void write(const std::vector<ClearedHistoryEntry>& entries) const;
    // Deletes the note; nothing when there is none.
    void remove() const;

private:
    std::filesystem::path file_;
};

}  // namespace vantoril::app
