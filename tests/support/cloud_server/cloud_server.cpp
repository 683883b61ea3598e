#include "support/cloud_server/cloud_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
        default: return "Status";
    }
}

}  // namespace

struct CloudServer::Threads {
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};
};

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

CloudServer::CloudServer() : threads_(std::make_unique<Threads>()) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    responder_ = [](const CloudRequest&) { return CloudReply::json("{}", 404); };
    threads_->acceptor = std::thread([this] { acceptLoop(); });
}

CloudServer::~CloudServer() {
    threads_->stopping = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    threads_->acceptor.join();
    std::lock_guard lock(threads_->mutex);
    for (auto& worker : threads_->workers) worker.join();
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
        requests_.push_back(request);
        responder = responder_;
    }
    const CloudReply reply = responder(request);
    if (reply.dropConnection) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    sendAll(fd, out);
}

std::vector<FormPart> parseMultipart(const std::string& body, const std::string& contentTypeHeader) {
    std::vector<FormPart> parts;
    const auto at = contentTypeHeader.find("boundary=");
    if (at == std::string::npos) return parts;
    const std::string delimiter = "--" + contentTypeHeader.substr(at + 9);
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const std::size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos) break;
        const std::string head = body.substr(pos, headEnd - pos);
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
        pos = next + 2;
    }
    return parts;
}

}  // namespace test_support
