#include "platform/http/http_client.h"

#include "platform/http/url.h"

#include "base/concurrency/cancellation.h"
#include "base/text/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

namespace platform {

namespace {

void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One connection cache, DNS cache and TLS session cache for the process, so
// consecutive requests to one host (a repository's files) reuse connections.
struct SharedCaches {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    SharedCaches() {
        share = curl_share_init();
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SharedCaches*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<SharedCaches*>(user)->locks[data].unlock();
    }
};

CURLSH* sharedCaches() {
    static SharedCaches* caches = new SharedCaches();  // lives for the process
    return caches->share;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header and body callbacks of one hop write here.
struct HopState {
    const HttpTransferHandlers* handlers = nullptr;
    std::string url;
    HttpResponseHead head;
    bool headComplete = false;
    bool redirect = false;  // the head is a redirect to follow; its body is dropped
    bool followRedirects = true;
    bool cancelledByHandler = false;
    curl_off_t uploaded = 0;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
};

int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* hop = static_cast<HopState*>(user);
    if (uploaded != hop->uploaded) {
        hop->uploaded = uploaded;
        hop->lastActivity = std::chrono::steady_clock::now();
    }
    return 0;
}

std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<HopState*>(user);
    std::size_t total = size * count;
    hop->lastActivity = std::chrono::steady_clock::now();
    std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
        // A new response head (after a 1xx answer or from a proxy).
        hop->head = HttpResponseHead{};
        hop->head.url = hop->url;
        hop->headComplete = false;
        auto space = line.find(' ');
        int status = 0;
        if (space != std::string_view::npos) {
            auto rest = line.substr(space + 1);
            std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
        }
        hop->head.status = status;
        return total;
    }
    if (line == "\r\n" || line == "\n") {
        if (hop->head.status >= 100 && hop->head.status < 200) return total;  // interim answer
        hop->headComplete = true;
        if (auto length = hop->head.headers.get("Content-Length")) {
            std::int64_t value = -1;
            auto t = base::text::asciiTrimmed(*length);
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
            hop->head.expectedContentLength = (ec == std::errc() && p == t.data() + t.size()) ? value : -1;
        }
        // Chunked is always the last coding applied.
        if (auto coding = hop->head.headers.get("Transfer-Encoding")) {
            const std::string_view codings(*coding);
            const auto comma = codings.rfind(',');
            hop->head.chunked = equalsIgnoringCase(
                base::text::asciiTrimmed(comma == std::string_view::npos ? codings : codings.substr(comma + 1)),
                "chunked");
        }
        hop->redirect =
            hop->followRedirects && isRedirectStatus(hop->head.status) && hop->head.headers.contains("Location");
        if (!hop->redirect && hop->handlers->onResponse && !hop->handlers->onResponse(hop->head)) {
            hop->cancelledByHandler = true;
            return 0;
        }
        return total;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        hop->head.headers.add(std::string(line.substr(0, colon)), base::text::asciiTrimmed(line.substr(colon + 1)));
    return total;
}

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<HopState*>(user);
    std::size_t total = size * count;
    hop->lastActivity = std::chrono::steady_clock::now();
    if (hop->redirect || !hop->headComplete) return total;
    if (hop->handlers->onData && !hop->handlers->onData(data, total)) {
        hop->cancelledByHandler = true;
        return 0;
    }
    return total;
}

HttpError::Code mapCurlCode(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return HttpError::Code::timedOut;
        case CURLE_COULDNT_CONNECT: return HttpError::Code::cannotConnectToHost;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return HttpError::Code::cannotFindHost;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return HttpError::Code::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return HttpError::Code::secureConnectionFailed;
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpError::Code::unsupportedURL;
        case CURLE_URL_MALFORMAT: return HttpError::Code::badURL;
        case CURLE_TOO_MANY_REDIRECTS: return HttpError::Code::httpTooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return HttpError::Code::badServerResponse;
        case CURLE_ABORTED_BY_CALLBACK: return HttpError::Code::cancelled;
        default: return HttpError::Code::unknown;
    }
}

