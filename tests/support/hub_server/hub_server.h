#pragma once
// A loopback HTTP/1.1 server that speaks the model hub's protocol, for tests
// and benchmarks. It listens on 127.0.0.1 with an ephemeral port and serves
// each connection on its own thread (one request per connection).
//
//   GET /api/models/<owner>/<repo>/tree/<revision>[/<folder>][?cursor=N]
//       JSON array of the folder's direct entries, paged with Link rel="next"
//   GET|HEAD /<owner>/<repo>/resolve/<revision>/<percent-encoded path>
//       the file, with ETag / Last-Modified, Range "bytes=N-" and If-Range
//       (206, 200 when the validator changed, 416 past the end)
//
// File bodies are generated on the fly by a fill function, so a large file
// costs no memory. Faults are queued per request path and consumed one per
// request (or kept with `repeat`): a status with body and Retry-After, an
// HTML page, a redirect, a body cut after N bytes (with or without a
// Content-Length), a trickling body (files, listings and routes), a dropped
// connection, a 206 whose Content-Range starts at the wrong byte, a 206 that
// ignores If-Range, and a chunked body. Every request is recorded with its
// headers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct HubFile {
    std::uint64_t size = 0;
    // Writes bytes [offset, offset + n) of the file into out.
    std::function<void(std::uint64_t offset, char* out, std::size_t n)> fill;
    std::string etag;          // sent as given (include the quotes); empty for none
    std::string lastModified;  // sent as given; empty for none
    std::string contentType = "application/octet-stream";
};

// A file holding exactly these bytes.
HubFile bytesFile(std::string content, std::string etag = "\"v1\"");
// A file of `size` bytes whose byte i is patternByte(i, seed).
HubFile patternFile(std::uint64_t size, std::uint32_t seed = 1, std::string etag = "\"v1\"");
std::uint8_t patternByte(std::uint64_t offset, std::uint32_t seed);
std::string patternBytes(std::uint64_t size, std::uint32_t seed = 1);

struct Fault {
    int status = 0;  // answer with this status and `body` instead of the file
    std::string body;
    std::string contentType = "text/plain";
    std::string retryAfter;  // Retry-After value, when not empty
    std::string redirectTo;  // answer redirectStatus with this Location
    int redirectStatus = 302;
    bool dropConnection = false;      // close the connection without answering
    std::int64_t cutAfterBytes = -1;  // send this many body bytes, then close
    bool omitContentLength = false;   // with cutAfterBytes: a body that ends at the close
    std::size_t trickleBytes = 0;     // send the body this many bytes per trickleInterval
    std::chrono::milliseconds trickleInterval{0};
    std::int64_t rangeStartShift = 0;  // a 206 whose Content-Range starts this far off
    std::string etagOverride;          // serve the file under another validator this time
    bool ignoreIfRange = false;        // answer a Range with 206 whatever If-Range says
    bool chunked = false;              // send the body with chunked coding, without a length
    bool repeat = false;               // keep the fault for every later request too

    static Fault withStatus(int status, std::string body = {}, std::string retryAfter = {},
                            std::string contentType = "text/plain");
    static Fault html(int status = 200);  // an HTML error page with that status
    static Fault redirect(std::string location, int status = 302);
    static Fault drop();
    static Fault cutAfter(std::int64_t bytes, bool withContentLength = true);
    static Fault trickle(std::size_t bytes, std::chrono::milliseconds interval);
    static Fault shiftedRange(std::int64_t shift);
    static Fault newValidator(std::string etag);
    static Fault ignoringIfRange();
    static Fault chunkedBody();
    Fault repeating() const;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // percent-decoded, without the query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string proxiedUrl;  // the full URL when the client used this server as its proxy

    std::optional<std::string> header(const std::string& name) const;
};

struct RawResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class HubServer {
public:
    HubServer();
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>": the base to give the registry.
    std::string baseUrl() const;
    // "http://localhost:<port>": the same server under another origin.
    std::string otherOriginBaseUrl() const;

    void addFile(const std::string& repo, const std::string& revision, const std::string& path, HubFile file);
    // Serves every file below a local folder (read now, kept in memory; for
    // small fixtures such as a tiny compiled model) under remotePrefix
    // ("" for the repository root). Returns the number of files added.
    std::size_t addLocalFolder(const std::string& repo, const std::string& revision, const std::string& remotePrefix,
                               const std::string& localFolder);
    void removeFile(const std::string& repo, const std::string& revision, const std::string& path);
    // Replaces a file's content and validator (a new version on the hub).
    void replaceFile(const std::string& repo, const std::string& revision, const std::string& path, HubFile file);

    // Entries per listing page; 0 puts every entry on one page.
    void setPageSize(std::size_t entries);
    // The base that next-page links point to (default baseUrl()).
    void setListingLinkBase(std::string base);
    // Make next-page links point back at the page itself.
    void setListingSelfLink(bool on);

    // Queues a fault for requests whose decoded path equals `path`.
    void addFault(const std::string& path, Fault fault);
    // Answers requests whose decoded path equals `path` with a handler.
    void setRoute(const std::string& path, std::function<RawResponse(const RecordedRequest&)> handler);

    // The decoded path of a file's resolve address, for faults and lookups.
    static std::string resolvePath(const std::string& repo, const std::string& revision, const std::string& path);
    static std::string treePath(const std::string& repo, const std::string& revision, const std::string& folder = "");

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    std::vector<RecordedRequest> requestsFor(const std::string& path) const;
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
