#pragma once
// The user's own data files (settings, lists, history) at their fixed names.
// A user may keep such a file elsewhere (a dotfiles or a synced folder) and
// put a symbolic link at its name: a link that leads to a regular file is
// read through, and a save replaces that file atomically in its own folder,
// so the link stays. A link that leads anywhere else (a folder, nothing, a
// loop) is never written through nor moved, so what it points to is never
// lost: reading or saving it fails with a DataFileLinkError that says so by
// name. Anything else that is not a regular file at the name (a folder that
// appeared there) is moved aside by a save, which then writes the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/fs/files.h"

namespace base::fs {

// A link at a data file's name that leads to no regular file.
class DataFileLinkError : public base::Error {
public:
    // Where the link's road ends.
    enum class End { nothing, folder, notARegularFile, tooManyLinks };

    DataFileLinkError(const std::filesystem::path& link, const std::filesystem::path& target, End end);

    const std::filesystem::path& link() const noexcept { return link_; }
    // "it is a link to <target>, which is a folder"
    const std::string& reason() const noexcept { return reason_; }
    // The same as it stood when it was found, for a text that outlives the
    // moment (the link may be mended meanwhile): "it was a link to
    // <target>, which was a folder".
    const std::string& pastReason() const noexcept { return pastReason_; }

private:
    std::filesystem::path link_;
    std::string reason_;
    std::string pastReason_;
};

// A save refused because a link at the data file's name led to no regular
// file when the file was read: what the store holds lacks what the file
// holds, so no save may replace it before the next start reads it. Says
// what stands at the name when it is made, so a link mended since is not
// told as broken.
class DataFileNotReadError : public base::Error {
public:
    explicit DataFileNotReadError(const std::filesystem::path& name);

    // Why the link cannot be used, while it still leads to no regular file
    // (as DataFileLinkError::reason()); nothing once it does.
    const std::optional<std::string>& brokenLink() const noexcept { return brokenLink_; }

private:
    DataFileNotReadError(const std::filesystem::path& name, std::optional<std::string> brokenLink);

    std::optional<std::string> brokenLink_;
};

// Where reads and saves of the data file named `name` go: `name` when it is
// no link, else the regular file its links lead to. Throws
// DataFileLinkError for a link that leads elsewhere.
std::filesystem::path resolveDataFile(const std::filesystem::path& name);

// Why the link at `name` cannot be used, when a link that leads to no
// regular file stands there.
std::optional<DataFileLinkError> brokenDataFileLinkError(const std::filesystem::path& name);
// Its reason() alone.
std::optional<std::string> brokenDataFileLink(const std::filesystem::path& name);

// The file's text read through a link; nothing when nothing stands at the
// name. FileError (EINVAL) when something that is not a regular file stands
// there, FileTooLargeError over `limit`, DataFileLinkError.
std::optional<std::string> readDataFile(const std::filesystem::path& name, std::uintmax_t limit);

// Keeps a data file that does not read aside (base/fs/set_aside.h): the
// regular file a link leads to goes beside itself and the link stays;
// anything else at the name goes itself. Where it went; nothing when it was
// gone. DataFileLinkError for a link that leads to no regular file.
std::optional<std::filesystem::path> setAsideDataFile(const std::filesystem::path& name,
                                                      std::string_view tag = "unreadable");

// Replaces the data file with `text` atomically, through a link to a
// regular file, which keeps its permission bits (options.permissions is
// for a file made anew); something else that stands at the name is first kept aside,
// and where it went is returned. A link whose target is missing is written
// through only when `targetKeptAside` (the caller kept that target aside
// itself); else, like any other link that leads to no regular file,
// DataFileLinkError.
std::optional<std::filesystem::path> writeDataFile(const std::filesystem::path& name, std::string_view text,
                                                   const AtomicWriteOptions& options = {},
                                                   bool targetKeptAside = false);

}  // namespace base::fs