void checkUrlAllowed(const std::string& text) {
    auto url = parseUrl(text);
    if (!url) throw HttpError(HttpError::Code::badURL, text);
    if (url->scheme == "https") return;
    if (url->scheme == "http") {
        if (isLoopbackHost(url->host)) return;
        throw HttpError(HttpError::Code::secureConnectionRequired, text);
    }
    throw HttpError(HttpError::Code::unsupportedURL, text);
}

bool isCredentialHeader(std::string_view name) {
    return equalsIgnoringCase(name, "Authorization") || equalsIgnoringCase(name, "Cookie") ||
           equalsIgnoringCase(name, "Proxy-Authorization");
}

struct HopResult {
    HttpResponseHead head;
    bool redirect = false;
};

// Runs one hop; returns the finished head. Throws on transport failure or cancellation.
HopResult runHop(const HttpRequest& request, const std::string& url, const std::string& method, bool sameOriginAsFirst,
                 const HttpSessionConfig& session, const HttpTransferHandlers& handlers,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
    checkUrlAllowed(url);
    auto parsed = parseUrl(url);

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw HttpError(HttpError::Code::unknown, "curl_easy_init failed");
    CURL* h = easy.get();

    HopState hop;
    hop.handlers = &handlers;
    hop.url = url;
    hop.followRedirects = session.maxRedirects >= 0;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!sameOriginAsFirst && isCredentialHeader(name)) continue;
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    if (request.authorization && parsed && parsed->origin() == request.authorizationOrigin)
        list = curl_slist_append(list, ("Authorization: " + *request.authorization).c_str());
    // libcurl would add "Expect" and "Accept" on its own; keep requests plain.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headerList(list);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Vantoril/0.1");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &headerCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (CURLSH* share = sharedCaches()) curl_easy_setopt(h, CURLOPT_SHARE, share);
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (method == "DELETE") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        // Sending counts as activity for the idle timeout, so a slow upload is not cut off.
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progressCallback);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    // Idle timeout: connection set-up here, silence while receiving in the loop below.
    const double timeout = request.timeout > 0 ? request.timeout : 60.0;
    const auto idleLimit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(timeout * 1000.0)));

    std::string proxy;
    const auto& chosen = (parsed && parsed->scheme == "https") ? session.httpsProxy : session.httpProxy;
    if (chosen) proxy = "http://" + chosen->host + ":" + std::to_string(chosen->port);
    // An empty proxy string also stops libcurl from reading proxy variables itself.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // Nor are exclusion lists from the environment consulted.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");

    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) throw HttpError(HttpError::Code::unknown, "curl_multi_init failed");
    curl_multi_add_handle(multi.get(), h);

    bool stopped = false;
    bool idle = false;
    bool overdue = false;
    CURLcode result = CURLE_OK;
    bool done = false;
    hop.lastActivity = std::chrono::steady_clock::now();
    {
        // The caller's token and the current task's token both end the transfer.
        const std::stop_token taskToken = base::currentStopToken();
        std::stop_callback wake(handlers.stopToken, [m = multi.get()] { curl_multi_wakeup(m); });
        std::stop_callback wakeTask(taskToken, [m = multi.get()] { curl_multi_wakeup(m); });
        int running = 1;
        // Short polls keep cancellation and the idle timeout prompt; handlers
        // with a shorter tick get it.
        int tickMs = static_cast<int>(std::clamp<long long>(handlers.tickInterval.count(), 1, 50));
        while (true) {
            curl_multi_perform(multi.get(), &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    result = msg->data.result;
                    done = true;
                }
            }
            if (done || running == 0) break;
            if (handlers.stopToken.stop_requested() || taskToken.stop_requested()) {
                stopped = true;
                break;
            }
            if (handlers.onTick && !handlers.onTick()) {
                stopped = true;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - hop.lastActivity > idleLimit) {
                idle = true;
                break;
            }
            if (deadline && now > *deadline) {
                overdue = true;
                break;
            }
            curl_multi_poll(multi.get(), nullptr, 0, tickMs, nullptr);
        }
    }
    curl_multi_remove_handle(multi.get(), h);

    if (stopped || hop.cancelledByHandler) throw HttpError::cancelled();
    if (idle) throw HttpError(HttpError::Code::timedOut, "no data within the timeout");
    if (overdue) throw HttpError(HttpError::Code::timedOut, "the exchange did not end within the resource timeout");
    if (!done) throw HttpError(HttpError::Code::unknown, "transfer ended without a result");
    if (result != CURLE_OK) {
        if (handlers.stopToken.stop_requested() || base::isCancelled()) throw HttpError::cancelled();
        throw HttpError(mapCurlCode(result), curl_easy_strerror(result));
    }
    if (!hop.headComplete) throw HttpError(HttpError::Code::badServerResponse, "no response head");
    return HopResult{hop.head, hop.redirect};
}

}  // namespace

