/*
 * Checks the URL helpers as plain functions, and the HTTP client against a local server that
 * records requests and can misbehave on a chosen path. A client test sets up files, routes or
 * faults on the server and builds a request. It then either streams the reply through handlers
 * with performHttp or collects it with fetchHttp. The outcome is a response or an HttpError whose
 * kind is compared, and the recorded requests show what was really sent. An HTTP error status such
 * as 404 counts as a response, not as an error.
 */
#include "platform/http/http_client.h"
#include "platform/http/url.h"

#include "base/concurrency/task.h"

#include "support/hub_server/hub_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using platform::HttpError;
using test_support::Fault;
using test_support::HubServer;
using test_support::RawResponse;
using test_support::RecordedRequest;

namespace {

TEST(Url, ParsesOriginsAndLoopbackHosts) {
    struct Case {
        const char* text;
        const char* origin;  // nullptr: does not parse
    };
    // An origin is written in one form so that two can be compared as text: scheme and host in
    // lower case and the port spelled out, so https without a port gains :443. Brackets around an
    // IPv6 host stay. A relative path, an empty text or a raw space gives no origin.
    const Case cases[] = {
        {"https://hub.example/a/b", "https://hub.example:443"},
        {"HTTP://LocalHost:8080/x?y=1", "http://localhost:8080"},
        {"http://[::1]:9/", "http://[::1]:9"},
        {"https://hub.example:443/", "https://hub.example:443"},
        {"relative/path", nullptr},
        {"", nullptr},
        {"https://hub.example/a b", nullptr},
    };
    for (const auto& c : cases) {
        auto origin = platform::originOf(c.text);
        if (c.origin)
            EXPECT_EQ(origin, std::optional<std::string>(c.origin)) << c.text;
        else
            EXPECT_FALSE(origin) << c.text;
    }

    for (const char* host : {"localhost", "127.0.0.1", "127.255.0.9", "::1", "[::1]", "api.localhost"})
        EXPECT_TRUE(platform::isLoopbackHost(host)) << host;
    // Near misses that a comparison by prefix would let through: an address of three parts, and
    // names or numbers that merely begin like a loopback host.
    for (const char* host :
         {"128.0.0.1", "127.0.0", "localhost.example", "10.0.0.1", "127.0.0.1.example", "1270.0.0.1"})
        EXPECT_FALSE(platform::isLoopbackHost(host)) << host;
}

TEST(Url, PercentEncodesPathsKeepingSeparators) {
    EXPECT_EQ(platform::percentEncodePath("Encoder.mlmodelc/weights/weight.bin"),
              "Encoder.mlmodelc/weights/weight.bin");
    // The letter ü is two bytes in UTF-8, C3 and BC, and each is encoded on its own. The slash
    // stays, since it separates path segments.
    EXPECT_EQ(platform::percentEncodePath("my file/ü.json"), "my%20file/%C3%BC.json");
    // Left as they are, these would start a query, a fragment or an escape and change which file
    // is asked for.
    EXPECT_EQ(platform::percentEncodePath("a?b#c%d"), "a%3Fb%23c%25d");
    EXPECT_EQ(platform::percentDecode("my%20file/%C3%BC.json"), "my file/ü.json");
    // A percent sign without two hex digits after it is kept as it stands, so decoding does not
    // fail on it.
    EXPECT_EQ(platform::percentDecode("100%"), "100%");
}

TEST(Url, ResolvesRedirectReferences) {
    // A reference with a leading slash replaces the whole path, a bare one replaces only the last
    // segment, so /a/b with c gives /a/c, and a full URL replaces everything.
    EXPECT_EQ(platform::resolveUrl("http://127.0.0.1:5/a/b", "/c"), std::optional<std::string>("http://127.0.0.1:5/c"));
    EXPECT_EQ(platform::resolveUrl("http://127.0.0.1:5/a/b", "c"),
              std::optional<std::string>("http://127.0.0.1:5/a/c"));
    EXPECT_EQ(platform::resolveUrl("http://127.0.0.1:5/a", "https://other.example/x"),
              std::optional<std::string>("https://other.example/x"));
}

class HttpClientTest : public ::testing::Test {
protected:
    // The framework builds a new fixture for every test, so each starts with its own server and no
    // recorded requests.
    HubServer server;
    platform::HttpSessionConfig session;

