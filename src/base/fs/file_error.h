#pragma once
// The error of a failed file operation: the platform's file error codes and
// texts ("You don’t have permission to save the file “a.json” in the folder
// “Vantoril”."), with the operating system's errno as the cause.

#include <filesystem>
#include <string>

#include "base/error/error.h"

namespace base::fs {

class FileError : public base::Error {
public:
    enum class Kind {
        fileNoSuchFile = 4,
        fileReadUnknown = 256,
        fileReadNoPermission = 257,
        fileReadNoSuchFile = 260,
        fileWriteUnknown = 512,
        fileWriteNoPermission = 513,
        fileWriteFileExists = 516,
        fileWriteOutOfSpace = 640,
        fileWriteVolumeReadOnly = 642,
    };

    FileError(Kind kind, std::filesystem::path path, int posixError);

    Kind kind() const noexcept { return kind_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    // The errno that caused it (0 when none).
    int posixError() const noexcept { return posixError_; }

    // The error for a failed write, create or rename of `path`.
    static FileError writing(const std::filesystem::path& path, int posixError);
    // The error for a failed open or read of `path`.
    static FileError reading(const std::filesystem::path& path, int posixError);

private:
    Kind kind_;
    std::filesystem::path path_;
    int posixError_;
};

std::string_view toString(FileError::Kind kind) noexcept;

}  // namespace base::fs
