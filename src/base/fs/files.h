#pragma once
// Whole-file reads and writes and folder creation. Every failure is a
// FileError naming the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/file_error.h"

namespace base::fs {

struct AtomicWriteOptions {
    // Mode of the new file, applied before any data is written and before
    // the file gets its name, so it is never visible with wider permissions.
    // Without it the file gets 0666 less the process umask.
    std::optional<std::filesystem::perms> permissions;
    // Flush the data and the rename to disk before returning. Without it the
    // replacement is still atomic for readers but may be lost in a crash:
    // for short-lived files that a reader takes at once, where many fsyncs
    // in a row would only cost time.
    bool durable = true;
};

// Replaces `path` with `data` so readers see the old file or the new one,
// never a part: the data goes to a hidden temporary file in the same folder,
// is flushed to disk (unless options.durable is false), then renamed over
// `path`. On any failure the
// temporary file is removed and `path` is left as it was.
void writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                     const AtomicWriteOptions& options = {});
void writeAtomically(const std::filesystem::path& path, std::string_view text, const AtomicWriteOptions& options = {});

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
std::string readTextFile(const std::filesystem::path& path);
// Thrown by readRegularFile for a file over its limit.
class FileTooLargeError : public FileError {
public:
    FileTooLargeError(const std::filesystem::path& path, std::uintmax_t limit);
    std::uintmax_t limit() const noexcept { return limit_; }

private:
    std::uintmax_t limit_;
};

// The whole of a file we keep but someone else could have replaced: opened
// without following a link and without waiting on a FIFO, read only when it
// is a regular file of at most `limit` bytes (one that grows past the limit
// while it is read counts as too large). None when nothing is at `path`;
// FileError when something else is there (a link: ELOOP, not a regular file:
// EINVAL) or reading fails; FileTooLargeError over the limit.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::uintmax_t limit);
// The same read of a file already open as `descriptor` (left open), for a
// caller that checked what it opened; `path` names the file in errors.
std::string readRegularFile(int descriptor, const std::filesystem::path& path, std::uintmax_t limit);

// At most the first `limit` bytes of a file, for small system and settings
// files (/proc, /sys, /etc) that may be any size; none when unreadable.
std::optional<std::string> readFilePrefix(const std::filesystem::path& path, std::size_t limit);

// Creates `path` and any missing parent folders. Folders this call creates
// get `permissions` exactly (not reduced by the umask) when given, else
// 0777 less the umask. An existing folder is left as it is; an existing
// file in the way is fileWriteFileExists.
void createDirectories(const std::filesystem::path& path,
                       std::optional<std::filesystem::perms> permissions = std::nullopt);

}  // namespace base::fs