    platform::HttpRequest request(const std::string& path) {
        platform::HttpRequest r;
        r.url = server.baseUrl() + path;
        // Seconds without progress, not a limit on the whole transfer. Tests about time-outs set
        // their own value.
        r.timeout = 10;
        return r;
    }
};

TEST_F(HttpClientTest, StreamsHeadBeforeBodyAndDoesNotJudgeStatus) {
    server.addFile("o/r", "main", "f.bin", test_support::patternFile(300000, 7, "\"e1\""));
    std::vector<std::string> events;
    std::string body;
    platform::HttpTransferHandlers handlers;
    handlers.onResponse = [&](const platform::HttpResponseHead& head) {
        events.push_back("head " + std::to_string(head.status));
        EXPECT_EQ(head.expectedContentLength, 300000);
        EXPECT_EQ(head.headers.get("etag"), std::optional<std::string>("\"e1\""));
        return true;
    };
    handlers.onData = [&](const char* d, std::size_t n) {
        // How many pieces the body arrives in is not fixed, so a run of them is noted once. Only
        // the order of head and data is compared.
        if (events.back() != "data") events.push_back("data");
        body.append(d, n);
        return true;
    };
    auto head = platform::performHttp(request(HubServer::resolvePath("o/r", "main", "f.bin")), session, handlers);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(events, (std::vector<std::string>{"head 200", "data"}));
    EXPECT_EQ(body, test_support::patternBytes(300000, 7));

    // The missing file comes back as an ordinary response with its status and body, and it is left
    // to the caller to judge it.
    auto missing = platform::fetchHttp(request("/o/r/resolve/main/none"), session);
    EXPECT_EQ(missing.head.status, 404);
    EXPECT_EQ(std::string(missing.body.begin(), missing.body.end()), "Entry not found");
}

TEST_F(HttpClientTest, BodiesKeptInMemoryAreCapped) {
    server.addFile("o/r", "main", "f.bin", test_support::patternFile(5000, 3));
    const std::string path = HubServer::resolvePath("o/r", "main", "f.bin");
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::size_t cap;
        bool refused;
    };
    // The cap is inclusive: 5000 bytes pass a cap of 5000 and fail one of 4999. Where no length is
    // announced, going over can only be noticed while the body arrives, so those cases use a cap
    // of 4000 that is crossed partway.
    const Case cases[] = {
        {"announced length over the cap", std::nullopt, 4999, true},
        {"exactly the cap", std::nullopt, 5000, false},
        {"no length, body runs over", Fault::cutAfter(5000, false), 4000, true},
        {"chunked body runs over", Fault::chunkedBody(), 4000, true},
        {"chunked body within the cap", Fault::chunkedBody(), 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) server.addFault(path, *c.fault);
        platform::HttpFetchOptions options;
        options.maxBodyBytes = c.cap;
        try {
            auto response = platform::fetchHttp(request(path), session, options);
            // Reached only if fetchHttp did not throw, so a case that should be refused fails
            // here.
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(std::string(response.body.begin(), response.body.end()), test_support::patternBytes(5000, 3));
            EXPECT_EQ(response.head.chunked, c.fault && c.fault->chunked);
        } catch (const HttpError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.kind(), HttpError::Code::dataLengthExceedsMaximum);
            // The number is pinned as well as the kind, so renumbering the enumeration would fail
            // here.
            EXPECT_EQ(e.code(), -1103);
        }
    }
}

