/*
 * Runs a WebSocket client whose blocking calls are carried out by one I/O thread per connection.
 * connect() checks the address, picks a plain or TLS stream and opens it; open, send and receive
 * then each post a handler to the I/O thread and block on a promise until it is settled. Because
 * the handlers run one after another on that thread, the state they share needs no lock. Timers
 * enforce limits by dropping the socket: the pending operation then fails, and its handler looks
 * at a flag to report the real reason. A connection dropped this way is not reopened.
 */
#include "platform/websocket/websocket_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <thread>

#include "base/concurrency/cancellation.h"
#include "platform/http/url.h"

namespace platform {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Kind = WebSocketError::Kind;

// The most one read step takes, not a limit on messages: a message of 200 KiB needs at least four
// steps.
constexpr std::size_t kReadPieceBytes = 64 * 1024;
constexpr std::chrono::seconds kClosingLimit{3};

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
constexpr bool isSecure = std::is_same_v<Stream, SecureStream>;

struct Target {
    Url url;
    std::string hostHeader;  // host[:port] as sent in the upgrade request
    std::string resource;    // path and query
};

// Throws before a thread or socket exists, so a refused address costs nothing to undo.
Target target(const WebSocketRequest& request) {
    auto url = parseUrl(request.url);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
        throw WebSocketError(Kind::invalidURL, "Not a WebSocket address");
    }
    if (url->scheme == "ws" && !isLoopbackHost(url->host)) {
        throw WebSocketError(Kind::insecure, "Plain ws:// is allowed only to this machine; use wss://");
    }
    // An upgrade request needs a path even when the address has none: an empty path with the query
    // a=1 becomes /?a=1.
    Target t{*url, {}, url->path.empty() ? "/" : url->path};
    if (!url->query.empty()) t.resource += "?" + url->query;
    // The colon of an IPv6 address would read as the start of a port, hence the brackets: host ::1
    // with port 9000 gives [::1]:9000. A negative port means the address named none, and the
    // header then leaves it out.
    const bool literalV6 = url->host.find(':') != std::string::npos;
    t.hostHeader = literalV6 ? "[" + url->host + "]" : url->host;
    if (url->port >= 0) t.hostHeader += ":" + std::to_string(url->port);
    return t;
}

// The promises and messages that handlers point to live in the frames of the blocked callers, so a
// handler must not touch them once it has settled the promise. Sends may overlap, as they queue in
// writes_, but only one receive may be under way, since reading_ holds a single promise.
template <class Stream>
class Connection final : public WebSocketConnection {
public:
    Connection(const WebSocketRequest& request, Target target)
        : limits_(request.limits),
          headers_(request.headers),
          target_(std::move(target)),
          resolver_(ioc_),
          openingTimer_(ioc_),
          readTimer_(ioc_),
          sendTimer_(ioc_),
          closingTimer_(ioc_),
          work_(net::make_work_guard(ioc_)) {
        if constexpr (isSecure<Stream>) {
            tls_.emplace(ssl::context::tls_client);
            tls_->set_default_verify_paths();
            // Makes the handshake fail when the server's certificate does not lead to a root from
            // the default paths; the match with the host name is set up in startTls.
            tls_->set_verify_mode(ssl::verify_peer);
            tls_->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1);
            stream_.emplace(ioc_, *tls_);
        } else {
            stream_.emplace(ioc_);
        }
        // Bounds what buffer_ can grow to; beyond it the read fails with message_too_big, which
        // failRead turns into messageTooLarge.
        stream_->read_message_max(limits_.maximumMessageBytes);
        stream_->auto_fragment(false);
        // Started in the body, when every member is initialised, since handlers also use those
        // declared after thread_.
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~Connection() override {
        // A closing handshake already under way gets its bounded time to finish.
        if (closingDone_.valid()) closingDone_.wait();
        // The drop makes pending operations complete with errors, and giving up the work guard
        // lets run() return once their handlers are through. Joining comes last, so no handler
        // outlives the members it uses.
        net::post(ioc_, [this] { dropNow(); });
        work_.reset();
        thread_.join();
    }

