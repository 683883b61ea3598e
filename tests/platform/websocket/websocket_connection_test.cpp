/*
 * Checks the WebSocket client over loopback, mostly against a CloudServer whose responder accepts
 * or refuses the upgrade; raw listening sockets take its place where the peer must fail a TLS
 * handshake or stay silent. Outcomes are compared by the kind carried in WebSocketError: failureOf
 * reduces a failing connect to that kind, while tests that need the status, the body or an open
 * connection catch the error themselves. Responders are set before connecting, since they decide
 * the upgrade. After an accepted upgrade the first receive yields the server's session.created
 * event, unless setRealtimeOpening({}) has taken it away.
 */
#include "platform/websocket/websocket_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "base/concurrency/task.h"
#include "support/cloud_server/cloud_server.h"
#include "support/common/poll.h"

namespace platform {
namespace {

using test_support::CloudReply;
using test_support::CloudRequest;
using test_support::CloudServer;
using test_support::RealtimeAction;
using Kind = WebSocketError::Kind;

// Counts the entries of /proc/self/fd, Linux's listing of this process's open descriptors. The
// descriptor that the iteration itself opens is counted too, so the result is meant for comparing
// two calls, not as an absolute number.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A loopback port with nothing listening on it.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname
    // then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is stored in network byte order. The socket is closed by now and was never
    // listening, so a connect to this port is refused unless another process takes it in the
    // meantime.
    return ntohs(addr.sin_port);
}

// Returns the kind of the WebSocketError that connect throws. If connect succeeds, the test is
// marked as failed and Kind::closed is returned merely to have a value; exceptions of other types
// pass through to the caller.
Kind failureOf(const WebSocketRequest& request) {
    try {
        WebSocketConnection::connect(request);
    } catch (const WebSocketError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "connected to " << request.url;
    return Kind::closed;
}

TEST(WebSocketConnectionTest, RefusesAddressesItMustNotUse) {
    CloudServer server;
    const struct {
        const char* url;
        Kind kind;
    } cases[] = {
        {"http://127.0.0.1/v1/realtime", Kind::invalidURL},
        {"not a url", Kind::invalidURL},
        {"ws://example.com/v1/realtime", Kind::insecure},
        {"ws://10.0.0.1:8080/v1/realtime", Kind::insecure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(failureOf({c.url, {}, {}}), c.kind);
    }
    EXPECT_TRUE(server.requests().empty());
}

// A wss:// address speaks TLS even on loopback: a peer that answers in plain
// HTTP fails the handshake, and nothing is sent in the clear.
TEST(WebSocketConnectionTest, WssAlwaysSpeaksTls) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening before the client starts lets the kernel queue the connection even if the peer
    // thread has not reached accept yet.
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string received;
    // The peer thread writes received and the test reads it after join, so no lock is needed.
    std::thread peer([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) received.assign(buffer, static_cast<std::size_t>(n));
        const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    WebSocketRequest request{"wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/realtime",
                             {{"Authorization", "Bearer secret-token"}},
                             {}};
    // The peer's bytes are a valid HTTP 400, yet the result must be connectFailed and not
    // upgradeRefused: the handshake fails before the client reads any HTTP.
    EXPECT_EQ(failureOf(request), Kind::connectFailed);
    peer.join();
    ::close(listener);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0], '\x16');  // a TLS handshake record
    EXPECT_EQ(received.find("secret-token"), std::string::npos);
}

TEST(WebSocketConnectionTest, RefusedUpgradeKeepsStatusAndBoundedBody) {
    CloudServer server;
    // The body is a hundred times the limit set below. The client must cut it to the first 1000
    // bytes and still report the refusal with its status, not fail over the size.
    server.setResponder([](const CloudRequest&) { return CloudReply::json(std::string(100'000, 'x'), 429); });
    WebSocketRequest request{server.realtimeUrl(), {{"Authorization", "Bearer token"}}, {}};
    request.limits.maximumRefusalBodyBytes = 1000;
    try {
        WebSocketConnection::connect(request);
        FAIL() << "connected";
    } catch (const WebSocketError& error) {
        EXPECT_EQ(error.kind(), Kind::upgradeRefused);
        EXPECT_EQ(error.httpStatus(), 429);
        EXPECT_EQ(error.httpBody(), std::string(1000, 'x'));
    }
    // Exactly one request shows that a 429 is not retried behind the caller's back.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer token");
}

// Every failed opening gives back its socket (and its I/O thread).
TEST(WebSocketConnectionTest, FailedConnectsReleaseTheirSockets) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::json("{}", 503); });
    const std::string refused = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/v1/realtime";
    // Warm up whatever the runtime opens once (resolver, epoll).
    failureOf({refused, {}, {}});
    failureOf({server.realtimeUrl(), {}, {}});
    // The attempt on the closed port never reaches the server, so a single request is what the
    // warm-up leaves. Waiting for it keeps the baseline below from being taken too early.
    ASSERT_TRUE(test_support::pollUntil([&] { return server.requests().size() == 1; }));
    const auto before = openDescriptors();
    // Each round fails once before and once after a TCP connection exists. Over 20 rounds that is
    // 40 failed openings, so a leak of one descriptor per opening would stand 40 above the
    // baseline.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(failureOf({refused, {}, {}}), Kind::connectFailed);
        EXPECT_EQ(failureOf({server.realtimeUrl(), {}, {}}), Kind::upgradeRefused);
    }
    // The server closes its side on its own schedule; ours must all be gone.
    EXPECT_TRUE(test_support::pollUntil([&] { return openDescriptors() <= before; }, std::chrono::seconds(5)))
        << openDescriptors() << " descriptors open, " << before << " before";
}

TEST(WebSocketConnectionTest, ReceiveWaitLimitAndClose) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::upgrade(); });
    server.setRealtimeResponder([](const std::string& message) {
        return std::vector<RealtimeAction>{RealtimeAction::event("echo:" + message)};
    });
    auto connection = WebSocketConnection::connect({server.realtimeUrl(), {}, {}});
    // The opening event comes before anything is sent, so it has to be read first or it would be
    // taken for the echo.
    EXPECT_EQ(connection->receive().data, R"({"type":"session.created","session":{"id":"sess_1"}})");
    connection->send({WebSocketMessage::Kind::text, "ping"});
    const auto echo = connection->receive();
    EXPECT_EQ(echo.kind, WebSocketMessage::Kind::text);
    EXPECT_EQ(echo.data, "echo:ping");
    try {
        // The server speaks only in reply to a message and none is outstanding, so this wait has
        // to run out.
        connection->receive(std::chrono::milliseconds(100));
        FAIL() << "a message arrived";
    } catch (const WebSocketError& error) {
        EXPECT_EQ(error.kind(), Kind::timedOut);
    }
    // A timed-out receive ends the connection rather than leaving it for another try, so even a
    // send now throws.
    EXPECT_THROW(connection->send({WebSocketMessage::Kind::text, "late"}), WebSocketError);
}

