/*
 * Runs an HTTP server on a loopback port that records parsed requests, answers them from a
 * responder the test sets, and can turn a connection into a scripted WebSocket session. The
 * constructor starts acceptLoop(), which gives each connection a thread running serve(); that
 * sends a reply, drops the connection or hands it to serveRealtime(). mutex_ guards the recorded
 * requests, responders and realtime logs, while Threads::mutex guards the workers and open
 * realtime descriptors. The destructor wakes and joins the threads.
 */
#include "support/cloud_server/cloud_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <set>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a client that has hung up show as a failed send; otherwise SIGPIPE
        // could end the test process. A short send continues from the byte where it stopped.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

struct CloudServer::Threads {
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> workers;
    std::set<int> realtimeFds;  // open realtime connections, shut down on stop
    std::atomic<bool> stopping{false};
};

// serve() stores header names in lower case, so lowerName must be too. A missing header and an
// empty one both give an empty string.
std::string CloudRequest::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

CloudReply CloudReply::json(std::string body, int status) {
    CloudReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

CloudReply CloudReply::drop() {
    CloudReply reply;
    reply.dropConnection = true;
    return reply;
}

CloudReply CloudReply::upgrade() {
    CloudReply reply;
    reply.acceptUpgrade = true;
    return reply;
}

RealtimeAction RealtimeAction::event(std::string json) {
    RealtimeAction action;
    action.text = std::move(json);
    return action;
}

RealtimeAction RealtimeAction::oversized(std::size_t bytes) {
    RealtimeAction action;
    action.kind = Kind::oversized;
    action.bytes = bytes;
    return action;
}

RealtimeAction RealtimeAction::endless() {
    RealtimeAction action;
    action.kind = Kind::endless;
    return action;
}

RealtimeAction RealtimeAction::close(int code) {
    RealtimeAction action;
    action.kind = Kind::close;
    action.closeCode = code;
    return action;
}

CloudServer::CloudServer() : threads_(std::make_unique<Threads>()) {
    realtimeOpening_ = {RealtimeAction::event(R"({"type":"session.created","session":{"id":"sess_1"}})")};
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays zero, so the kernel picks a free port and several servers can run side by
    // side; getsockname() below reads back which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    responder_ = [](const CloudRequest&) { return CloudReply::json("{}", 404); };
    // Started last because acceptLoop() uses listenFd_ at once and a worker may call responder_,
    // which must not be empty by then.
    threads_->acceptor = std::thread([this] { acceptLoop(); });
}

CloudServer::~CloudServer() {
    // Set before the sockets are shut down: acceptLoop() checks it after a failed accept and would
    // otherwise retry.
    threads_->stopping = true;
    {
        std::lock_guard lock(threads_->mutex);
        // A worker may be blocked in ws.read(); this wakes it, since its duplicated descriptor
        // refers to the same connection.
        for (int fd : threads_->realtimeFds) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    // Once the acceptor has ended, no worker can be added, so the swap below gets them all.
    threads_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(threads_->mutex);
        workers.swap(threads_->workers);
    }
    // Joined without the lock, since serveRealtime() takes the same mutex to remove its descriptor
    // and would deadlock against this join.
    for (auto& worker : workers) worker.join();
}

std::string CloudServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CloudServer::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<CloudRequest> CloudServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void CloudServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::string CloudServer::realtimeUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/realtime"; }

void CloudServer::setRealtimeOpening(std::vector<RealtimeAction> actions) {
    std::lock_guard lock(mutex_);
    realtimeOpening_ = std::move(actions);
}

void CloudServer::setRealtimeResponder(RealtimeResponder responder) {
    std::lock_guard lock(mutex_);
    realtimeResponder_ = std::move(responder);
}

std::vector<RealtimeConnectionLog> CloudServer::realtimeConnections() const {
    std::lock_guard lock(mutex_);
    return realtimeLogs_;
}

// Runs one WebSocket session with blocking calls on the worker's thread: upgrade, opening actions,
// then read, log and respond until the connection ends. A failed upgrade leaves no log entry.
void CloudServer::serveRealtime(int fd, const CloudRequest& request) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;

    boost::asio::io_context ioc;
    tcp::socket socket(ioc);
    // The Asio socket closes the descriptor it owns and the worker closes fd, so each needs its
    // own; sharing one would close it twice.
    const int own = ::dup(fd);
    if (own < 0) return;
    beast::error_code ec;
    socket.assign(tcp::v4(), own, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.auto_fragment(false);
    ws.read_message_max(64 * 1024 * 1024);

    // serve() has already taken the upgrade request off the socket, so accept() gets it rebuilt
    // from the parsed parts instead of reading it again.
    http::request<http::empty_body> upgrade;
    upgrade.method_string(request.method);
    upgrade.target(request.path);
    upgrade.version(11);
    for (const auto& [name, value] : request.headers) upgrade.set(name, value);
    ws.accept(upgrade, ec);
    if (ec) return;

    std::size_t index = 0;
    std::vector<RealtimeAction> opening;
    {
        std::lock_guard lock(mutex_);
        // Kept as an index, not a reference, because other connections may append to the vector
        // and move its elements.
        index = realtimeLogs_.size();
        realtimeLogs_.emplace_back();
        opening = realtimeOpening_;
    }
    {
        std::lock_guard lock(threads_->mutex);
        threads_->realtimeFds.insert(fd);
    }
    // Returns false once the connection is over.
    const auto perform = [&](const std::vector<RealtimeAction>& actions) {
        for (const auto& action : actions) {
            switch (action.kind) {
                case RealtimeAction::Kind::event:
                    ws.text(true);
                    ws.write(boost::asio::buffer(action.text), ec);
                    if (ec) return false;
                    break;
                case RealtimeAction::Kind::oversized: {
                    // The JSON around the filler takes 28 bytes, so for bytes = 1000 the message
                    // is 960 + 28 = 988 bytes long. At 40 or less the filler is empty.
                    const std::string body = R"({"type":"padding","data":")" +
                                             std::string(action.bytes > 40 ? action.bytes - 40 : 0, 'a') + "\"}";
                    ws.text(true);
                    ws.write(boost::asio::buffer(body), ec);
                    if (ec) return false;
                    break;
                }
                case RealtimeAction::Kind::endless: {
                    const std::string piece(4096, 'a');
                    ws.text(true);
                    // The false argument leaves the message unfinished, so the client gets more
                    // pieces but no end until a write fails or the server stops.
                    ws.write_some(false, boost::asio::buffer(std::string(R"({"type":"padding","data":")")), ec);
                    // Paced, so a reader can be cut off by size or by time.
                    while (!ec && !threads_->stopping) {
                        ws.write_some(false, boost::asio::buffer(piece), ec);
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    return false;
                }
                case RealtimeAction::Kind::close:
                    ws.close(websocket::close_reason(static_cast<std::uint16_t>(action.closeCode)), ec);
                    return false;
            }
        }
        return true;
    };
    bool open = perform(opening);
    while (open && !threads_->stopping) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) {
            std::lock_guard lock(mutex_);
            // Only a close frame from the client gives a code; a connection that just breaks ends
            // the loop without one.
            if (ec == websocket::error::closed) realtimeLogs_[index].closeCode = ws.reason().code;
            break;
        }
        const std::string message = beast::buffers_to_string(buffer.data());
        // Copied under the lock but called outside it, so the responder may itself call server
        // methods that lock mutex_. With none set, messages are only logged.
        RealtimeResponder responder;
        {
            std::lock_guard lock(mutex_);
            realtimeLogs_[index].messages.push_back(message);
            responder = realtimeResponder_;
        }
        if (responder) open = perform(responder(message));
    }
    {
        std::lock_guard lock(threads_->mutex);
        // Must come before serve() returns and the worker closes fd: the number could then be
        // reused, and the destructor would shut down an unrelated descriptor.
        threads_->realtimeFds.erase(fd);
    }
    std::lock_guard lock(mutex_);
    // Set last, so a test that sees ended also sees the final messages and any close code.
    realtimeLogs_[index].ended = true;
}

void CloudServer::acceptLoop() {
    while (!threads_->stopping) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (threads_->stopping) return;
            continue;
        }
        std::lock_guard lock(threads_->mutex);
        threads_->workers.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

// Handles one request per connection. A client that hangs up before its request is complete, or
// exceeds a size limit, gets no reply and leaves no record.
void CloudServer::serve(int fd) {
    std::string data;
    char buffer[64 * 1024];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeadBytes) return;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    CloudRequest request;
    const std::string head = data.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // For "GET /v1/x HTTP/1.1" the spaces are at 3 and 9, so the method is the first 3 characters
    // and the path the 5 from index 4.
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lower(line.substr(0, colon))] = value;
        }
        pos = end + 2;
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        length = std::stoull(it->second);
        if (length > kMaxBodyBytes) return;
    }
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the responder runs, so a request counts even when its connection is then
        // dropped or upgraded.
        requests_.push_back(request);
        responder = responder_;
    }
    const CloudReply reply = responder(request);
    if (reply.dropConnection) return;
    if (reply.acceptUpgrade) return serveRealtime(fd, request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    sendAll(fd, out);
}

