/*
 * Builds the errors an install can raise, translates downloader errors into them, and checks file
 * paths given by the registry. Each factory fixes the kind, the label and the message, and stores
 * the path, file name or URL concerned as the subject. The path check works on text alone and
 * never looks at the disk.
 */
#include "local_engine/installer/install_error.h"

#include "ossavin/download/download_types.h"

namespace vantoril::local {

// The kind also serves as the numeric error code, so changing the values of its enumerators
// changes the codes that callers see.
HuggingFaceInstallError::HuggingFaceInstallError(Kind kind, const std::string& label, const std::string& message,
                                                 std::string subject, int status)
    : base::Error(kDomain, label, static_cast<int>(kind), message),
      kind_(kind),
      subject_(std::move(subject)),
      status_(status) {}

// The message leaves the path out; it is available only as the subject.
HuggingFaceInstallError HuggingFaceInstallError::unsafePath(const std::string& path) {
    return {Kind::unsafePath, "unsafePath", "The model registry returned an unsafe file path.", path};
}

HuggingFaceInstallError HuggingFaceInstallError::emptyManifest(const std::string& repository, const std::string& what) {
    return {Kind::emptyManifest, "emptyManifest", "No model files were found for " + repository + "/" + what + ".",
            what};
}

HuggingFaceInstallError HuggingFaceInstallError::missingRequestedPath(const std::string& repository,
                                                                      const std::string& path) {
    return {Kind::missingRequestedPath, "missingRequestedPath",
            "The model registry did not contain required path " + path + " in " + repository + ".", path};
}

HuggingFaceInstallError HuggingFaceInstallError::checksumMismatch(const std::string& fileName) {
    return {Kind::checksumMismatch, "checksumMismatch", "Downloaded model file failed verification: " + fileName + ".",
            fileName};
}

HuggingFaceInstallError HuggingFaceInstallError::repeatedPaginationURL(const std::string& url) {
    return {Kind::repeatedPaginationURL, "repeatedPaginationURL",
            "The model registry returned a repeated pagination cursor.", url};
}

// A missing URL is stored as an empty subject.
HuggingFaceInstallError HuggingFaceInstallError::invalidResponse(const std::optional<std::string>& url) {
    return {Kind::invalidResponse, "invalidResponse", "The model registry returned an invalid response.",
            url.value_or("")};
}

HuggingFaceInstallError HuggingFaceInstallError::httpStatus(int status, const std::string& url) {
    return {Kind::httpStatus, "httpStatus", "The model registry returned HTTP " + std::to_string(status) + ".", url,
            status};
}

HuggingFaceInstallError HuggingFaceInstallError::stalled(const std::string& fileName) {
    return {Kind::stalled, "stalled",
            "Model download stalled while receiving " + fileName + "; retrying from the saved partial file.", fileName};
}

// Needs a non-null exception pointer, since rethrowing a null one is undefined. It never returns
// normally: a downloader error is translated where a match exists, and any other exception passes
// through unchanged.
void rethrowAsInstallError(const std::exception_ptr& error, const std::string& url, const std::string& fileName) {
    try {
        std::rethrow_exception(error);
    } catch (const ossavin::DownloadError& e) {
        using K = ossavin::DownloadError::Kind;
        // The order matters: rate limiting is tested first and uses its own status code, before
        // the general status check further down.
        if (e.kind() == K::rateLimited) throw HuggingFaceInstallError::httpStatus(e.statusCode(), url);
        // Without a file name there is nothing to put in the message, so the error goes on to the
        // later checks.
        if (e.kind() == K::stalled && !fileName.empty()) throw HuggingFaceInstallError::stalled(fileName);
        if (e.kind() == K::invalidResponse) throw HuggingFaceInstallError::invalidResponse(url);
        if (const auto status = e.httpStatus()) throw HuggingFaceInstallError::httpStatus(*status, url);
        // Rethrows the original downloader error when no case above fits.
        throw;
    }
}

bool isPlainRelativePath(std::string_view path) {
    // Only whole "."/".." pieces and empty pieces are special; backslashes,
    // spaces and non-ASCII letters are ordinary characters of a name.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // Each pass checks one piece between slashes, and start always moves past the slash just
    // found, so the loop ends. "a/b.bin" passes, and so does "a..b", while "a/../b" and "a//b" are
    // refused. "a/" is refused too, because its last piece is empty.
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Returns the path unchanged or throws; it does not repair or shorten anything.
std::string normalizedRelativePath(const std::string& path) {
    if (!isPlainRelativePath(path)) throw HuggingFaceInstallError::unsafePath(path);
    return path;
}

}  // namespace vantoril::local
