#pragma once
// A client of sway's IPC socket ($SWAYSOCK), framed as i3's IPC is: a magic
// string, the payload's length and the message type, then the payload. Each
// call connects anew, so a restarted sway is found again, and is bounded in
// time and in the size of the reply it reads.
//
// One call at a time per object; calls block for at most `timeout`. A
// subscription to sway's events keeps a connection of its own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/fs/environment.h"

namespace platform::sway {

class SwayIpcError : public base::Error {
public:
    enum class Kind { unreachable, protocol, refused };
    SwayIpcError(Kind kind, const std::string& message);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct SwayIpcLimits {
    std::chrono::milliseconds timeout{1000};  // one whole call: connect, send, read the reply
    std::size_t maximumReplyBytes = 1u << 20;
    // Events a subscription skips while it waits for sway's answer.
    std::size_t maximumEventsBeforeAnswer = 64;
};

// A connection subscribed to sway's events. Each read takes one whole
// event, which must arrive within the time limit once it began and is
// skipped when larger than the reply limit.
class SwayEventStream {
public:
    SwayEventStream(int fd, SwayIpcLimits limits);
    ~SwayEventStream();
    SwayEventStream(const SwayEventStream&) = delete;
    SwayEventStream& operator=(const SwayEventStream&) = delete;

    // Readable when an event waits.
    int fileDescriptor() const { return fd_; }
    // Reads the event that waits: its payload, or nothing for one beyond the
    // limit. Throws SwayIpcError (unreachable, protocol) when the connection
    // closed, or the event is not IPC or did not come whole in time.
    std::optional<std::string> read();

private:
    int fd_;
    SwayIpcLimits limits_;
};

class SwayIpc {
public:
    // The socket $SWAYSOCK names, when it is set and absolute.
    static std::optional<std::filesystem::path> socketFrom(const base::fs::Environment& environment);

    explicit SwayIpc(std::filesystem::path socket, SwayIpcLimits limits = {});

    // Runs sway commands (separated by ';' or ','). Throws SwayIpcError:
    // sway cannot be reached or answered out of the limits (unreachable,
    // protocol), or refused a command (refused, with sway's reason).
    void run(const std::string& commands) const;
    // sway's layout tree as JSON. Throws SwayIpcError as run() does.
    std::string tree() const;
    // Subscribes a connection of its own to the events named in `events` (a
    // JSON list of names, such as ["workspace"]). Throws SwayIpcError as
    // run() does; refused when sway does not offer an event of the list.
    std::unique_ptr<SwayEventStream> subscribe(const std::string& events) const;

private:
    // Connects and sends the request; the connection's descriptor.
    int send(std::uint32_t type, const std::string& payload, std::chrono::steady_clock::time_point deadline) const;
    std::string request(std::uint32_t type, const std::string& payload) const;

    std::filesystem::path socket_;
    SwayIpcLimits limits_;
};

}  // namespace platform::sway
