#pragma once
// HTTP requests over libcurl.
//
// perform() runs one request on the calling thread and streams the response:
// the final response head goes to onResponse before any body byte, then the
// body arrives chunk by chunk in onData; nothing is buffered here. Redirects
// are followed by this layer: credentials (the scoped Authorization value and
// any Authorization, Cookie or Proxy-Authorization header the caller set) are
// sent only while the URL keeps the origin they belong to, and a redirect
// that would send the request body to another origin is refused with
// HttpError::redirectToOtherOrigin. Plain http is allowed only for loopback
// hosts; any other scheme is refused.
//
// Cancellation: a stop request on the given token (or on the current task's
// token) ends the transfer within one tick and throws HttpError::cancelled.
// A handler that returns false ends it the same way.

#include "platform/http/http_error.h"
#include "platform/http/http_headers.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {

struct HttpProxy {
    std::string host;
    int port = 0;
    bool operator==(const HttpProxy&) const = default;
};

// What a session shares between its requests: the proxies. Without a proxy
// for a scheme, requests of that scheme go direct; proxy variables of the
// environment are not read here (callers decide which ones count).
struct HttpSessionConfig {
    std::optional<HttpProxy> httpsProxy;  // used for https:// URLs
    std::optional<HttpProxy> httpProxy;   // used for http:// URLs
    int maxRedirects = 10;
    // Seconds one whole exchange (every redirect and the whole body included)
    // may take before it fails with HttpError::timedOut; 0 sets no limit. The
    // request's own timeout only bounds silence.
    double resourceTimeout = 0;
    bool operator==(const HttpSessionConfig&) const = default;
};

struct HttpRequest {
    std::string method = "GET";  // GET, HEAD, POST or DELETE (without a body)
    // The body of a POST, sent with its length. A redirect that turns the
    // request into a GET (303) drops it; one that would repeat it to another
    // origin fails with HttpError::redirectToOtherOrigin.
    std::string body;
    std::string url;
    HttpHeaders headers;
    // Idle timeout in seconds: connecting, or receiving no byte for this long, fails
    // with HttpError::timedOut.
    double timeout = 60.0;
    // An Authorization header value sent only to URLs of authorizationOrigin
    // ("scheme://host:port", see Url::origin), on the first request and on
    // redirects that stay on that origin.
    std::optional<std::string> authorization;
    std::string authorizationOrigin;
};

struct HttpResponseHead {
    int status = 0;
    HttpHeaders headers;
    std::string url;                          // the URL that answered, after redirects
    std::int64_t expectedContentLength = -1;  // from Content-Length, -1 when unknown
    // Sent with chunked transfer coding: the body's end is marked, so a body
    // that arrives whole is known to be complete even without a length.
    bool chunked = false;
};

struct HttpTransferHandlers {
    // The final response head (not redirects). Return false to cancel.
    std::function<bool(const HttpResponseHead&)> onResponse;
    // One chunk of the final response's body. Return false to cancel.
    std::function<bool(const char* data, std::size_t size)> onData;
    // Called about every tickInterval while the transfer runs. Return false to cancel.
    std::function<bool()> onTick;
    std::chrono::milliseconds tickInterval{100};
    std::stop_token stopToken;
};

// Runs the request and returns the final response head once the body is done.
// Status codes are not judged. Throws HttpError for transport failures,
// refused URLs and cancellation.
HttpResponseHead performHttp(const HttpRequest& request, const HttpSessionConfig& session,
                             const HttpTransferHandlers& handlers);

struct HttpDataResponse {
    HttpResponseHead head;
    std::vector<std::uint8_t> body;
};

struct HttpFetchOptions {
    // The most body bytes kept; a longer body (or a longer announced length)
    // ends the transfer with HttpError::dataLengthExceedsMaximum.
    std::size_t maxBodyBytes = std::size_t{64} << 20;
    std::stop_token stopToken;
    // Called about every tickInterval with the body bytes so far; false cancels.
    std::function<bool(std::size_t bodyBytes)> onTick;
    std::chrono::milliseconds tickInterval{100};
};

// Runs the request and keeps the body in memory, up to options.maxBodyBytes.
// For small documents only.
HttpDataResponse fetchHttp(const HttpRequest& request, const HttpSessionConfig& session,
                           const HttpFetchOptions& options = {});

}  // namespace platform
