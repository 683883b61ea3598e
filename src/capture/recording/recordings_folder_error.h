#pragma once
// A recording could not be created or written in the recordings folder:
// the folder could not be made, no file could be opened or begun in it, or
// a write failed during the capture (a disk that filled). The text
// names the folder, says what the system said (no space left, a read-only
// file system, no permission) and the remedy that fits; the platform's own
// error is kept as the cause for logs. The cause is read from the errno of
// the failed call (base::systemErrorIn), never from a text.
//
// what() is the text of a capture that fails because of it; a capture that
// goes on without its file builds its warning from problem() and remedy().

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/error/error.h"

namespace vantoril::capture {

class RecordingsFolderError : public base::Error {
public:
    // What the system said when the folder refused the recording.
    enum class Refusal { noSpace, quotaUsedUp, readOnly, noPermission, other };

    RecordingsFolderError(const std::filesystem::path& folder, std::exception_ptr cause);

    const std::filesystem::path& folder() const noexcept { return folder_; }
    Refusal refusal() const noexcept { return refusal_; }

    // "Vantoril cannot write to the Recordings folder <folder>: no space is
    // left on its disk"
    const std::string& problem() const noexcept { return problem_; }
    // "free some space on that disk"
    const std::string& remedy() const noexcept { return remedy_; }

    // The refusal an errno stands for.
    static Refusal refusalOf(std::error_code systemError) noexcept;

private:
    RecordingsFolderError(const std::filesystem::path& folder, std::exception_ptr cause, std::error_code systemError);

    std::filesystem::path folder_;
    Refusal refusal_;
    std::string problem_;
    std::string remedy_;
};

}  // namespace vantoril::capture
