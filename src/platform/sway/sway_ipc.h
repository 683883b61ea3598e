#pragma once
// A client of sway's IPC socket ($SWAYSOCK), framed as i3's IPC is: a magic
// string, the payload's length and the message type, then the payload. Each
// call connects anew, so a restarted sway is found again, and is bounded in
// time and in the size of the reply it reads.
//
// One call at a time per object; calls block for at most `timeout`.
#include <chrono>
#include <cstddef>
#include <filesystem>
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

private:
    std::string request(std::uint32_t type, const std::string& payload) const;

    std::filesystem::path socket_;
    SwayIpcLimits limits_;
};

}  // namespace platform::sway
