#pragma once
// Transport failures of the HTTP layer. The codes are the URL-loading error
// codes that the speech package's retry policy classifies (timed out -1001,
// cannot connect -1004, ...); a cancelled transfer has the code -999 and
// carries a base::CancellationError as its cause, so base::isCancellation
// recognises it through the chain.

#include "base/error/error.h"

namespace platform {

class HttpError : public base::Error {
public:
    enum class Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        // A redirect would have carried the request body to another origin.
        redirectToOtherOrigin = -1010,
        badServerResponse = -1011,
        // A body longer than the caller agreed to keep.
        dataLengthExceedsMaximum = -1103,
        cannotWriteToFile = -3003,
        secureConnectionFailed = -1200,
        // Plain http to a host that is not loopback.
        secureConnectionRequired = -1022,
    };

    static constexpr const char* kDomain = "NSURLErrorDomain";

    HttpError(Code code, std::string detail = {});

    Code kind() const noexcept { return static_cast<Code>(code()); }
    // The transport's own explanation (libcurl's message), for logs.
    const std::string& detail() const noexcept { return detail_; }

    static HttpError cancelled();

private:
    std::string detail_;
};

}  // namespace platform
