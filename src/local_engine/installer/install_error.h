#pragma once
// Errors of the repository installer and the relative-path rule every
// repository path, revision and subdirectory passes before it is used.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vantoril::local {

class HuggingFaceInstallError : public base::Error {
public:
    enum class Kind {
        unsafePath,
        emptyManifest,
        missingRequestedPath,
        checksumMismatch,
        repeatedPaginationURL,
        invalidResponse,
        httpStatus,
        stalled,
    };
    static constexpr const char* kDomain = "Vantoril.HuggingFaceInstallError";

    static HuggingFaceInstallError unsafePath(const std::string& path);
    static HuggingFaceInstallError emptyManifest(const std::string& repository, const std::string& what);
    static HuggingFaceInstallError missingRequestedPath(const std::string& repository, const std::string& path);
    static HuggingFaceInstallError checksumMismatch(const std::string& fileName);
    static HuggingFaceInstallError repeatedPaginationURL(const std::string& url);
    static HuggingFaceInstallError invalidResponse(const std::optional<std::string>& url);
    static HuggingFaceInstallError httpStatus(int status, const std::string& url);
    static HuggingFaceInstallError stalled(const std::string& fileName);

    Kind kind() const noexcept { return kind_; }
    // The offending path, the scope, the missing path, the file name or the
    // URL (never part of the message).
    const std::string& subject() const noexcept { return subject_; }
    // The HTTP status of httpStatus; 0 otherwise.
    int status() const noexcept { return status_; }

private:
    HuggingFaceInstallError(Kind kind, const std::string& label, const std::string& message, std::string subject,
                            int status = 0);
    Kind kind_;
    std::string subject_;
    int status_;
};

// Rethrows a failure of the download layer as the installer's error when it
// is one the installer names (an HTTP status, a stall, a response that is
// not HTTP); any other error is rethrown unchanged. `url` is the request's,
// `fileName` the file being received (empty for a listing).
[[noreturn]] void rethrowAsInstallError(const std::exception_ptr& error, const std::string& url,
                                        const std::string& fileName);

// True for a relative path that names a file below the install folder: not
// empty, not absolute, no empty, "." or ".." segment, no NUL byte. Any other
// byte is an ordinary character of a name (a backslash, a space, "%", a
// letter of any script); nothing is decoded.
bool isPlainRelativePath(std::string_view path);

// The path itself when isPlainRelativePath; throws unsafePath otherwise.
std::string normalizedRelativePath(const std::string& path);

}  // namespace vantoril::local
