/*
 * Reads, saves and sets aside a data file that may be a symbolic link to a file kept elsewhere.
 * Each operation first resolves the name; a link that ends at something other than a regular file
 * becomes a DataFileLinkError, and otherwise the work goes to the link's target, so the link
 * itself survives. What stands at a name that is no link is left for the operation to judge, since
 * reading and saving treat it differently.
 */
#include "base/fs/data_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/fs/links.h"
#include "base/fs/set_aside.h"

namespace base::fs {

namespace stdfs = std::filesystem;

namespace {

// What the name holds: itself when it is no link, else where its links
// lead and what stands there.
struct Resolved {
    stdfs::path target;
    bool throughLink = false;
    stdfs::file_status status;
};

// Reports what it finds without judging it; of the links, only those that followLinks gives up on
// throw here. The callers decide whether the status will do.
Resolved resolve(const stdfs::path& name) {
    std::error_code error;
    const stdfs::file_status own = stdfs::symlink_status(name, error);
    if (!stdfs::is_symlink(own)) return {name, false, own};
    stdfs::path target;
    try {
        target = followLinks(name);
    } catch (const FileError&) {
        // No final target is known in this case, so the link's own path stands in for it in the
        // message.
        throw DataFileLinkError(name, name, DataFileLinkError::End::tooManyLinks);
    }
    // symlink_status does not follow a link, so a target that is itself a link would not pass as a
    // regular file.
    return {target, true, stdfs::symlink_status(target, error)};
}

// Call it only once the status is known not to be a regular file: whatever is neither missing nor
// a folder is reported as notARegularFile.
[[noreturn]] void throwBroken(const stdfs::path& name, const Resolved& resolved) {
    using End = DataFileLinkError::End;
    if (!stdfs::exists(resolved.status)) throw DataFileLinkError(name, resolved.target, End::nothing);
    if (stdfs::is_directory(resolved.status)) throw DataFileLinkError(name, resolved.target, End::folder);
    throw DataFileLinkError(name, resolved.target, End::notARegularFile);
}

std::string_view leadsTo(DataFileLinkError::End end) {
    using End = DataFileLinkError::End;
    switch (end) {
        case End::nothing: return "which does not exist";
        case End::folder: return "which is a folder";
        case End::notARegularFile: return "which is not a regular file";
        case End::tooManyLinks: return "which leads through too many links";
    }
    return "which is not a regular file";
}

std::string_view ledTo(DataFileLinkError::End end) {
    using End = DataFileLinkError::End;
    switch (end) {
        case End::nothing: return "which did not exist";
        case End::folder: return "which was a folder";
        case End::notARegularFile: return "which was not a regular file";
        case End::tooManyLinks: return "which led through too many links";
    }
    return "which was not a regular file";
}

}  // namespace

DataFileLinkError::DataFileLinkError(const stdfs::path& link, const stdfs::path& target, End end)
    : base::Error("Vantoril.DataFile", "brokenLink", 1,
                  link.string() + " is a link to " + target.string() + ", " + std::string(leadsTo(end)) + "."),
      link_(link),
      reason_("it is a link to " + target.string() + ", " + std::string(leadsTo(end))),
      pastReason_("it was a link to " + target.string() + ", " + std::string(ledTo(end))) {}

namespace {

// With a reason, the text tells the user to mend the link and restart; without one, the link has
// been mended since, and only the restart is left to ask for.
std::string notReadMessage(const stdfs::path& name, const std::optional<std::string>& brokenLink) {
    if (brokenLink)
        return name.string() + " was not read: " + *brokenLink +
               ". Changes are not saved until it leads to a file and the application starts again.";
    return name.string() +
           " was not read: it led to no file when the application started. Changes are not saved until the "
           "application starts again.";
}

}  // namespace

// The link is examined once and the result handed to the private constructor, so the message and
// brokenLink() cannot disagree.
DataFileNotReadError::DataFileNotReadError(const stdfs::path& name)
    : DataFileNotReadError(name, brokenDataFileLink(name)) {}

// The base class is initialised before the member, so the message is built before brokenLink is
// moved from.
DataFileNotReadError::DataFileNotReadError(const stdfs::path& name, std::optional<std::string> brokenLink)
    : base::Error("Vantoril.DataFile", "notRead", 2, notReadMessage(name, brokenLink)),
      brokenLink_(std::move(brokenLink)) {}

// A name that is no link comes back unchanged even when nothing or a folder stands there.
stdfs::path resolveDataFile(const stdfs::path& name) {
    const Resolved resolved = resolve(name);
    if (!resolved.throughLink) return name;
    if (!stdfs::is_regular_file(resolved.status)) throwBroken(name, resolved);
    return resolved.target;
}

std::optional<DataFileLinkError> brokenDataFileLinkError(const stdfs::path& name) {
    try {
        (void)resolveDataFile(name);
    } catch (const DataFileLinkError& error) {
        // Only the broken-link error becomes a return value; any other exception passes through to
        // the caller.
        return error;
    }
    return std::nullopt;
}

std::optional<std::string> brokenDataFileLink(const stdfs::path& name) {
    if (auto broken = brokenDataFileLinkError(name)) return broken->reason();
    return std::nullopt;
}

// readRegularFile opens with O_NOFOLLOW, so a link put at the resolved path after this lookup is
// refused, not followed.
std::optional<std::string> readDataFile(const stdfs::path& name, std::uintmax_t limit) {
    return readRegularFile(resolveDataFile(name), limit);
}

// Moving a link's target away leaves the link pointing at nothing. A later writeDataFile refuses
// such a link unless it is called with targetKeptAside set.
std::optional<stdfs::path> setAsideDataFile(const stdfs::path& name, std::string_view tag) {
    return setAside(resolveDataFile(name), tag);
}

std::optional<stdfs::path> writeDataFile(const stdfs::path& name, std::string_view text,
                                         const AtomicWriteOptions& options, bool targetKeptAside) {
    const Resolved resolved = resolve(name);
    if (resolved.throughLink) {
        const bool missing = !stdfs::exists(resolved.status);
        // A link to a folder is refused whatever the flag says. A link to nothing is refused by
        // default and accepted with targetKeptAside, in which case the target is made anew.
        if (!stdfs::is_regular_file(resolved.status) && !(missing && targetKeptAside)) throwBroken(name, resolved);
        // The temporary file goes beside the target, so the link stays, and
        // gets the mode the user gave their file (a new one gets ours).
        AtomicWriteOptions throughLink = options;
        // Replacing a file by rename would otherwise lose its mode: a target with 0640 is written
        // back with 0640. The mask keeps only the read, write and execute bits.
        if (!missing) throughLink.permissions = resolved.status.permissions() & stdfs::perms::all;
        writeAtomically(resolved.target, text, throughLink);
        return std::nullopt;
    }
    // A folder (or anything else that is no file) that took the file's place
    // would fail this save and every later one.
    std::optional<stdfs::path> aside;
    // This must come before the write, because a rename cannot put a file in the place of a
    // folder. When nothing stands at the name, there is nothing to move.
    if (stdfs::exists(resolved.status) && !stdfs::is_regular_file(resolved.status)) aside = setAside(name);
    writeAtomically(name, text, options);
    return aside;
}

}  // namespace base::fs
