#pragma once
// The shared vocabulary of the download stack: the tuning record, progress
// values and the one error type with its user-facing texts.

#include "base/error/error.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ossavin {

struct DownloadConfig {
    double timeout = 1800;                 // seconds, idle timeout of every file request
    std::int64_t minStallBytes = 1048576;  // fewest bytes per stall window; <= 0 turns the watchdog off
    double stallWindow = 120;              // seconds; <= 0 turns the watchdog off
    int maxConcurrentFiles = 4;            // sub-directory downloads only

    static DownloadConfig defaultConfig() { return DownloadConfig{}; }
    bool operator==(const DownloadConfig&) const = default;
};

struct DownloadPhase {
    struct Listing {
        bool operator==(const Listing&) const = default;
    };
    struct Downloading {
        int completedFiles = 0;
        int totalFiles = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Compiling {
        std::string modelName;
        bool operator==(const Compiling&) const = default;
    };
    std::variant<Listing, Downloading, Compiling> value;

    static DownloadPhase listing() { return {Listing{}}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Downloading{completedFiles, totalFiles}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Compiling{std::move(modelName)}}; }
    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
    bool operator==(const DownloadProgress&) const = default;
};

// Called on whichever thread does the work.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// A stall window as the error and the log line print it: truncated to whole
// seconds ("120" for 120.9); a window that is not a number prints "0".
std::string wholeSecondsText(double seconds);

// The error an HTTP status outside 200 to 299 becomes inside downloadFailed:
// domain "HTTP", the status as its code.
class HttpStatusError : public base::Error {
public:
    static constexpr const char* kDomain = "HTTP";
    explicit HttpStatusError(int status);
};

class DownloadError : public base::Error {
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
    };

    static constexpr const char* kDomain = "Ossavin.DownloadError";

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    Kind kind() const noexcept { return kind_; }
    int statusCode() const noexcept { return statusCode_; }
    const std::string& path() const noexcept { return path_; }      // path, repo or operation
    const std::string& detail() const noexcept { return detail_; }  // message, snippet or reason
    double window() const noexcept { return window_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }
    // downloadFailed: the underlying error (also the cause).
    const std::exception_ptr& underlying() const noexcept { return cause(); }
    // downloadFailed: the status of its underlying HTTP error, when it is one.
    std::optional<int> httpStatus() const;

private:
    DownloadError(Kind kind, const std::string& message, std::exception_ptr cause = nullptr);

    Kind kind_;
    int statusCode_ = 0;
    std::string path_;
    std::string detail_;
    double window_ = 0;
    std::vector<std::string> missing_;
};

}  // namespace ossavin
