/*
 * Stores a list of cleared history entries as one JSON file that is read, replaced or deleted as a
 * whole. Reading checks the byte size before parsing and the entry count before decoding, so a
 * note over a limit is refused with an exception and never returned in part.
 */
#include "app/history/cleared_history_note.h"

#include <cerrno>
#include <system_error>

#include "app/history/history_store.h"
#include "base/fs/files.h"

namespace vantoril::app {

// The keys must match those in encode. Only the recording path may be absent; an entry without an
// id fails the whole read.
ClearedHistoryEntry ClearedHistoryEntry::decode(const base::json::ObjectReader& reader) {
    return {reader.required<base::UUID>("id"), reader.optional<std::string>("recordingPath")};
}

void ClearedHistoryEntry::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id);
    writer.encode("recordingPath", recordingPath);
}

std::vector<ClearedHistoryEntry> ClearedHistoryNote::read() const {
    std::optional<std::string> text;
    try {
        text = base::fs::readRegularFile(file_, maxFileBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw HistoryFileLimitError("The note of a cleared history is larger than " +
                                    std::to_string(maxFileBytes / (1024 * 1024)) + " MB and was not read.");
    }
    if (!text) return {};
    const base::json::Value value = base::json::parse(*text);
    // A value that is not an array passes this test and is left for the decoding below to reject.
    if (value.isArray() && value.size() > maxEntries)
        throw HistoryFileLimitError("The note of a cleared history holds more than " + std::to_string(maxEntries) +
                                    " entries and was not read.");
    return base::json::decodeFrom<std::vector<ClearedHistoryEntry>>(value);
}

void ClearedHistoryNote::write(const std::vector<ClearedHistoryEntry>& entries) const {
    base::fs::writeAtomically(
        file_, base::json::encode(entries),
        {.permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write});
}

void ClearedHistoryNote::remove() const {
    // With an error code, std::filesystem::remove reports a file that doesn't exist as no error,
    // so only a real failure throws.
    std::error_code error;
    std::filesystem::remove(file_, error);
    if (error) throw base::fs::FileError::writing(file_, error.value());
}

}  // namespace vantoril::app
