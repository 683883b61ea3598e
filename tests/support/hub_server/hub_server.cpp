/*
 * Runs an HTTP server on the loopback interface that answers like a model hub, with paged
 * listings, file downloads with ranges, custom routes and scripted faults. The constructor binds a
 * free port and starts an accept thread, which gives each connection a worker. A worker reads one
 * request, records it, takes at most one fault for its path, answers and closes. Test code and
 * workers share the tables in Impl under one mutex; workers copy what they need and send without
 * holding it. The destructor stops accepting first, then wakes and joins the workers.
 */
#include "support/hub_server/hub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // The size check comes first because this form of std::equal reads as many characters of b as
    // a has. The characters are taken as unsigned since tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Turns "a%2Fb" into "a/b". A percent sign without two hex digits after it is kept as it is, and
// "+" isn't turned into a space.
std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// One send may take only part of the data, so this repeats until all is handed over. MSG_NOSIGNAL
// turns a client that hung up into a false result; without it SIGPIPE could end the whole test
// process.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

using FileKey = std::tuple<std::string, std::string, std::string>;  // repo, revision, path

}  // namespace

// Depends on nothing but offset and seed, so any range of a file can be made or checked without
// the bytes before it. The arithmetic is unsigned 64-bit and may wrap; the top byte of the last
// product is the result.
std::uint8_t patternByte(std::uint64_t offset, std::uint32_t seed) {
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::uint8_t>((x * 0x94D049BB133111EBull) >> 56);
}

std::string patternBytes(std::uint64_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>(patternByte(i, seed));
    return out;
}

HubFile bytesFile(std::string content, std::string etag) {
    auto shared = std::make_shared<std::string>(std::move(content));
    HubFile file;
    file.size = shared->size();
    // Copies of the HubFile share one content through the pointer, so copying a file for each
    // request is cheap. The function checks no bounds: offset + n must stay within size, which
    // serveFile sees to.
    file.fill = [shared](std::uint64_t offset, char* out, std::size_t n) {
        std::memcpy(out, shared->data() + offset, n);
    };
    file.etag = std::move(etag);
    return file;
}

HubFile patternFile(std::uint64_t size, std::uint32_t seed, std::string etag) {
    HubFile file;
    file.size = size;
    // Bytes are computed as they are asked for, so even a very large file takes no memory. Its
    // content equals patternBytes with the same size and seed.
    file.fill = [seed](std::uint64_t offset, char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(patternByte(offset + i, seed));
    };
    file.etag = std::move(etag);
    return file;
}

// A status of 0 means "no status" to serve, which would then go on to the normal answer.
Fault Fault::withStatus(int status, std::string body, std::string retryAfter, std::string contentType) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.retryAfter = std::move(retryAfter);
    f.contentType = std::move(contentType);
    return f;
}

Fault Fault::html(int status) {
    return withStatus(status, "<!DOCTYPE html>\n<html><head><title>Error</title></head><body>Try again</body></html>",
                      {}, "text/html; charset=utf-8");
}

Fault Fault::redirect(std::string location, int status) {
    Fault f;
    f.redirectTo = std::move(location);
    f.redirectStatus = status;
    return f;
}

Fault Fault::drop() {
    Fault f;
    f.dropConnection = true;
    return f;
}

Fault Fault::cutAfter(std::int64_t bytes, bool withContentLength) {
    Fault f;
    f.cutAfterBytes = bytes;
    // With a Content-Length the client can see that bytes are missing: a file of 1000 cut after
    // 300 still announces 1000. Without one, the end of the connection looks like the end of the
    // body.
    f.omitContentLength = !withContentLength;
    return f;
}

Fault Fault::trickle(std::size_t bytes, std::chrono::milliseconds interval) {
    Fault f;
    f.trickleBytes = bytes;
    f.trickleInterval = interval;
    return f;
}

// Moves only the start named in Content-Range; the bytes sent still begin where the client asked.
// It has no effect on a reply without a range.
Fault Fault::shiftedRange(std::int64_t shift) {
    Fault f;
    f.rangeStartShift = shift;
    return f;
}

