/*
 * Turns batches and deletion requests into HTTP calls and reduces each outcome to a simple result.
 * An instance comes from make, which checks the URL and key first. send and deleteSupportID both
 * go through perform, which builds the request and returns the status code. Exceptions raised
 * there are caught by these two callers and become retry or false.
 */
#include "app/diagnostics/diagnostic_transport.h"

#include "base/value/uuid.h"
#include "core/diagnostics/diagnostic_json.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"

namespace vantoril::app {

// The key names must match those in decode, which requires both.
void DiagnosticBatch::encode(base::json::ObjectWriter& w) const {
    w.encode("support", support);
    w.encode("events", events);
}

DiagnosticBatch DiagnosticBatch::decode(const base::json::ObjectReader& r) {
    return DiagnosticBatch{r.required<std::string>("support"),
                           r.required<std::vector<vantoril::core::DiagnosticEnvelope>>("events")};
}

namespace {

constexpr const char* kKeyHeader = "X-Vantoril-Key";
// Answers are not read; a body longer than this ends the transfer.
constexpr std::size_t kMaximumAnswerBytes = 64 * 1024;

bool isAllowedEndpoint(const std::string& url) {
    auto parsed = platform::parseUrl(url);
    if (!parsed) return false;
    return parsed->scheme == "https" || (parsed->scheme == "http" && platform::isLoopbackHost(parsed->host));
}

}  // namespace

HttpDiagnosticTransport::HttpDiagnosticTransport(std::string eventsURL, std::string ingestKey, Timeouts timeouts)
    : eventsURL_(std::move(eventsURL)), ingestKey_(std::move(ingestKey)), timeouts_(timeouts) {}

// The constructor is private, so callers come through this check and must handle a null result.
std::unique_ptr<HttpDiagnosticTransport> HttpDiagnosticTransport::make(const std::string& eventsURL,
                                                                       const std::string& ingestKey,
                                                                       Timeouts timeouts) {
    if (ingestKey.empty() || !isAllowedEndpoint(eventsURL)) return nullptr;
    return std::unique_ptr<HttpDiagnosticTransport>(new HttpDiagnosticTransport(eventsURL, ingestKey, timeouts));
}

std::string HttpDiagnosticTransport::deletionURL(const std::string& eventsURL, const std::string& supportID) {
    auto parsed = platform::parseUrl(eventsURL);
    std::string path = parsed ? parsed->path : "/";
    // The search starts after "://", so the slashes of the scheme are not mistaken for a path such
    // as "/". What precedes the path is kept as written.
    std::string prefix = eventsURL.substr(0, eventsURL.find(path, eventsURL.find("://") + 3));
    const auto slash = path.rfind('/');
    // Cuts after the last slash: /v1/events becomes /v1/, and the result ends in /v1/support/ plus
    // the id.
    path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    return prefix + path + "support/" + supportID;
}

int HttpDiagnosticTransport::perform(const std::string& method, const std::string& url, const std::string& body) const {
    platform::HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = body;
    // The request takes seconds as a floating-point number, so 20,000 ms becomes 20.0.
    request.timeout = std::chrono::duration<double>(timeouts_.idle).count();
    if (method == "POST") request.headers.set("Content-Type", "application/json");
    request.headers.set(kKeyHeader, ingestKey_);
    // No redirect is followed, so the key never reaches another URL.
    platform::HttpSessionConfig session;
    session.maxRedirects = 0;
    platform::HttpFetchOptions options;
    options.maxBodyBytes = kMaximumAnswerBytes;
    // The idle timeout alone would let a slow but steady transfer run on, so a total deadline is
    // checked on each tick. The steady clock keeps wall-clock changes from moving it.
    const auto deadline = std::chrono::steady_clock::now() + timeouts_.total;
    options.onTick = [deadline](std::size_t) { return std::chrono::steady_clock::now() < deadline; };
    return platform::fetchHttp(request, session, options).head.status;
}

DiagnosticTransportResult HttpDiagnosticTransport::send(const DiagnosticBatch& batch) {
    std::string body;
    try {
        body = vantoril::core::DiagnosticJSON::encode(batch);
    } catch (const std::exception&) {
        // The same batch would fail to encode again, so retrying could not help.
        return DiagnosticTransportResult::rejected;
    }
    try {
        const int status = perform("POST", eventsURL_, body);
        if (status >= 200 && status <= 299) return DiagnosticTransportResult::accepted;
        if (status >= 400 && status <= 499) return DiagnosticTransportResult::rejected;
        // Statuses outside 2xx and 4xx, such as 302 or 503, keep the batch.
        return DiagnosticTransportResult::retry;
    } catch (const std::exception&) {
        // Offline, timed out, refused, a redirect: the batch is kept.
        return DiagnosticTransportResult::retry;
    }
}

bool HttpDiagnosticTransport::deleteSupportID(const std::string& supportID) {
    // The id goes into the URL path unescaped, so text that is not a UUID is refused before any
    // request is made.
    if (!base::UUID::fromString(supportID)) return false;
    try {
        const int status = perform("DELETE", deletionURL(eventsURL_, supportID), {});
        return status >= 200 && status <= 299;
    } catch (const std::exception&) {
        // A failed request and a refusal look the same to the caller, and nothing is retried here.
        return false;
    }
}

}  // namespace vantoril::app
