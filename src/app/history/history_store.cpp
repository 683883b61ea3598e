#include "app/history/history_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/data_file.h"
#include "base/fs/files.h"
#include "base/log/logger.h"
#include "base/fs/xdg.h"
#include "base/json/json.h"

namespace vantoril::app {
namespace {

namespace fs = std::filesystem;

const base::Logger& historyLog() {
    static const base::Logger log("org.vantoril", "History");
    return log;
}

constexpr fs::perms kFolderPermissions = fs::perms::owner_all;
constexpr fs::perms kFilePermissions = fs::perms::owner_read | fs::perms::owner_write;

// The whole file (through a link to a regular file), only when it is a
// regular file of at most `limit` bytes. Nothing when there is no file.
std::optional<std::string> readHistoryFile(const fs::path& path, std::uintmax_t limit) {
    try {
        return base::fs::readDataFile(path, limit);
    } catch (const base::fs::FileTooLargeError&) {
        throw HistoryFileLimitError("The history file is larger than " + std::to_string(limit / (1024 * 1024)) +
                                    " MB and was not read.");
    }
}

// The folder holds transcripts: only the user may enter it, also when it
// already existed with wider permissions.
void prepareFolder(const fs::path& folder) {
    base::fs::createDirectories(folder, kFolderPermissions);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw base::fs::FileError::writing(folder, errno);
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        ::fchmod(fd, info.st_mode & 0700);
    ::close(fd);
}

std::optional<fs::path> keepAside(const fs::path& file) {
    std::optional<fs::path> aside = base::fs::setAsideDataFile(file);
    if (aside) historyLog().warning("Kept the damaged history file aside as {}", aside->filename().string());
    return aside;
}

}  // namespace

HistoryFileLimitError::HistoryFileLimitError(const std::string& message)
    : base::Error("Vantoril.History", "limit", 1, message) {}

HistoryStore::HistoryStore(std::optional<fs::path> root, const base::fs::Environment& environment)
    : file_((root ? *root : base::fs::dataHome(environment) / "Vantoril") / "history.json"),
      cleared_(file_.parent_path() / "history-cleared.json") {}

HistoryFileContents HistoryStore::read() const {
    HistoryFileContents contents;
    try {
        contents.cleared = cleared_.read();
    } catch (const std::exception& error) {
        // Without the note, the recordings of that clear are recovered as
        // interrupted captures: nothing is lost.
        historyLog().warning("The note of a cleared history could not be read: {}", error.what());
    }
    std::optional<std::string> text;
    try {
        text = readHistoryFile(file_, maxFileBytes);
    } catch (const base::fs::FileError& error) {
        // Neither a file nor a link (a folder) stands at the name: it holds
        // no history to protect and would fail every save, so it is kept
        // aside like a damaged file.
        if (error.posixError() != EINVAL) throw;
        contents.setAsideFile = keepAside(file_);
        keptAside_ = contents.setAsideFile.has_value();
        return contents;
    }
    if (!text) return contents;
    try {
        base::json::Value value = base::json::parse(*text);
        if (value.isArray() && value.size() > maxEntries)
            throw HistoryFileLimitError("The history file holds more than " + std::to_string(maxEntries) +
                                        " entries and was not read.");
        contents.entries = base::json::decodeValue<std::vector<HistoryEntry>>(
            base::json::ValueReader(value, {.dateDecoding = base::json::DateDecodingStrategy::iso8601}));
    } catch (const base::json::DecodingError&) {
        // A damaged file would fail every save after it: it is kept aside,
        // whole, and the history starts anew.
        contents.entries.clear();
        contents.setAsideFile = keepAside(file_);
        keptAside_ = contents.setAsideFile.has_value();
    }
    return contents;
}

void HistoryStore::write(const std::vector<HistoryEntry>& entries) {
    prepareFolder(file_.parent_path());
    const base::json::EncodeOptions options{.sortedKeys = true,
                                            .dateEncoding = base::json::DateEncodingStrategy::iso8601};
    // The compact array is "[" + the entries' own texts joined by "," + "]".
    std::unordered_map<std::string, std::shared_ptr<const Encoded>> current;
    current.reserve(entries.size());
    std::string text = "[";
    for (const HistoryEntry& entry : entries) {
        std::string key = entry.id.uuidString();
        auto known = encoded_.find(key);
        std::shared_ptr<const Encoded> encoded;
        if (known != encoded_.end() && known->second->entry == entry) {
            encoded = known->second;
        } else {
            encoded = std::make_shared<const Encoded>(Encoded{entry, base::json::encode(entry, options)});
            encoded_.insert_or_assign(key, encoded);
        }
        if (text.size() > 1) text += ',';
        text += encoded->json;
        current.try_emplace(std::move(key), std::move(encoded));
    }
    text += ']';
    // A folder that took the file's place meanwhile is kept aside, so this
    // save and every later one can land.
    std::optional<fs::path> aside =
        base::fs::writeDataFile(file_, text, {.permissions = kFilePermissions}, keptAside_.load());
    if (aside) {
        historyLog().warning("Kept the damaged history file aside as {}", aside->filename().string());
        setAside_ = std::move(aside);
    }
    encoded_ = std::move(current);  // forget entries that left the history
}

void HistoryStore::writeCleared(const std::vector<ClearedHistoryEntry>& entries) {
    prepareFolder(file_.parent_path());
    cleared_.write(entries);
}

}  // namespace vantoril::app