// The tag replaces the file's own both in the ETag header and in the If-Range comparison, so a
// resume with the old tag gets the whole file again unless the file's date matches.
Fault Fault::newValidator(std::string etag) {
    Fault f;
    f.etagOverride = std::move(etag);
    return f;
}

Fault Fault::ignoringIfRange() {
    Fault f;
    f.ignoreIfRange = true;
    return f;
}

Fault Fault::chunkedBody() {
    Fault f;
    f.chunked = true;
    return f;
}

// Returns a changed copy. A repeating fault stays at the front of its path's queue, so faults
// added behind it are not reached.
Fault Fault::repeating() const {
    Fault f = *this;
    f.repeat = true;
    return f;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (equalsIgnoringCase(k, name)) return v;
    return std::nullopt;
}

struct HubServer::Impl {
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    // Guards the members below it. The listening socket and the port are set before the accept
    // thread starts and need no lock.
    mutable std::mutex mutex;
    std::map<FileKey, HubFile> files;
    std::map<std::string, std::deque<Fault>> faults;
    std::map<std::string, std::function<RawResponse(const RecordedRequest&)>> routes;
    std::vector<RecordedRequest> recorded;
    std::size_t pageSize = 0;
    std::string linkBase;
    bool selfLink = false;
    // Connections with a running worker, kept so that the destructor can interrupt them. Threads
    // in the list after it stay there, finished or not, until they are joined at the end.
    std::set<int> openFds;
    std::vector<std::thread> workers;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    void acceptLoop() {
        while (!stopping) {
            pollfd p{listenFd, POLLIN, 0};
            // The short timeout lets the loop notice a stop even if nothing connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) continue;
            // Sends small pieces at once; otherwise the system could gather trickled bytes into
            // larger packets and blur the timing.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                break;
            }
            // The socket is registered under the same lock that the worker needs to remove it, so
            // the removal can't come first.
            openFds.insert(fd);
            workers.emplace_back([this, fd] {
                serve(fd);
                {
                    // Must happen before the close. Once closed, the number can be given to a new
                    // connection, whose entry would then be erased instead.
                    std::lock_guard lock2(mutex);
                    openFds.erase(fd);
                }
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
            });
        }
    }

    // Reads up to the blank line after the headers and ignores a body. Gives nothing when the
    // client closes early, the headers pass 64 KiB, the request line has fewer than two spaces, or
    // the server stops. A silent client is otherwise waited for without limit.
    std::optional<RecordedRequest> readRequest(int fd) {
        std::string data;
        char buf[4096];
        while (data.find("\r\n\r\n") == std::string::npos) {
            if (data.size() > 65536 || stopping) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (ready == 0) continue;
            if (ready < 0) return std::nullopt;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            data.append(buf, static_cast<std::size_t>(n));
        }
        RecordedRequest req;
        std::size_t lineEnd = data.find("\r\n");
        std::string line = data.substr(0, lineEnd);
        // The target lies between the first and the last space: "GET /a HTTP/1.1" gives the method
        // "GET" and the target "/a".
        auto s1 = line.find(' '), s2 = line.rfind(' ');
        if (s1 == std::string::npos || s2 == s1) return std::nullopt;
        req.method = line.substr(0, s1);
        req.target = line.substr(s1 + 1, s2 - s1 - 1);
        // A request sent to us as a proxy names the whole URL.
        if (req.target.starts_with("http://")) {
            req.proxiedUrl = req.target;
            auto slash = req.target.find('/', 7);
            req.target = slash == std::string::npos ? "/" : req.target.substr(slash);
        }
        auto q = req.target.find('?');
        // Only the path is decoded; target and query keep their escapes. Faults and routes are
        // looked up by this decoded path.
        req.path = decode(req.target.substr(0, q));
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        std::size_t pos = lineEnd + 2;
        while (true) {
            std::size_t end = data.find("\r\n", pos);
            // An empty line is one whose end is also its start; it closes the headers.
            if (end == std::string::npos || end == pos) break;
            std::string h = data.substr(pos, end - pos);
            auto colon = h.find(':');
            if (colon != std::string::npos) {
                std::string value = h.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                req.headers.emplace_back(h.substr(0, colon), value);
            }
            pos = end + 2;
        }
        return req;
    }

    // Waits one trickle interval, or less when the server stops.
    void pause(const Fault& fault) {
        auto until = std::chrono::steady_clock::now() + fault.trickleInterval;
        while (!stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void sendSimple(int fd, int status, const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body, bool head = false, const std::optional<Fault>& fault = std::nullopt) {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        bool hasLength = false;
        for (const auto& [k, v] : headers) {
            out += k + ": " + v + "\r\n";
            if (equalsIgnoringCase(k, "Content-Length")) hasLength = true;
        }
        // A length given by the caller wins, so a route can announce one that differs from its
        // body. A HEAD reply carries the length of the body it leaves out.
        if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (head) {
            sendAll(fd, out.data(), out.size());
            return;
        }
        if (!fault || fault->trickleBytes == 0) {
            out += body;
            sendAll(fd, out.data(), out.size());
            return;
        }
        if (!sendAll(fd, out.data(), out.size())) return;
        // With 10 bytes and pieces of 4, this sends 4, 4 and 2 with two pauses between them and
        // none after the last.
        for (std::size_t sent = 0; sent < body.size() && !stopping; sent += fault->trickleBytes) {
            const std::size_t n = std::min(fault->trickleBytes, body.size() - sent);
            if (!sendAll(fd, body.data() + sent, n)) return;
            if (sent + n < body.size()) pause(*fault);
        }
    }

    // Each request uses up one fault, in the order they were added: after a 503 and a drop are
    // queued, the first request gets the 503, the second is dropped and the third is served
    // normally.
    std::optional<Fault> takeFault(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = faults.find(path);
        if (it == faults.end() || it->second.empty()) return std::nullopt;
        Fault f = it->second.front();
        if (!f.repeat) it->second.pop_front();
        return f;
    }

    void serve(int fd) {
        auto req = readRequest(fd);
        if (!req) return;
        {
            std::lock_guard lock(mutex);
            // Recorded before the fault is looked at, so dropped and failed requests count too.
            recorded.push_back(*req);
        }
        auto fault = takeFault(req->path);
        // Faults are tried in a fixed order: drop, redirect, status. The remaining kinds shape a
        // normal answer further down. Returning without a reply is enough for a drop, since the
        // worker then closes the connection.
        if (fault && fault->dropConnection) return;
        if (fault && !fault->redirectTo.empty()) {
            sendSimple(fd, fault->redirectStatus, {{"Location", fault->redirectTo}}, "");
            return;
        }
        if (fault && fault->status != 0) {
            std::vector<std::pair<std::string, std::string>> h{{"Content-Type", fault->contentType}};
            if (!fault->retryAfter.empty()) h.emplace_back("Retry-After", fault->retryAfter);
            sendSimple(fd, fault->status, h, fault->body, req->method == "HEAD");
            return;
        }
        std::function<RawResponse(const RecordedRequest&)> route;
        {
            std::lock_guard lock(mutex);
            // Copied so that the handler runs without the lock. It may then call the server's own
            // methods, which take the same non-recursive mutex, but it runs on a worker thread and
            // must guard what it shares with the test.
            if (auto it = routes.find(req->path); it != routes.end()) route = it->second;
        }
        if (route) {
            RawResponse r = route(*req);
            // Of the fault kinds still open here, only trickling affects a route or a listing.
            sendSimple(fd, r.status, r.headers, r.body, req->method == "HEAD", fault);
            return;
        }
        if (req->path.starts_with("/api/models/")) {
            serveListing(fd, *req, fault);
            return;
        }
        serveFile(fd, *req, fault);
    }

    // /api/models/<owner>/<repo>/tree/<revision>[/<folder>]
    void serveListing(int fd, const RecordedRequest& req, const std::optional<Fault>& fault) {
        std::string rest = req.path.substr(std::strlen("/api/models/"));
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Running up to and including the end keeps an empty last part after a trailing slash.
        // "o/r/tree/main/sub" gives five parts, the revision "main" and the folder "sub".
        while (start <= rest.size()) {
            auto slash = rest.find('/', start);
            if (slash == std::string::npos) slash = rest.size();
            parts.push_back(rest.substr(start, slash - start));
            start = slash + 1;
        }
        if (parts.size() < 4 || parts[2] != "tree") {
            sendSimple(fd, 404, {{"Content-Type", "application/json"}}, "{\"error\":\"not found\"}");
            return;
        }
        std::string repo = parts[0] + "/" + parts[1];
        std::string revision = parts[3];
        std::string folder;
        for (std::size_t i = 4; i < parts.size(); ++i) folder += (folder.empty() ? "" : "/") + parts[i];

        // Direct children of the folder, directories once, in path order.
        std::map<std::string, std::optional<std::uint64_t>> entries;  // path -> size (none for directories)
        // The root counts as existing even without files, so an unknown repository gets an empty
        // list there. Another folder exists only if some file lies under it.
        bool folderExists = folder.empty();
        std::size_t pageSizeNow;
        std::string linkBaseNow;
        bool selfLinkNow;
        {
            std::lock_guard lock(mutex);
            pageSizeNow = pageSize;
            linkBaseNow = linkBase.empty() ? base() : linkBase;
            selfLinkNow = selfLink;
            for (const auto& [key, file] : files) {
                const auto& [r, rev, path] = key;
                if (r != repo || rev != revision) continue;
                std::string prefix = folder.empty() ? "" : folder + "/";
                if (!path.starts_with(prefix)) continue;
                folderExists = true;
                std::string tail = path.substr(prefix.size());
                auto slash = tail.find('/');
                if (slash == std::string::npos)
                    entries[path] = file.size;
                else
                    entries.emplace(prefix + tail.substr(0, slash), std::nullopt);
            }
        }
        if (!folderExists) {
            sendSimple(fd, 404, {{"Content-Type", "application/json"}}, "{\"error\":\"Entry not found\"}");
            return;
        }
        std::vector<std::pair<std::string, std::optional<std::uint64_t>>> list(entries.begin(), entries.end());
        std::size_t cursor = 0;
        // The cursor is an index into the sorted list, which is rebuilt for each request. With 5
        // entries and pages of 2 the pages start at 0, 2 and 4, and the last one has no next link.
        // A cursor past the end gives an empty page.
        if (req.query.starts_with("cursor=")) cursor = std::stoul(req.query.substr(7));
        std::size_t end = pageSizeNow == 0 ? list.size() : std::min(list.size(), cursor + pageSizeNow);
        std::string body = "[";
        for (std::size_t i = cursor; i < end; ++i) {
            if (i > cursor) body += ",";
            if (list[i].second)
                body += "{\"type\":\"file\",\"oid\":\"0\",\"size\":" + std::to_string(*list[i].second) +
                        ",\"path\":" + jsonString(list[i].first) + "}";
            else
                body += "{\"type\":\"directory\",\"oid\":\"0\",\"size\":0,\"path\":" + jsonString(list[i].first) + "}";
        }
        body += "]";
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
        std::string pathOnly = req.target.substr(0, req.target.find('?'));
        // Points back to the page just asked for, query included, so a client that follows it
        // blindly would loop forever. This takes precedence over the normal next link.
        if (selfLinkNow)
            headers.emplace_back("Link", "<" + base() + req.target + ">; rel=\"next\"");
        else if (end < list.size())
            headers.emplace_back("Link",
                                 "<" + linkBaseNow + pathOnly + "?cursor=" + std::to_string(end) + ">; rel=\"next\"");
        sendSimple(fd, 200, headers, body, false, fault);
    }

    // /<owner>/<repo>/resolve/<revision>/<path>
    void serveFile(int fd, const RecordedRequest& req, const std::optional<Fault>& fault) {
        auto marker = req.path.find("/resolve/");
        if (marker == std::string::npos) {
            sendSimple(fd, 404, {{"Content-Type", "text/plain"}}, "Not Found");
            return;
        }
        // Skips the leading slash: "/o/r/resolve/main/a/b.bin" gives "o/r", the revision "main"
        // and the path "a/b.bin". The revision is a single segment, while the path may contain
        // slashes.
        std::string repo = req.path.substr(1, marker - 1);
        std::string rest = req.path.substr(marker + std::strlen("/resolve/"));
        auto slash = rest.find('/');
        std::string revision = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
        std::optional<HubFile> found;
        {
            std::lock_guard lock(mutex);
            // Works on a copy, so a test can replace or remove the file during a download without
            // disturbing it.
            if (auto it = files.find({repo, revision, path}); it != files.end()) found = it->second;
        }
        if (!found) {
            sendSimple(fd, 404, {{"Content-Type", "text/plain"}, {"X-Error-Code", "EntryNotFound"}}, "Entry not found");
            return;
        }
        const HubFile& file = *found;
        std::string etag = fault && !fault->etagOverride.empty() ? fault->etagOverride : file.etag;

        std::uint64_t offset = 0;
        bool partial = false;
        if (auto range = req.header("Range"); range && range->starts_with("bytes=")) {
            std::string spec = range->substr(6);
            auto dash = spec.find('-');
            // Without an If-Range header the range is honoured as asked. With one, it must equal
            // the current tag or date; otherwise the client's part may belong to other content and
            // the whole file is sent with 200. An empty tag matches nothing.
            bool validatorMatches = true;
            if (auto ifRange = req.header("If-Range"); ifRange && !(fault && fault->ignoreIfRange))
                validatorMatches = (!etag.empty() && *ifRange == etag) ||
                                   (!file.lastModified.empty() && *ifRange == file.lastModified);
            // Only the number before the dash is used, so a range runs to the end of the file even
            // if it names an earlier end. A suffix range such as "bytes=-5" has nothing before the
            // dash and gets the whole file.
            if (dash != std::string::npos && dash > 0 && validatorMatches) {
                std::uint64_t start = std::stoull(spec.substr(0, dash));
                if (start >= file.size) {
                    sendSimple(fd, 416, {{"Content-Range", "bytes */" + std::to_string(file.size)}}, "");
                    return;
                }
                offset = start;
                partial = true;
            }
        }

        // For 1000 bytes and "bytes=400-" the offset is 400 and the length 600, shown as "bytes
        // 400-999/1000". The headers use the full length even if a cut lowers toSend, and that gap
        // is what makes the body look truncated.
        std::uint64_t length = file.size - offset;
        std::uint64_t toSend = length;
        if (fault && fault->cutAfterBytes >= 0) toSend = std::min<std::uint64_t>(length, fault->cutAfterBytes);
        int status = partial ? 206 : 200;
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        head += "Content-Type: " + file.contentType + "\r\n";
        if (!etag.empty()) head += "ETag: " + etag + "\r\n";
        if (!file.lastModified.empty()) head += "Last-Modified: " + file.lastModified + "\r\n";
        head += "Accept-Ranges: bytes\r\n";
        if (partial) {
            std::int64_t shown = static_cast<std::int64_t>(offset) + (fault ? fault->rangeStartShift : 0);
            head += "Content-Range: bytes " + std::to_string(shown) + "-" + std::to_string(file.size - 1) + "/" +
                    std::to_string(file.size) + "\r\n";
        }
        const bool chunked = fault && fault->chunked;
        // A chunked body must not carry a Content-Length as well, so chunking comes first. With
        // neither of them, closing the connection marks the end of the body.
        if (chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (!(fault && fault->omitContentLength))
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!sendAll(fd, head.data(), head.size()) || req.method == "HEAD") return;

        std::vector<char> buffer(64 * 1024);
        std::uint64_t sent = 0;
        while (sent < toSend && !stopping) {
            std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), toSend - sent));
            if (fault && fault->trickleBytes > 0) chunk = std::min(chunk, fault->trickleBytes);
            file.fill(offset + sent, buffer.data(), chunk);
            if (chunked) {
                char size[32];
                // Chunk sizes are written in hex, so 4096 bytes are announced as "1000".
                std::snprintf(size, sizeof size, "%zx\r\n", chunk);
                if (!sendAll(fd, size, std::strlen(size))) return;
            }
            if (!sendAll(fd, buffer.data(), chunk)) return;
            if (chunked && !sendAll(fd, "\r\n", 2)) return;
            sent += chunk;
            if (fault && fault->trickleBytes > 0 && sent < toSend) pause(*fault);
        }
        // The last chunk marks a complete body; a cut body goes without it.
        if (chunked && sent == length) sendAll(fd, "0\r\n\r\n", 5);
    }
};