TEST_F(HttpClientTest, CredentialsStayOnTheirOriginAcrossRedirects) {
    server.setRoute("/target", [](const RecordedRequest&) { return RawResponse{200, {}, "ok"}; });
    server.addFault("/same", Fault::redirect("/target"));
    // The other origin's requests are recorded by this same server, which is why both hops appear
    // in one list below.
    server.addFault("/cross", Fault::redirect(server.otherOriginBaseUrl() + "/target"));

    for (const char* start : {"/same", "/cross"}) {
        // Each round looks at requests 0 and 1, so those of the round before must go.
        server.clearRequests();
        auto r = request(start);
        r.authorization = "Bearer secret";
        r.authorizationOrigin = *platform::originOf(server.baseUrl());
        r.headers.set("Cookie", "session=1");
        // An ordinary header has to survive both redirects, which shows that only credentials are
        // dropped and not all headers.
        r.headers.set("X-Plain", "kept");
        auto response = platform::fetchHttp(r, session);
        EXPECT_EQ(response.head.status, 200) << start;

        auto reqs = server.requests();
        // Stops the test if the count is wrong, because the lines below index both entries.
        ASSERT_EQ(reqs.size(), 2u) << start;
        EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer secret"));
        bool sameOrigin = std::string(start) == "/same";
        EXPECT_EQ(reqs[1].header("Authorization").has_value(), sameOrigin) << start;
        EXPECT_EQ(reqs[1].header("Cookie").has_value(), sameOrigin) << start;
        EXPECT_EQ(reqs[1].header("X-Plain"), std::optional<std::string>("kept")) << start;
    }
}

// A body goes only to the origin it was meant for: a redirect that would
// repeat it elsewhere fails before anything reaches the other origin.
TEST_F(HttpClientTest, BodiesAreNotRedirectedToAnotherOrigin) {
    server.setRoute("/target", [](const RecordedRequest&) { return RawResponse{200, {}, "ok"}; });
    const struct {
        const char* name;
        int status;
        bool crossOrigin;
        // A 303 to another origin may be followed because it becomes a GET without the body. The
        // 301 and 302 cases are refused even though many clients would turn the POST into a GET as
        // well. On the same origin, a 307 repeats the POST.
        const char* followedWith;  // nullptr: refused
    } cases[] = {
        {"302 to another origin", 302, true, nullptr},
        {"307 to another origin", 307, true, nullptr},
        {"308 to another origin", 308, true, nullptr},
        {"301 to another origin", 301, true, nullptr},
        {"303 to another origin drops the body", 303, true, "GET"},
        {"307 on the same origin", 307, false, "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        // The same-origin case sends a bare /target as its location, so it also covers a relative
        // redirect.
        server.addFault(
            "/upload",
            Fault::redirect((c.crossOrigin ? server.otherOriginBaseUrl() : std::string()) + "/target", c.status));
        auto r = request("/upload");
        r.method = "POST";
        r.body = "private audio";
        try {
            const auto response = platform::fetchHttp(r, session);
            // Must stop the test when a refusal was expected, because followedWith is null then
            // and is compared as a text below.
            ASSERT_TRUE(c.followedWith);
            EXPECT_EQ(response.head.status, 200);
            ASSERT_EQ(server.requests().size(), 2u);
            EXPECT_EQ(server.requests()[1].method, c.followedWith);
        } catch (const HttpError& e) {
            EXPECT_FALSE(c.followedWith) << e.what();
            EXPECT_EQ(e.kind(), HttpError::Code::redirectToOtherOrigin);
            // One recorded request means that the refusal came before the other origin was
            // contacted at all.
            EXPECT_EQ(server.requests().size(), 1u) << "the other origin was asked";
        }
    }
}

TEST_F(HttpClientTest, ScopedAuthorizationIsNotSentToAnotherOrigin) {
    server.setRoute("/x", [](const RecordedRequest&) { return RawResponse{200, {}, "ok"}; });
    platform::HttpRequest r;
    // No redirect is involved here: the very first request already goes to an origin other than
    // the one the authorization belongs to, so the header must be left out from the start.
    r.url = server.otherOriginBaseUrl() + "/x";
    r.authorization = "Bearer secret";
    r.authorizationOrigin = *platform::originOf(server.baseUrl());
    platform::fetchHttp(r, session);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(server.requests()[0].header("Authorization"));
}

TEST_F(HttpClientTest, RequestsGoThroughTheProxyOfTheirScheme) {
    server.setRoute("/x", [](const RecordedRequest&) { return RawResponse{200, {}, "via proxy"}; });
    platform::HttpRequest r;
    // A name below .localhost counts as loopback, so plain http is allowed and the request gets as
    // far as choosing a proxy.
    r.url = "http://models.localhost:9/x";  // never contacted directly
    session.httpProxy = platform::HttpProxy{"127.0.0.1", server.port()};
    auto response = platform::fetchHttp(r, session);
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), "via proxy");
    ASSERT_EQ(server.requestCount(), 1u);
    // A request through a proxy names the full URL, so the server can tell it from a direct one.
    EXPECT_EQ(server.requests()[0].proxiedUrl, "http://models.localhost:9/x");

    // A proxy for https only leaves plain http requests direct.
    server.clearRequests();
    // The reset removes the http proxy set above, which would otherwise still carry the next
    // request.
    session = {};
    session.httpsProxy = platform::HttpProxy{"127.0.0.1", 1};
    platform::fetchHttp(request("/x"), session);
    ASSERT_EQ(server.requestCount(), 1u);
    // An empty proxiedUrl shows that the request came straight to the server.
    EXPECT_EQ(server.requests()[0].proxiedUrl, "");
}

