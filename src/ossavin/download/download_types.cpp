/*
 * Builds the download errors: each factory composes the user-facing text, passes it to the private
 * constructor with its kind, and then fills just the fields that kind uses. The remaining fields
 * keep their defaults, so callers should look at kind() before reading them. The kind also
 * supplies the label and numeric code handed to base::Error, and httpStatus() digs an HTTP status
 * back out of a wrapped cause.
 */
#include "ossavin/download/download_types.h"

#include <cmath>
#include <cstdio>

namespace ossavin {

namespace {

const char* label(DownloadError::Kind kind) {
    // There is no default case, so a compiler can warn when a new kind lacks a label; the return
    // after the switch covers values outside the enum.
    switch (kind) {
        case DownloadError::Kind::rateLimited: return "rateLimited";
        case DownloadError::Kind::downloadFailed: return "downloadFailed";
        case DownloadError::Kind::modelNotFound: return "modelNotFound";
        case DownloadError::Kind::htmlErrorResponse: return "htmlErrorResponse";
        case DownloadError::Kind::invalidArtifact: return "invalidArtifact";
        case DownloadError::Kind::stalled: return "stalled";
        case DownloadError::Kind::networkDisabled: return "networkDisabled";
        case DownloadError::Kind::modelMissing: return "modelMissing";
        case DownloadError::Kind::invalidResponse: return "invalidResponse";
    }
    return "unknown";
}

std::string joined(const std::vector<std::string>& names, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? separator : "") + names[i];
    return out;
}

}  // namespace

std::string wholeSecondsText(double seconds) {
    if (!std::isfinite(seconds)) return "0";
    // Printed from the double itself: any magnitude prints exactly, and -0 prints as 0.
    char text[400];
    // The largest finite double has 309 digits, so sign and terminator fit in the buffer. For
    // -0.5, trunc gives -0.0 and adding 0.0 turns it into 0.0.
    std::snprintf(text, sizeof text, "%.0f", std::trunc(seconds) + 0.0);
    return text;
}

HttpStatusError::HttpStatusError(int status)
    : base::Error(kDomain, "status", status,
                  "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(status) + ".)") {}

DownloadError::DownloadError(Kind kind, const std::string& message, std::exception_ptr cause)
    : base::Error(kDomain, label(kind), static_cast<int>(kind), message, std::move(cause)), kind_(kind) {}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    // The text is built before the argument is moved into its field; the other factories keep the
    // same order, because a moved-from string could be empty in the message.
    DownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    e.detail_ = std::move(message);
    return e;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    DownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + base::describe(underlying), underlying);
    e.path_ = std::move(path);
    return e;
}

std::optional<int> DownloadError::httpStatus() const {
    // The null check has to come first, as rethrowing a null exception_ptr is undefined.
    if (kind_ != Kind::downloadFailed || !underlying()) return std::nullopt;
    try {
        // An exception_ptr can only be inspected by rethrowing it. The match is on the domain, not
        // the type, so a wrapped HttpStatusError(404) gives 404, while errors of other domains or
        // types give nothing.
        std::rethrow_exception(underlying());
    } catch (const base::Error& e) {
        if (e.domain() == HttpStatusError::kDomain) return e.code();
    } catch (...) {}
    return std::nullopt;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError e(Kind::modelNotFound, "Model file not found: " + path);
    e.path_ = std::move(path);
    return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError e(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                 " (rate limit or server issue): " + snippet);
    e.path_ = std::move(path);
    e.detail_ = std::move(snippet);
    return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError e(Kind::invalidArtifact,
                    "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
    e.path_ = std::move(path);
    e.detail_ = std::move(reason);
    return e;
}

DownloadError DownloadError::stalled(std::string path, double window) {
    // The text shows truncated seconds while the field keeps the full value: a window of 120.9
    // prints "120s" and window() returns 120.9.
    DownloadError e(Kind::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                       wholeSecondsText(window) + "s); cancelled for retry.");
    e.path_ = std::move(path);
    e.window_ = window;
    return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError e(Kind::networkDisabled, "Ossavin offline mode: " + operation + " blocked");
    e.path_ = std::move(operation);
    return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    // The names are joined in the order given, so {"a", "b"} ends the message with "a, b".
    DownloadError e(Kind::modelMissing,
                    "Ossavin offline mode: required models missing for " + repo + ": " + joined(missing, ", "));
    e.path_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

}  // namespace ossavin