HubServer::HubServer() : impl_(std::make_unique<Impl>()) {
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listenFd < 0) throw std::runtime_error("hub server: socket failed");
    int one = 1;
    ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so servers in parallel tests don't collide. The
    // chosen number is read back below, before the accept thread starts, and the socket already
    // listens when the constructor returns.
    addr.sin_port = 0;
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listenFd, 64) != 0)
        throw std::runtime_error("hub server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

HubServer::~HubServer() {
    // Set first, because the loops and pauses of all threads watch it.
    impl_->stopping = true;
    // Wakes the accept loop at once instead of at its next poll timeout.
    ::shutdown(impl_->listenFd, SHUT_RDWR);
    // Once the accept thread has ended, no worker can be added, so the list taken below is
    // complete.
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        // Ends a recv or send that a worker is blocked in. The worker itself still closes its
        // socket.
        for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
        workers.swap(impl_->workers);
    }
    // Joined without the lock, since each worker needs the mutex to remove its socket before it
    // ends; holding it here would deadlock. A route handler that blocks holds up this join.
    for (auto& t : workers) t.join();
    ::close(impl_->listenFd);
}

int HubServer::port() const { return impl_->port; }
std::string HubServer::baseUrl() const { return impl_->base(); }
// Reaches the same server under another host name, so a client that compares hosts sees a redirect
// to it as leaving the origin.
std::string HubServer::otherOriginBaseUrl() const { return "http://localhost:" + std::to_string(impl_->port); }