// A stop request ends an opening that the server never answers, and a
// receive that no message ends, at once and as a cancellation.
TEST(WebSocketConnectionTest, StopRequestsEndTheOpeningAndAReceive) {
    // Accepts the connection (the kernel's backlog does) and never answers the upgrade.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept, so the two opening cases may both sit in this queue; a backlog of
    // 4 has room for them.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::upgrade(); });
    // With no opening event there is nothing to read, so the receive cases really block.
    server.setRealtimeOpening({});

    const struct {
        const char* name;
        bool opening;  // else a receive on an open connection
        bool byTask;   // else the request's or receive's own token
    } cases[] = {
        {"opening, own token", true, false},
        {"opening, task token", true, true},
        {"receive, own token", false, false},
        {"receive, task token", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        std::unique_ptr<WebSocketConnection> open;
        // The receive cases connect outside work, so the stop request can hit nothing but the
        // receive.
        if (!c.opening) open = WebSocketConnection::connect({server.realtimeUrl(), {}, {}});
        // Runs inside the task or on this thread, depending on the case. In the task cases nobody
        // requests a stop on the source whose token is passed here, so the cancellation has to
        // arrive through the task.
        const auto work = [&] {
            if (c.opening) {
                WebSocketRequest request{
                    "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/realtime", {}, {}};
                request.stopToken = stop.get_token();
                WebSocketConnection::connect(request);
            } else {
                open->receive(std::nullopt, stop.get_token());
            }
        };
        std::exception_ptr error;
        const auto started = std::chrono::steady_clock::now();
        if (c.byTask) {
            base::Task<void> task(work);
            // The pause gives work time to get into its blocking wait; a cancel before that would
            // test an early check instead.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            task.cancel();
            try {
                task.wait();
            } catch (...) {
                error = std::current_exception();
            }
        } else {
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                stop.request_stop();
            });
            // Catching here makes sure the join below is reached; destroying a joinable
            // std::thread would terminate the process.
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            stopper.join();
        }
        // The opening would wait 60 s and the receive for ever.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // Rethrowing a null exception_ptr is undefined behaviour, so a work that returned normally
        // must stop the test here.
        ASSERT_TRUE(error);
        // The error has to satisfy both views: generic code sees a cancellation, and WebSocket
        // callers see a WebSocketError of kind cancelled.
        EXPECT_TRUE(base::isCancellation(error)) << base::describe(error);
        try {
            std::rethrow_exception(error);
        } catch (const WebSocketError& e) {
            EXPECT_EQ(e.kind(), Kind::cancelled);
        } catch (...) {
            ADD_FAILURE() << "not a WebSocketError";
        }
    }
    ::close(listener);
}

TEST(WebSocketConnectionTest, CloseSendsItsCodeAndWakesAReceive) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::upgrade(); });
    auto connection = WebSocketConnection::connect({server.realtimeUrl(), {}, {}});
    connection->receive();  // session.created
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Called while the main thread is normally blocked in receive on the same connection, so
        // close has to work across threads and wake it.
        connection->close(1001);
    });
    try {
        connection->receive();
        ADD_FAILURE() << "a message arrived";
    } catch (const WebSocketError& error) {
        EXPECT_EQ(error.kind(), Kind::closed);
    }
    // The closer uses the connection, so it must finish before the reset below destroys it.
    closer.join();
    connection.reset();
    // The server notices the end on its own schedule, so the close code is read only after it has
    // marked the connection as ended.
    ASSERT_TRUE(test_support::pollUntil([&] { return server.realtimeConnections().at(0).ended; }));
    EXPECT_EQ(server.realtimeConnections()[0].closeCode, 1001);
}

}  // namespace
}  // namespace platform
