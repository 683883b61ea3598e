#pragma once
// A loopback HTTP/1.1 server for tests of the cloud engine. It listens on
// 127.0.0.1 with an ephemeral port, serves one request per connection, records
// every request (method, path, headers, body) and answers through a responder
// the test sets, so each test decides per request what the service says:
// a transcription, an error envelope, an HTML page or a dropped connection.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct CloudRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    std::string header(const std::string& lowerName) const;
};

struct CloudReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    bool dropConnection = false;                 // close without answering
    std::map<std::string, std::string> headers;  // extra response headers, e.g. Location

    static CloudReply json(std::string body, int status = 200);
    static CloudReply drop();
};

class CloudServer {
public:
    using Responder = std::function<CloudReply(const CloudRequest&)>;

    CloudServer();
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    // Replaces the responder; the default answers 404.
    void setResponder(Responder responder);
    std::vector<CloudRequest> requests() const;
    void clearRequests();

private:
    void acceptLoop();
    void serve(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<CloudRequest> requests_;
    struct Threads;
    std::unique_ptr<Threads> threads_;
};

// The parts of a multipart/form-data body, by order: name, optional filename,
// content type and value bytes.
struct FormPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string value;
};
std::vector<FormPart> parseMultipart(const std::string& body, const std::string& contentTypeHeader);

}  // namespace test_support
