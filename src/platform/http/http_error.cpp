/*
 * Builds transport errors from a single code. The constructor derives the rest of the base::Error
 * from that code: label() supplies the short name, message() the sentence and causeFor() the
 * nested exception. The caller adds only a detail string, which is kept apart from the message.
 * The helpers are plain lookups without shared state, so a new code needs an entry in both
 * switches or it is reported as unknown.
 */
#include "platform/http/http_error.h"

namespace platform {

namespace {

// The strings equal the enumerator names except for secureConnectionRequired, which has a longer
// one, so a label can't always be matched back to its enumerator by name.
const char* label(HttpError::Code code) {
    switch (code) {
        case HttpError::Code::cancelled: return "cancelled";
        case HttpError::Code::badURL: return "badURL";
        case HttpError::Code::timedOut: return "timedOut";
        case HttpError::Code::unsupportedURL: return "unsupportedURL";
        case HttpError::Code::cannotFindHost: return "cannotFindHost";
        case HttpError::Code::cannotConnectToHost: return "cannotConnectToHost";
        case HttpError::Code::networkConnectionLost: return "networkConnectionLost";
        case HttpError::Code::dnsLookupFailed: return "dnsLookupFailed";
        case HttpError::Code::httpTooManyRedirects: return "httpTooManyRedirects";
        case HttpError::Code::resourceUnavailable: return "resourceUnavailable";
        case HttpError::Code::notConnectedToInternet: return "notConnectedToInternet";
        case HttpError::Code::redirectToOtherOrigin: return "redirectToOtherOrigin";
        case HttpError::Code::badServerResponse: return "badServerResponse";
        case HttpError::Code::dataLengthExceedsMaximum: return "dataLengthExceedsMaximum";
        case HttpError::Code::cannotWriteToFile: return "cannotWriteToFile";
        case HttpError::Code::secureConnectionFailed: return "secureConnectionFailed";
        case HttpError::Code::secureConnectionRequired: return "appTransportSecurityRequiresSecureConnection";
        // Without a default case, a compiler that warns about switches can point out an enumerator
        // that has no label.
        case HttpError::Code::unknown: break;
    }
    // Reached for unknown and for an integer cast to Code that matches no enumerator, so the
    // result is never null.
    return "unknown";
}

// The texts are not unique: badURL shares its wording with unsupportedURL, and cannotFindHost with
// dnsLookupFailed. Code that must tell these apart has to compare kind().
const char* message(HttpError::Code code) {
    switch (code) {
        case HttpError::Code::cancelled: return "cancelled";
        case HttpError::Code::badURL: return "unsupported URL";
        case HttpError::Code::timedOut: return "The request timed out.";
        case HttpError::Code::unsupportedURL: return "unsupported URL";
        case HttpError::Code::cannotFindHost: return "A server with the specified hostname could not be found.";
        case HttpError::Code::cannotConnectToHost: return "Could not connect to the server.";
        case HttpError::Code::networkConnectionLost: return "The network connection was lost.";
        case HttpError::Code::dnsLookupFailed: return "A server with the specified hostname could not be found.";
        case HttpError::Code::httpTooManyRedirects: return "too many HTTP redirects";
        case HttpError::Code::resourceUnavailable: return "The requested resource is unavailable.";
        case HttpError::Code::notConnectedToInternet: return "The Internet connection appears to be offline.";
        case HttpError::Code::redirectToOtherOrigin:
            return "The server redirected the request to another site; it was not sent there.";
        case HttpError::Code::badServerResponse: return "The server returned a bad response.";
        case HttpError::Code::dataLengthExceedsMaximum: return "The response exceeds the maximum allowed size.";
        case HttpError::Code::cannotWriteToFile: return "The file could not be written.";
        case HttpError::Code::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case HttpError::Code::secureConnectionRequired:
            return "The resource could not be loaded because a secure connection is required.";
        case HttpError::Code::unknown: break;
    }
    return "An unknown error occurred.";
}

// Cancellation alone gets a cause; for other codes the null exception_ptr means there is nothing
// further down the chain.
std::exception_ptr causeFor(HttpError::Code code) {
    if (code == HttpError::Code::cancelled) return std::make_exception_ptr(base::CancellationError());
    return nullptr;
}

}  // namespace

// The detail goes into detail_ and not to base::Error, so the message depends on the code alone.
// For timedOut the base receives "timedOut", -1001, "The request timed out." and a null cause.
HttpError::HttpError(Code code, std::string detail)
    : base::Error(kDomain, label(code), static_cast<int>(code), message(code), causeFor(code)),
      detail_(std::move(detail)) {}

HttpError HttpError::cancelled() { return HttpError(Code::cancelled); }

}  // namespace platform