TEST_F(HttpClientTest, RefusesPlainHttpOffLoopbackAndOtherSchemes) {
    struct Case {
        const char* url;
        HttpError::Code code;
    };
    // Names ending in .invalid never resolve, so the first refusal cannot depend on a host's
    // answer. The ftp URL has a host and fails for its scheme, while the file URL, which has none,
    // counts as malformed.
    const Case cases[] = {
        {"http://hub.example.invalid/file", HttpError::Code::secureConnectionRequired},
        {"ftp://127.0.0.1/file", HttpError::Code::unsupportedURL},
        {"file:///etc/passwd", HttpError::Code::badURL},
        {"not a url", HttpError::Code::badURL},
    };
    for (const auto& c : cases) {
        platform::HttpRequest r;
        r.url = c.url;
        try {
            platform::fetchHttp(r, session);
            ADD_FAILURE() << c.url;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), c.code) << c.url;
        }
    }
    // A redirect from loopback to plain http elsewhere is refused as well.
    server.addFault("/away", Fault::redirect("http://hub.example.invalid/x"));
    // The first hop is allowed, so this shows that the rule is applied again to the target of each
    // redirect and not just to the URL the caller gave.
    try {
        platform::fetchHttp(request("/away"), session);
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Code::secureConnectionRequired);
    }
}

TEST_F(HttpClientTest, TransportFailuresMapToTheirCodes) {
    server.addFile("o/r", "main", "f.bin", test_support::patternFile(100000));
    const std::string path = HubServer::resolvePath("o/r", "main", "f.bin");

    // Body cut short of its Content-Length.
    server.addFault(path, Fault::cutAfter(1000));
    std::size_t received = 0;
    platform::HttpTransferHandlers handlers;
    handlers.onData = [&](const char*, std::size_t n) {
        // Counts what was delivered before the failure. The 1000 bytes sent of 100000 reach the
        // handler although the transfer then throws, so received data is complete only once
        // performHttp returns.
        received += n;
        return true;
    };
    try {
        platform::performHttp(request(path), session, handlers);
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Code::networkConnectionLost);
    }
    EXPECT_EQ(received, 1000u);

    // Connection closed without an answer.
    server.addFault(path, Fault::drop());
    try {
        platform::fetchHttp(request(path), session);
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Code::networkConnectionLost);
    }

    // Nobody listening: a port held by a socket that never listens, so no
    // other process can take it meanwhile.
    const int reserved = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(reserved, 0);
    // The port stays 0 from the zeroed address, so bind lets the system pick a free one, and
    // getsockname below reads which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(reserved, reinterpret_cast<sockaddr*>(&address), &length), 0);
    platform::HttpRequest r;
    // The port is stored in network byte order and must be converted before it is written into the
    // URL.
    r.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
    try {
        platform::fetchHttp(r, session);
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Code::cannotConnectToHost);
    }
    ::close(reserved);
}

TEST_F(HttpClientTest, IdleTimeoutEndsASilentTransfer) {
    server.addFile("o/r", "main", "f.bin", test_support::patternFile(30));
    const std::string path = HubServer::resolvePath("o/r", "main", "f.bin");
    server.addFault(path, Fault::trickle(10, std::chrono::milliseconds(3000)));
    auto r = request(path);
    // The 0.3 s limit is a tenth of the server's 3 s pause, which leaves a wide margin on a slow
    // machine.
    r.timeout = 0.3;
    // Without the idle timeout the body would simply arrive, 3 s later.
    try {
        platform::fetchHttp(r, session);
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Code::timedOut);
    }
}

