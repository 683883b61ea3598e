#pragma once
// A loopback HTTP/1.1 server for tests of the cloud engine. It listens on
// 127.0.0.1 with an ephemeral port, serves one request per connection, records
// every request (method, path, headers, body) and answers through a responder
// the test sets, so each test decides per request what the service says:
// a transcription, an error envelope, an HTML page or a dropped connection.
//
// It also speaks the realtime protocol: a WebSocket upgrade that the responder
// answers with CloudReply::upgrade() opens a realtime connection. The server
// then sends the opening actions (session.created by default), records every
// client message and answers each through the realtime responder, which can
// send events, an oversized or endless message, close or stay silent.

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
    bool acceptUpgrade = false;                  // accept a WebSocket upgrade (realtime)
    std::map<std::string, std::string> headers;  // extra response headers, e.g. Location

    static CloudReply json(std::string body, int status = 200);
    static CloudReply drop();
    static CloudReply upgrade();
};

struct RealtimeAction {
    enum class Kind { event, oversized, endless, close };
    Kind kind = Kind::event;
    std::string text;       // event: the JSON text sent
    std::size_t bytes = 0;  // oversized: size of the one text message
    int closeCode = 1000;   // close

    static RealtimeAction event(std::string json);
    // One complete text message of this many bytes.
    static RealtimeAction oversized(std::size_t bytes);
    // Fragments of one text message that never ends, until the client goes away.
    static RealtimeAction endless();
    static RealtimeAction close(int code);
};

// What one realtime connection saw: the client's text messages in order and
// the close code it sent (0 when the connection ended without a close frame).
struct RealtimeConnectionLog {
    std::vector<std::string> messages;
    int closeCode = 0;
    bool ended = false;
};

class CloudServer {
public:
    using Responder = std::function<CloudReply(const CloudRequest&)>;
    // Answers one client message of a realtime connection.
    using RealtimeResponder = std::function<std::vector<RealtimeAction>(const std::string& clientMessage)>;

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

    // "ws://127.0.0.1:<port>/v1/realtime"
    std::string realtimeUrl() const;
    // Sent right after an upgrade; the default is one session.created event.
    void setRealtimeOpening(std::vector<RealtimeAction> actions);
    // The default answers nothing.
    void setRealtimeResponder(RealtimeResponder responder);
    // One log per realtime connection, in the order they opened.
    std::vector<RealtimeConnectionLog> realtimeConnections() const;

private:
    void acceptLoop();
    void serve(int fd);
    void serveRealtime(int fd, const CloudRequest& request);

    int listenFd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<CloudRequest> requests_;
    std::vector<RealtimeAction> realtimeOpening_;
    RealtimeResponder realtimeResponder_;
    std::vector<RealtimeConnectionLog> realtimeLogs_;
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
