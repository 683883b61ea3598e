/*
 * Turns an errno from a failed file operation into an error with a kind, a message for the user
 * and the errno as its cause. The factories writing and reading choose the kind, since the same
 * errno means different things for the two, and the constructor derives the label, code and text
 * from that kind.
 */
#include "base/fs/file_error.h"

#include <cerrno>
#include <system_error>

namespace base::fs {

namespace {

// Shows only the last component, so "/home/a/b.json" appears as “b.json”.
std::string quoted(const std::filesystem::path& path) { return "\u201C" + path.filename().string() + "\u201D"; }

std::string folderOf(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    // A bare file name such as "a.json" has no parent path; it is relative to the current folder,
    // shown as “.”.
    if (parent.empty()) return "\u201C.\u201D";
    return quoted(parent);
}

std::string messageFor(FileError::Kind kind, const std::filesystem::path& path) {
    using K = FileError::Kind;
    switch (kind) {
        // The only text that names the folder alone: writing() picks this kind when a part of the
        // path leading to the file is missing or is no folder.
        case K::fileNoSuchFile: return "The folder " + folderOf(path) + " doesn\u2019t exist.";
        case K::fileReadNoPermission:
            return "The file " + quoted(path) +
                   " couldn\u2019t be opened because you don\u2019t have permission to view it.";
        case K::fileReadNoSuchFile:
            return "The file " + quoted(path) + " couldn\u2019t be opened because there is no such file.";
        case K::fileReadUnknown: return "The file " + quoted(path) + " couldn\u2019t be opened.";
        case K::fileWriteNoPermission:
            return "You don\u2019t have permission to save the file " + quoted(path) + " in the folder " +
                   folderOf(path) + ".";
        case K::fileWriteFileExists:
            return "The file " + quoted(path) + " couldn\u2019t be saved in the folder " + folderOf(path) +
                   " because a file with the same name already exists.";
        case K::fileWriteOutOfSpace:
            return "The file " + quoted(path) + " couldn\u2019t be saved because there isn\u2019t enough space.";
        case K::fileWriteVolumeReadOnly:
            return "The file " + quoted(path) + " couldn\u2019t be saved because the volume is read only.";
        // Leaves the switch for the general text below, which also serves a value that matches no
        // enumerator. Without a default label the compiler can warn when a new kind is not
        // handled.
        case K::fileWriteUnknown: break;
    }
    return "The file " + quoted(path) + " couldn\u2019t be saved in the folder " + folderOf(path) + ".";
}

// Wraps the errno in a std::system_error, which is what base::systemErrorIn looks for in the cause
// chain. With the generic category, ENOSPC compares equal to std::errc::no_space_on_device. Zero
// means there was no errno and gives no cause.
std::exception_ptr causeFor(int posixError) {
    if (posixError == 0) return nullptr;
    return std::make_exception_ptr(std::system_error(posixError, std::generic_category()));
}

}  // namespace

// The result becomes the error's case label, so renaming a string here changes what caseLabel()
// returns.
std::string_view toString(FileError::Kind kind) noexcept {
    using K = FileError::Kind;
    switch (kind) {
        case K::fileNoSuchFile: return "fileNoSuchFile";
        case K::fileReadUnknown: return "fileReadUnknown";
        case K::fileReadNoPermission: return "fileReadNoPermission";
        case K::fileReadNoSuchFile: return "fileReadNoSuchFile";
        case K::fileWriteNoPermission: return "fileWriteNoPermission";
        case K::fileWriteFileExists: return "fileWriteFileExists";
        case K::fileWriteOutOfSpace: return "fileWriteOutOfSpace";
        case K::fileWriteVolumeReadOnly: return "fileWriteVolumeReadOnly";
        case K::fileWriteUnknown: break;
    }
    return "fileWriteUnknown";
}

// The base class is initialised first, so messageFor reads path before it is moved into path_.
FileError::FileError(Kind kind, std::filesystem::path path, int posixError)
    : base::Error("NSCocoaErrorDomain", std::string(toString(kind)), static_cast<int>(kind), messageFor(kind, path),
                  causeFor(posixError)),
      kind_(kind),
      path_(std::move(path)),
      posixError_(posixError) {}

// ENOENT here blames the folder, because creating a file fails that way when its folder is
// missing; in reading() the same errno blames the file.
FileError FileError::writing(const std::filesystem::path& path, int posixError) {
    switch (posixError) {
        case EACCES:
        case EPERM: return FileError(Kind::fileWriteNoPermission, path, posixError);
        case ENOENT:
        case ENOTDIR: return FileError(Kind::fileNoSuchFile, path, posixError);
        case EEXIST: return FileError(Kind::fileWriteFileExists, path, posixError);
        case ENOSPC:
        case EDQUOT: return FileError(Kind::fileWriteOutOfSpace, path, posixError);
        case EROFS: return FileError(Kind::fileWriteVolumeReadOnly, path, posixError);
        default: return FileError(Kind::fileWriteUnknown, path, posixError);
    }
}

FileError FileError::reading(const std::filesystem::path& path, int posixError) {
    switch (posixError) {
        case EACCES:
        case EPERM: return FileError(Kind::fileReadNoPermission, path, posixError);
        case ENOENT:
        case ENOTDIR: return FileError(Kind::fileReadNoSuchFile, path, posixError);
        // Also takes the EISDIR and EINVAL that the readers in files.cpp pass for something that
        // is not a readable file; posixError() still tells them apart.
        default: return FileError(Kind::fileReadUnknown, path, posixError);
    }
}

}  // namespace base::fs