// A body that keeps dripping never trips the idle timeout (5 s here, against
// 200 ms between bytes); the session's resource timeout ends the exchange.
TEST_F(HttpClientTest, ResourceTimeoutEndsADrippingTransfer) {
    server.addFile("o/r", "main", "f.bin", test_support::patternFile(40));
    const std::string path = HubServer::resolvePath("o/r", "main", "f.bin");
    // The 40 bytes come 10 at a time with 200 ms between them, so a transfer takes more than half
    // a second. A limit of 0.3 s cuts it off, 30 s does not, and 0 means no limit.
    const struct {
        const char* name;
        double resourceTimeout;
        bool timesOut;
    } cases[] = {
        {"no resource timeout", 0, false},
        {"longer than the transfer", 30, false},
        {"shorter than the transfer", 0.3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.addFault(path, Fault::trickle(10, std::chrono::milliseconds(200)));
        auto r = request(path);
        r.timeout = 5;
        // The limit is set on a copy, so the fixture's own session stays as it was for the other
        // cases.
        platform::HttpSessionConfig limited = session;
        limited.resourceTimeout = c.resourceTimeout;
        try {
            const auto response = platform::fetchHttp(r, limited);
            EXPECT_FALSE(c.timesOut);
            EXPECT_EQ(response.body.size(), 40u);
        } catch (const HttpError& e) {
            EXPECT_TRUE(c.timesOut) << e.what();
            // Both time-outs give the same kind, so a caller cannot tell from it which one ended
            // the exchange.
            EXPECT_EQ(e.kind(), HttpError::Code::timedOut);
        }
    }
}

TEST_F(HttpClientTest, CancellationStopsATransferPromptly) {
    server.addFile("o/r", "main", "f.bin", test_support::patternFile(1000000));
    const std::string path = HubServer::resolvePath("o/r", "main", "f.bin");
    // A megabyte at 100 bytes every 50 ms would take over eight minutes, so only cancelling can
    // end these transfers in time. The fault repeats because the same path is requested three
    // times below.
    server.addFault(path, Fault::trickle(100, std::chrono::milliseconds(50)).repeating());

    // From another thread, through the stop token.
    std::stop_source source;
    // `finished` lets the canceller leave its loop if the transfer ends before any data arrives;
    // without it, the join below could wait for ever.
    std::atomic<bool> receiving{false}, finished{false};
    std::atomic<std::chrono::steady_clock::time_point> stopped{};
    std::thread canceller([&] {
        while (!receiving && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The time is taken before the stop is requested, so the measured delay covers the whole
        // reaction.
        stopped = std::chrono::steady_clock::now();
        source.request_stop();
    });
    platform::HttpTransferHandlers handlers;
    handlers.stopToken = source.get_token();
    handlers.onData = [&](const char*, std::size_t) {
        receiving = true;
        return true;
    };
    // The error is kept and checked only after the join, because a failed assertion returns from
    // the test and would leave the thread joinable.
    std::exception_ptr error;
    try {
        platform::performHttp(request(path), session, handlers);
    } catch (...) {
        error = std::current_exception();
    }
    finished = true;
    canceller.join();
    auto elapsed = std::chrono::steady_clock::now() - stopped.load();
    ASSERT_TRUE(error);
    EXPECT_TRUE(base::isCancellation(error));
    EXPECT_LT(elapsed, std::chrono::seconds(2));

    // From the current task.
    {
        // No stop token is passed here: the transfer has to notice by itself that the task it runs
        // in was cancelled.
        base::Task<void> task([&] { platform::performHttp(request(path), session, {}); });
        // Gives the request time to get under way, so that the cancellation meets a running
        // transfer.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto cancelled = std::chrono::steady_clock::now();
        task.cancel();
        try {
            // Waiting on the task rethrows the error it ended with, which is how the HttpError
            // reaches this thread.
            task.wait();
            ADD_FAILURE();
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Code::cancelled);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
    }

    // From a handler.
    platform::HttpTransferHandlers refusing;
    // Returning false from a handler ends the transfer, and the caller sees the same kind of error
    // as for a cancelled task.
    refusing.onResponse = [](const platform::HttpResponseHead&) { return false; };
    try {
        platform::performHttp(request(path), session, refusing);
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Code::cancelled);
    }
}

}  // namespace
