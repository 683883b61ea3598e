#pragma once
// Errors of the repository installer and the relative-path rule every
// repository path, revision and subdirectory passes before it is used.

#include <exception>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/fs/environment.h"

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

// True when another attempt may succeed: network failures that pass
// (time-outs, unreachable or lost hosts, name lookups, unavailable
// resources, failed secure connections), HTTP 408, 429 and 5xx, and stalls.
// Cancellation, other statuses, verification and path errors are final.
bool isRetryableInstallError(const std::exception_ptr& error);

// Rethrows a failure of the download layer as the installer's error when it
// is one the installer names (an HTTP status, a stall, a response that is
// not HTTP); any other error is rethrown unchanged. `url` is the request's,
// `fileName` the file being received (empty for a listing).
[[noreturn]] void rethrowAsInstallError(const std::exception_ptr& error, const std::string& url,
                                        const std::string& fileName);

// The hub access token of an environment: the first of "HF_TOKEN",
// "HUGGING_FACE_HUB_TOKEN" and "HUGGINGFACEHUB_API_TOKEN" that is set, even
// when empty; none when no name is set.
struct HuggingFaceCredentials {
    HuggingFaceCredentials() = delete;
    static std::optional<std::string> token(const base::fs::Environment& environment);
};

// The path itself when it is a safe relative path: not empty, not absolute,
// no empty, "." or ".." segment, no NUL byte. Throws unsafePath.
std::string normalizedRelativePath(const std::string& path);

}  // namespace vantoril::local