HttpResponseHead performHttp(const HttpRequest& request, const HttpSessionConfig& session,
                             const HttpTransferHandlers& handlers) {
    ensureCurlInitialised();
    auto first = parseUrl(request.url);
    if (!first) throw HttpError(HttpError::Code::badURL, request.url);
    const std::string firstOrigin = first->origin();

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (session.resourceTimeout > 0 && std::isfinite(session.resourceTimeout)) {
        deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(session.resourceTimeout));
    }

    std::string url = request.url;
    std::string method = request.method.empty() ? "GET" : request.method;
    for (int hops = 0;; ++hops) {
        bool sameOrigin = originOf(url) == firstOrigin;
        HopResult hop = runHop(request, url, method, sameOrigin, session, handlers, deadline);
        if (!hop.redirect) return hop.head;
        const HttpResponseHead& head = hop.head;
        if (hops >= session.maxRedirects) throw HttpError(HttpError::Code::httpTooManyRedirects, url);
        auto next = resolveUrl(url, head.headers.get("Location").value_or(""));
        if (!next) throw HttpError(HttpError::Code::badServerResponse, "bad redirect location");
        if (head.status == 303 && method != "HEAD") method = "GET";
        // 301, 302, 307 and 308 repeat a POST with its body: that body (audio,
        // a form) was meant for the first origin only.
        if (method == "POST" && originOf(*next) != firstOrigin) {
            throw HttpError(HttpError::Code::redirectToOtherOrigin, "a redirect would send the body elsewhere");
        }
        url = *next;
    }
}

HttpDataResponse fetchHttp(const HttpRequest& request, const HttpSessionConfig& session,
                           const HttpFetchOptions& options) {
    HttpDataResponse response;
    bool tooLong = false;
    HttpTransferHandlers handlers;
    handlers.stopToken = options.stopToken;
    if (options.onTick) handlers.onTick = [&] { return options.onTick(response.body.size()); };
    handlers.tickInterval = options.tickInterval;
    // An announced length over the limit ends the transfer before any byte.
    handlers.onResponse = [&](const HttpResponseHead& head) {
        tooLong = head.expectedContentLength >= 0 &&
                  static_cast<std::uint64_t>(head.expectedContentLength) > options.maxBodyBytes;
        return !tooLong;
    };
    handlers.onData = [&](const char* data, std::size_t size) {
        if (size > options.maxBodyBytes - response.body.size()) {
            tooLong = true;
            return false;
        }
        response.body.insert(response.body.end(), data, data + size);
        return true;
    };
    try {
        response.head = performHttp(request, session, handlers);
    } catch (const HttpError&) {
        if (tooLong)
            throw HttpError(HttpError::Code::dataLengthExceedsMaximum,
                            "body longer than " + std::to_string(options.maxBodyBytes) + " bytes");
        throw;
    }
    return response;
}

}  // namespace platform
