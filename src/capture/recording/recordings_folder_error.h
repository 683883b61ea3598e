#pragma once
// A new recording could not be created in the recordings folder: the folder
// could not be made, or no file could be opened in it (a folder or file
// system that refuses writing, a full disk). The text names the folder and
// what the user can do about it; the platform's own error, whose text means
// little to a user, is kept as the cause for logs.

#include <exception>
#include <filesystem>

#include "base/error/error.h"

namespace vantoril::capture {

class RecordingsFolderError : public base::Error {
public:
    RecordingsFolderError(const std::filesystem::path& folder, std::exception_ptr cause);

    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
};

}  // namespace vantoril::capture
