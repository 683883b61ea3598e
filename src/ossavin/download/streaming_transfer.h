#pragma once
// One HTTP transfer streamed into a partial file, with a stall watchdog.
//
// A 2xx response opens the file: a 206 appends after resumeOffset (and is
// accepted only when its Content-Range starts there), any other 2xx rewrites
// it from byte 0. Other statuses write nothing; the caller judges them. The
// watchdog ends the transfer when fewer than minStallBytes arrive in one
// window (measured from the first byte of the response, resumed prefix
// excluded); it is off when minStallBytes < 1 or stallWindow <= 0.

#include "base/time/clock.h"
#include "ossavin/download/progress_reporter.h"
#include "platform/http/http_client.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ossavin {

struct StreamTransferResult {
    platform::HttpResponseHead response;
    std::int64_t bytesWritten = 0;    // bytes in the file counted from byte 0 (2xx only)
    std::int64_t expectedTotal = -1;  // full length of the file when known
};

struct StreamTransferRequest {
    platform::HttpRequest request;
    std::filesystem::path destination;
    std::int64_t resumeOffset = 0;
    std::string path;  // repository path, for messages and errors
    std::int64_t minStallBytes = 0;
    double stallWindow = 0;
    std::optional<platform::HttpSessionConfig> configuration;  // default: the hub session
    ByteProgressCallback onProgress;
    std::function<void(const platform::HttpResponseHead&)> onResponse;  // every final response, before its body
    base::Clock* clock = nullptr;  // the watchdog's clock; default: the continuous clock
};

// Runs the transfer on the calling thread. Throws DownloadError::stalled,
// the file error of a failed write, DownloadError::invalidArtifact for a 206
// that starts elsewhere, the transport's HttpError (cancellation included:
// code -999, or base::CancellationError when cancelled before it started).
StreamTransferResult streamDownload(const StreamTransferRequest& transfer);

}  // namespace ossavin
