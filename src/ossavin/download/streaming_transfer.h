#pragma once
// One HTTP transfer streamed into a partial file, with a stall watchdog.
//
// A 2xx response opens the file: a 206 appends after resumeOffset and is
// accepted only when its Content-Range starts there and it carries the
// validator the request's If-Range named (a server that ignores If-Range
// would otherwise splice two versions); any other 2xx rewrites the file from
// byte 0. The file is never opened through a link: the partial file is
// appended to only when it is a regular file, and rewritten by removing
// whatever is there and creating it anew. Nothing past the expected size is
// written: the listed size when known, else the size the response announces,
// else limits.maxFileBytes. Other statuses write nothing; the caller judges
// them. The watchdog (stall_watchdog.h) ends the transfer when fewer than
// minStallBytes arrive in one window.

#include "ossavin/download/download_context.h"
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
    std::optional<std::string> ifRange;  // the validator a resumed request sent
    std::int64_t expectedSize = -1;      // the listed size; < 1 when unknown
    std::string path;                    // repository path, for messages and errors
    std::int64_t minStallBytes = 0;
    double stallWindow = 0;
    std::optional<platform::HttpSessionConfig> configuration;  // default: the context's session
    ByteProgressCallback onProgress;
    std::function<void(const platform::HttpResponseHead&)> onResponse;  // every final response, before its body
};

// The validator a response offers for resuming: a strong ETag, else
// Last-Modified, else nothing.
std::optional<std::string> resumeValidator(const platform::HttpResponseHead& response);

// Runs the transfer on the calling thread, the watchdog on the context's
// clock. Throws DownloadError::stalled, the file error of a failed open or
// write, DownloadError::invalidArtifact for a 206 that starts elsewhere or
// belongs to another version and for a body longer than expected, and the
// transport's HttpError (cancellation included: code -999, or
// base::CancellationError when cancelled before it started).
StreamTransferResult streamDownload(const DownloadContext& context, const StreamTransferRequest& transfer);

}  // namespace ossavin