// Walks the body from delimiter to delimiter. Without a boundary the result is empty, and a body
// that breaks off gives the parts completed before that point.
std::vector<FormPart> parseMultipart(const std::string& body, const std::string& contentTypeHeader) {
    std::vector<FormPart> parts;
    const auto at = contentTypeHeader.find("boundary=");
    if (at == std::string::npos) return parts;
    const std::string delimiter = "--" + contentTypeHeader.substr(at + 9);
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // With "boundary=X" the delimiter is "--X", and two more dashes, "--X--", mark the end of
        // the body.
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const std::size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos) break;
        const std::string head = body.substr(pos, headEnd - pos);
        // The CRLF before a delimiter belongs to the delimiter, so it is searched for with it and
        // stays out of the value.
        const std::size_t next = body.find("\r\n" + delimiter, headEnd + 4);
        if (next == std::string::npos) break;
        FormPart part;
        auto quoted = [&](const std::string& key) {
            const auto k = head.find(key + "=\"");
            if (k == std::string::npos) return std::string();
            const auto start = k + key.size() + 2;
            return head.substr(start, head.find('"', start) - start);
        };
        part.name = quoted("name");
        part.filename = quoted("filename");
        if (const auto ct = head.find("Content-Type: "); ct != std::string::npos) {
            part.contentType = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
        }
        part.value = body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(std::move(part));
        // Skips that CRLF to land on the delimiter, which the top of the loop steps over.
        pos = next + 2;
    }
    return parts;
}

}  // namespace test_support
