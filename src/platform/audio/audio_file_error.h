#pragma once
// Errors of the audio file layer: opening, decoding or writing a file failed.
// what() carries the decoder's own explanation; a failure of the system
// (a full disk, a read-only file system) keeps its errno as the cause.

#include <string>

#include "base/error/error.h"

namespace platform {

class AudioFileError : public base::Error {
public:
    enum class Kind { openFailed, readFailed, writeFailed };

    // `posixError`, when not 0, is the errno of the failed system call
    // behind it, kept as a std::system_error cause (base::systemErrorIn).
    AudioFileError(Kind kind, std::string detail, int posixError = 0);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    static std::string caseLabel(Kind kind);

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace platform
