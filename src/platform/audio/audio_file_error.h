#pragma once
// Errors of the audio file layer: opening, decoding or writing a file failed.
// what() carries the decoder's own explanation.

#include <string>

#include "base/error/error.h"

namespace platform {

class AudioFileError : public base::Error {
public:
    enum class Kind { openFailed, readFailed, writeFailed };

    AudioFileError(Kind kind, std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    static std::string caseLabel(Kind kind);

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace platform