    void open(const std::stop_token& stopToken) {
        std::promise<void> done;
        auto result = done.get_future();
        net::post(ioc_, [this, &done] { startOpening(done); });
        // Posted after the start, so a token already stopped still finds the opening under way.
        const auto cancel = [this] {
            // A stop callback runs on whichever thread asks for the stop, so it only posts. Once
            // the opening has ended, failOpening finds opening_ null and does nothing.
            net::post(ioc_, [this] { failOpening(Kind::cancelled, "The opening was cancelled", {}); });
        };
        std::stop_callback byCaller(stopToken, cancel);
        std::stop_callback byTask(base::currentStopToken(), cancel);
        // Blocks until the opening is settled and rethrows its WebSocketError, if it failed.
        result.get();
    }

    // The message is not copied: the queue holds a pointer to it, which stays good because the
    // caller is blocked here until the write is settled.
    void send(const WebSocketMessage& message) override {
        std::promise<void> done;
        auto result = done.get_future();
        net::post(ioc_, [this, &message, &done] {
            if (closing_ || broken_) {
                done.set_exception(std::make_exception_ptr(WebSocketError(Kind::closed, "The connection is closed")));
                return;
            }
            writes_.push_back(Write{&message, &done, 0});
            // With an earlier write still in the queue this one just waits; the handler of that
            // write starts the next.
            if (writes_.size() == 1) startWrite();
        });
        result.get();
    }

    WebSocketMessage receive(std::optional<std::chrono::milliseconds> waitLimit, std::stop_token stopToken) override {
        std::promise<WebSocketMessage> done;
        auto result = done.get_future();
        // Handlers run in order, so a cancellation posted for this receive runs
        // before a later receive starts; by then nothing is being read.
        const auto cancel = [this] {
            net::post(ioc_, [this] {
                if (!reading_) return;
                // The reason is noted before the drop, so failRead reports a cancellation and not
                // the socket error that follows. Cancelling a receive thus ends the whole
                // connection: later sends and receives fail as closed.
                readExpiry_ = Kind::cancelled;
                dropNow();
            });
        };
        net::post(ioc_, [this, waitLimit, &done] {
            if (closing_ || broken_) {
                done.set_exception(std::make_exception_ptr(WebSocketError(Kind::closed, "The connection is closed")));
                return;
            }
            reading_ = &done;
            buffer_.clear();
            messageStarted_ = false;
            readExpiry_.reset();
            // Without a wait limit no timer runs until the first piece of a message is in.
            if (waitLimit) armReadTimer(*waitLimit, Kind::timedOut);
            readPiece();
        });
        // Set up after the post above, so even a token already stopped has its cancellation run
        // second, when reading_ is set.
        std::stop_callback byCaller(stopToken, cancel);
        std::stop_callback byTask(base::currentStopToken(), cancel);
        return result.get();
    }

    // Returns without waiting for the handshake; the destructor does the waiting. A second call
    // finds closingDone_ valid and leaves the first one's code in force.
    void close(int code) noexcept override {
        try {
            std::lock_guard lock(closeMutex_);
            if (closingDone_.valid()) return;
            auto promise = std::make_shared<std::promise<void>>();
            closingDone_ = promise->get_future();
            net::post(ioc_, [this, code, promise] {
                closingPromise_ = promise;
                // From here new sends and receives are refused, while sends queued earlier still
                // go out ahead of the close frame.
                closing_ = true;
                writes_.push_back(Write{nullptr, nullptr, code});
                if (writes_.size() == 1) startWrite();
            });
        } catch (...) {}
    }

private:
    struct Write {
        const WebSocketMessage* message;  // nullptr: the close frame
        // Null for the close frame, whose end is told through closingPromise_ instead.
        std::promise<void>* done;
        int closeCode;
    };

    auto& lowest() { return beast::get_lowest_layer(*stream_); }

