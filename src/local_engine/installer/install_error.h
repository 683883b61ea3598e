#pragma once
// Errors of the repository installer and the relative-path rule every
// repository path, revision and subdirectory passes before it is used.

#include <string>

#include "base/error/error.h"

namespace vantoril::local {

class HuggingFaceInstallError : public base::Error {
public:
    enum class Kind { unsafePath, emptyManifest, missingRequestedPath, checksumMismatch };
    static constexpr const char* kDomain = "Vantoril.HuggingFaceInstallError";

    static HuggingFaceInstallError unsafePath(const std::string& path);
    static HuggingFaceInstallError emptyManifest(const std::string& repository, const std::string& what);
    static HuggingFaceInstallError missingRequestedPath(const std::string& repository, const std::string& path);
    static HuggingFaceInstallError checksumMismatch(const std::string& fileName);

    Kind kind() const noexcept { return kind_; }
    // The offending path, the scope, the missing path or the file name.
    const std::string& subject() const noexcept { return subject_; }

private:
    HuggingFaceInstallError(Kind kind, const std::string& label, const std::string& message, std::string subject);
    Kind kind_;
    std::string subject_;
};

// The path itself when it is a safe relative path: not empty, not absolute,
// no empty, "." or ".." segment, no NUL byte. Throws unsafePath.
std::string normalizedRelativePath(const std::string& path);

}  // namespace vantoril::local