// A file already stored under the same repository, revision and path is replaced.
void HubServer::addFile(const std::string& repo, const std::string& revision, const std::string& path, HubFile file) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[{repo, revision, path}] = std::move(file);
}

std::size_t HubServer::addLocalFolder(const std::string& repo, const std::string& revision,
                                      const std::string& remotePrefix, const std::string& localFolder) {
    namespace fs = std::filesystem;
    std::size_t added = 0;
    for (const auto& entry : fs::recursive_directory_iterator(localFolder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string relative = fs::relative(entry.path(), localFolder).generic_string();
        addFile(repo, revision, remotePrefix.empty() ? relative : remotePrefix + "/" + relative,
                bytesFile(std::move(content), "\"" + std::to_string(std::hash<std::string>{}(relative)) + "\""));
        ++added;
    }
    return added;
}

// Removing a file that isn't there does nothing.
void HubServer::removeFile(const std::string& repo, const std::string& revision, const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->files.erase({repo, revision, path});
}

void HubServer::replaceFile(const std::string& repo, const std::string& revision, const std::string& path,
                            HubFile file) {
    addFile(repo, revision, path, std::move(file));
}

// 0 puts all entries on one page.
void HubServer::setPageSize(std::size_t entries) {
    std::lock_guard lock(impl_->mutex);
    impl_->pageSize = entries;
}

void HubServer::setListingLinkBase(std::string base) {
    std::lock_guard lock(impl_->mutex);
    impl_->linkBase = std::move(base);
}

void HubServer::setListingSelfLink(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->selfLink = on;
}

// The path is compared with the decoded request path without its query, so one listing path covers
// all its pages.
void HubServer::addFault(const std::string& path, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults[path].push_back(std::move(fault));
}

void HubServer::setRoute(const std::string& path, std::function<RawResponse(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::move(handler);
}

// Escapes nothing. The result suits addFault, setRoute and requestsFor as it is, but a path with
// spaces or similar characters has to be encoded before it goes into a URL.
std::string HubServer::resolvePath(const std::string& repo, const std::string& revision, const std::string& path) {
    return "/" + repo + "/resolve/" + revision + "/" + path;
}

std::string HubServer::treePath(const std::string& repo, const std::string& revision, const std::string& folder) {
    return "/api/models/" + repo + "/tree/" + revision + (folder.empty() ? "" : "/" + folder);
}

// Returns a copy in the order in which the requests were fully read; later requests don't change
// it.
std::vector<RecordedRequest> HubServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t HubServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

std::vector<RecordedRequest> HubServer::requestsFor(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded)
        if (r.path == path) out.push_back(r);
    return out;
}

void HubServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

}  // namespace test_support