    // Runs on the I/O thread: closes the socket and stops every timer, so every
    // pending operation completes with an error and the I/O thread can end.
    void dropNow() {
        broken_ = true;
        beast::error_code ignored;
        resolver_.cancel();
        openingTimer_.cancel();
        readTimer_.cancel();
        sendTimer_.cancel();
        closingTimer_.cancel();
        // The drop can run more than once, for instance from a timer and again from the
        // destructor. Shutting down a closed socket is an error, which goes into `ignored` instead
        // of being thrown.
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    // ---- opening ----

    void startOpening(std::promise<void>& done) {
        opening_ = &done;
        // One timer spans name lookup, connecting, TLS and the upgrade, so a slow step leaves less
        // time for the rest.
        openingTimer_.expires_after(limits_.openingTimeout);
        openingTimer_.async_wait([this](beast::error_code ec) {
            if (ec || !opening_) return;
            // The promise is not settled here: the drop makes the step under way fail, and its
            // handler calls failOpening, which sees this flag and reports timedOut.
            openingExpired_ = true;
            dropNow();
        });
        const std::string port = std::to_string(target_.url.effectivePort() > 0 ? target_.url.effectivePort()
                                                                                : (isSecure<Stream> ? 443 : 80));
        resolver_.async_resolve(target_.url.host, port,
                                [this](beast::error_code ec, tcp::resolver::results_type results) {
                                    if (ec) return failOpening(Kind::connectFailed, "Name lookup failed", ec);
                                    lowest().async_connect(results, [this](beast::error_code ec, auto) {
                                        if (ec) return failOpening(Kind::connectFailed, "Could not connect", ec);
                                        startTls();
                                    });
                                });
    }

    void startTls() {
        if constexpr (isSecure<Stream>) {
            auto& tls = stream_->next_layer();
            // Names the host in the TLS greeting, so a server with several sites can choose the
            // matching certificate.
            if (!SSL_set_tlsext_host_name(tls.native_handle(), target_.url.host.c_str())) {
                return failOpening(Kind::connectFailed, "Could not set the TLS server name", {});
            }
            // A valid certificate alone proves only that some site owns it; this ties it to the
            // host asked for. It must be set before the handshake, which runs the check.
            tls.set_verify_callback(ssl::host_name_verification(target_.url.host));
            tls.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
                if (ec) return failOpening(Kind::connectFailed, "TLS handshake failed", ec);
                startUpgrade();
            });
        } else {
            startUpgrade();
        }
    }

    void startUpgrade() {
        stream_->set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
            // set() replaces a field of the same name, so of two entries with one name in headers_
            // the later is sent.
            for (const auto& [name, value] : headers_) request.set(name, value);
        }));
        stream_->async_handshake(response_, target_.hostHeader, target_.resource, [this](beast::error_code ec) {
            // The server did answer, but with plain HTTP; its status and the start of its body go
            // into the error, so the caller can tell why.
            if (ec == websocket::error::upgrade_declined) {
                std::string body = response_.body().substr(0, limits_.maximumRefusalBodyBytes);
                const int status = static_cast<int>(response_.result_int());
                return failOpening(Kind::upgradeRefused,
                                   "The server refused the upgrade with HTTP " + std::to_string(status), {}, status,
                                   std::move(body));
            }
            if (ec) return failOpening(Kind::connectFailed, "WebSocket upgrade failed", ec);
            openingTimer_.cancel();
            // The pointer is cleared before the promise is fulfilled, because open() may then
            // return at once and take the promise with it.
            std::exchange(opening_, nullptr)->set_value();
        });
    }

    void failOpening(Kind kind, std::string what, beast::error_code ec, int status = 0, std::string body = {}) {
        // Whoever settles the opening first wins; handlers that fail later because of the drop end
        // here.
        if (!opening_) return;
        if (openingExpired_) {
            kind = Kind::timedOut;
            // The count is divided by 1000 and cut to five characters: 15000 gives 15.000000 and
            // is shown as 15.00, 2500 as 2.500.
            what = "Opening the connection took longer than " +
                   std::to_string(limits_.openingTimeout.count() / 1000.0).substr(0, 5) + " s";
        } else if (ec) {
            what += ": " + ec.message();
        }
        dropNow();
        std::exchange(opening_, nullptr)
            ->set_exception(std::make_exception_ptr(WebSocketError(kind, what, status, std::move(body))));
    }

    // ---- receiving ----

    void armReadTimer(std::chrono::milliseconds limit, Kind reason) {
        // Cancelling a timer cannot call back a handler that is already queued as expired, so each
        // arming gets a number. If the wait limit was armed as 1 and the first piece arms 2, a
        // late handler of 1 sees the mismatch and does nothing.
        const auto generation = ++readGeneration_;
        readTimer_.expires_after(limit);
        readTimer_.async_wait([this, generation, reason](beast::error_code ec) {
            if (ec || generation != readGeneration_ || !reading_) return;
            readExpiry_ = reason;
            dropNow();
        });
    }

    void readPiece() {
        stream_->async_read_some(buffer_, kReadPieceBytes, [this](beast::error_code ec, std::size_t) {
            if (ec) return failRead(ec);
            // A message that is complete in its first piece ends here without the message timer
            // ever being armed.
            if (stream_->is_message_done()) {
                ++readGeneration_;
                readTimer_.cancel();
                WebSocketMessage message;
                message.kind = stream_->got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
                message.data = beast::buffers_to_string(buffer_.data());
                buffer_.clear();
                std::exchange(reading_, nullptr)->set_value(std::move(message));
                return;
            }
            if (!messageStarted_) {
                // From the first frame on, the whole message has a time limit.
                messageStarted_ = true;
                // Takes the place of the wait limit. It is armed once per message, so a server
                // that trickles pieces cannot push the end back.
                armReadTimer(limits_.maximumMessageTime, Kind::messageTooSlow);
            }
            readPiece();
        });
    }

    void failRead(beast::error_code ec) {
        ++readGeneration_;
        readTimer_.cancel();
        Kind kind = Kind::closed;
        std::string what;
        // The expiry reasons come before the error code: after a drop by this side, the code tells
        // only of the aborted read.
        if (readExpiry_ == Kind::timedOut) {
            kind = Kind::timedOut;
            what = "No message arrived in time";
        } else if (readExpiry_ == Kind::cancelled) {
            kind = Kind::cancelled;
            what = "The receive was cancelled";
        } else if (readExpiry_ == Kind::messageTooSlow) {
            kind = Kind::messageTooSlow;
            what = "A message did not end within " + std::to_string(limits_.maximumMessageTime.count()) + " ms";
        } else if (ec == websocket::error::message_too_big) {
            kind = Kind::messageTooLarge;
            what = "A message was larger than " + std::to_string(limits_.maximumMessageBytes) + " bytes";
        } else if (ec == websocket::error::closed) {
            what = "The server closed the connection (code " + std::to_string(stream_->reason().code) + ")";
        } else if (closing_) {
            what = "The connection is closed";
        } else {
            what = "The connection broke: " + ec.message();
        }
        // After a timeout, a cancellation or an oversized message the stream cannot go on with the
        // next message. On a plain close the socket is left alone, so a closing handshake under
        // way is not cut short.
        if (kind != Kind::closed) dropNow();
        broken_ = true;
        std::exchange(reading_, nullptr)->set_exception(std::make_exception_ptr(WebSocketError(kind, what)));
    }

    // ---- sending and closing (one write at a time, in order) ----

    void startWrite() {
        // The entry stays at the front until its handler has run, which is how send() and close()
        // see that a write is under way.
        Write& write = writes_.front();
        if (!write.message) {
            // When the 3 seconds run out, the drop makes async_close fail, and its handler still
            // reaches finishClose, so the destructor's wait ends even if the server never answers.
            closingTimer_.expires_after(kClosingLimit);
            closingTimer_.async_wait([this](beast::error_code ec) {
                if (!ec) dropNow();
            });
            // No handshake is possible on a broken connection; finishClose then cancels the timer
            // just started.
            if (broken_) return finishClose();
            stream_->async_close(websocket::close_reason(static_cast<std::uint16_t>(write.closeCode)),
                                 [this](beast::error_code) { finishClose(); });
            return;
        }
        sendTimer_.expires_after(limits_.sendTimeout);
        sendTimer_.async_wait([this](beast::error_code ec) {
            if (ec) return;
            // Tells the write handler to report timedOut instead of the error the drop causes.
            sendExpired_ = true;
            dropNow();
        });
        // Text or binary is a setting of the stream, not of one write; it can be changed here
        // because no other write is under way.
        stream_->text(write.message->kind == WebSocketMessage::Kind::text);
        stream_->async_write(net::buffer(write.message->data), [this](beast::error_code ec, std::size_t) {
            sendTimer_.cancel();
            // Copied out because pop_front destroys the entry, and its promise is still needed
            // below.
            Write done = writes_.front();
            writes_.pop_front();
            if (ec) {
                const Kind kind = sendExpired_ ? Kind::timedOut : Kind::closed;
                done.done->set_exception(std::make_exception_ptr(
                    WebSocketError(kind, sendExpired_ ? "Sending took too long" : "Sending failed: " + ec.message())));
                broken_ = true;
            } else {
                done.done->set_value();
            }
            // Goes on after a failure too: each queued sender is blocked and needs its own answer,
            // and a queued close frame has to reach finishClose.
            if (!writes_.empty()) startWrite();
        });
    }

    void finishClose() {
        dropNow();
        // Sends queued behind the close frame are refused.
        writes_.pop_front();
        for (auto& write : writes_) {
            if (write.done) {
                write.done->set_exception(
                    std::make_exception_ptr(WebSocketError(Kind::closed, "The connection is closed")));
            }
        }
        writes_.clear();
        // Settled last, as it may wake the destructor; that still joins this thread before the
        // members go.
        if (closingPromise_) std::exchange(closingPromise_, nullptr)->set_value();
    }

    WebSocketLimits limits_;
    std::vector<std::pair<std::string, std::string>> headers_;
    Target target_;
    // Declared ahead of the resolver, stream and timers that run on it, so it is destroyed after
    // them. In the same way tls_ outlives stream_.
    net::io_context ioc_;
    std::optional<ssl::context> tls_;
    tcp::resolver resolver_;
    std::optional<Stream> stream_;
    net::steady_timer openingTimer_;
    net::steady_timer readTimer_;
    net::steady_timer sendTimer_;
    net::steady_timer closingTimer_;
    // Keeps run() from returning while nothing is pending, as between two calls.
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::thread thread_;

    // Touched on the I/O thread only.
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    // Null when no opening is pending; reading_ follows the same rule for a receive.
    std::promise<void>* opening_ = nullptr;
    std::promise<WebSocketMessage>* reading_ = nullptr;
    std::deque<Write> writes_;
    std::shared_ptr<std::promise<void>> closingPromise_;
    // Why this side dropped the socket during a receive; empty when the failure came from
    // elsewhere.
    std::optional<Kind> readExpiry_;
    std::uint64_t readGeneration_ = 0;
    bool openingExpired_ = false;
    bool messageStarted_ = false;
    bool sendExpired_ = false;
    bool closing_ = false;
    // Like closing_, never goes back to false; either one makes new sends and receives fail at
    // once.
    bool broken_ = false;

    std::mutex closeMutex_;  // guards closingDone_ only
    // Valid once close() has been called, which is what the destructor and a second close() go by.
    std::shared_future<void> closingDone_;
};

template <class Stream>
std::unique_ptr<WebSocketConnection> open(const WebSocketRequest& request, Target target) {
    // The constructor starts the I/O thread but connects nothing; that waits for the call below.
    auto connection = std::make_unique<Connection<Stream>>(request, std::move(target));
    connection->open(request.stopToken);  // on failure the connection is destroyed here, socket and thread included
    return connection;
}

}  // namespace

std::unique_ptr<WebSocketConnection> WebSocketConnection::connect(const WebSocketRequest& request) {
    Target t = target(request);
    // Anything else left here is ws to this machine, as target() has refused the rest.
    if (t.url.scheme == "wss") return open<SecureStream>(request, std::move(t));
    return open<PlainStream>(request, std::move(t));
}

}  // namespace platform
