/*
 * Talks to sway over its Unix socket, one connection per request. send() connects and writes a
 * framed message, receiveHeader() and receiveExactly() read the answer, and the check functions
 * turn sway's JSON verdict into an exception. The socket is non-blocking, and one deadline, set
 * when the call starts, is handed through every step, so slow steps share the time instead of each
 * getting their own. subscribe() keeps its connection open and passes the descriptor on to a
 * SwayEventStream, which closes it.
 */
#include "platform/sway/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/json/parse.h"

namespace platform::sway {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = SwayIpcError::Kind;

constexpr std::string_view kMagic = "i3-ipc";
constexpr std::uint32_t kRunCommand = 0;
// 6 + 4 + 4 = 14 bytes: the payload's length sits at offset 6, the type at offset 10.
constexpr std::size_t kHeaderBytes = kMagic.size() + 2 * sizeof(std::uint32_t);

constexpr std::uint32_t kSubscribe = 2;
constexpr std::uint32_t kGetTree = 4;
constexpr std::uint32_t kEventBit = 0x80000000u;  // set in the type of every event

// Owns one descriptor, so that an exception on the way closes it. take() gives it up, and the
// destructor then finds -1 and closes nothing.
class Socket {
public:
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    int take() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Never negative, since poll() takes a negative timeout as no limit at all.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on the socket until the deadline.
void await(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        // A signal only restarts the wait, for the time that is left, so the deadline still holds.
        if (ready < 0 && errno == EINTR) continue;
        // Errors and hang-ups count as ready too; the send or recv that follows reports them.
        if (ready > 0) return;
        throw SwayIpcError(Kind::unreachable, "sway did not answer in time.");
    }
}

void sendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE, which would end the
        // process by default.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            await(fd, POLLOUT, deadline);
            continue;
        }
        if (n <= 0) throw SwayIpcError(Kind::unreachable, "sway closed its IPC socket.");
        done += static_cast<std::size_t>(n);
    }
}

// Allocates the whole size before a byte has come, so a length that sway sent must be checked
// against the limit first. A size of 0 returns at once without touching the socket.
std::string receiveExactly(int fd, std::size_t size, Clock::time_point deadline) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, bytes.data() + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            await(fd, POLLIN, deadline);
            continue;
        }
        // Zero is the end of the stream while bytes are still due, so it fails just as an error
        // does.
        if (n <= 0) throw SwayIpcError(Kind::unreachable, "sway closed its IPC socket.");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// Reads and drops `size` bytes, in pieces.
void discardExactly(int fd, std::size_t size, Clock::time_point deadline) {
    constexpr std::size_t kPiece = 64 * 1024;
    while (size > 0) {
        // Memory stays at one piece however long the payload: 150000 bytes go as 65536, 65536 and
        // 18928.
        const std::size_t piece = std::min(size, kPiece);
        receiveExactly(fd, piece, deadline);
        size -= piece;
    }
}

// Copied out rather than cast, since the offset need not be aligned for a number. The protocol
// uses the machine's own byte order, so nothing is swapped.
std::uint32_t readNative(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

void appendNative(std::string& bytes, std::uint32_t value) {
    std::array<char, sizeof value> raw{};
    std::memcpy(raw.data(), &value, sizeof value);
    bytes.append(raw.data(), raw.size());
}

base::json::Value parseReply(const std::string& reply) {
    try {
        // Whatever the parser throws becomes a SwayIpcError, the type that SwayEventWatch catches
        // to try again.
        return base::json::parse(reply);
    } catch (const std::exception&) {
        throw SwayIpcError(Kind::protocol, "sway's answer is not JSON.");
    }
}

// Whether an answer's object says {"success": true}.
bool succeeded(const base::json::Value::Object& object) {
    const auto success = object.find("success");
    return success != object.end() && success->second.isBool() && success->second.asBool();
}

// RUN_COMMAND answers with one object per command: {"success": bool, "error": text}.
void checkCommandReply(const std::string& reply) {
    const base::json::Value document = parseReply(reply);
    if (!document.isArray()) throw SwayIpcError(Kind::protocol, "sway's answer is not a list of results.");
    // Stops at the first refusal and reports its reason; the commands listed before it have
    // succeeded and are not undone. An empty list passes.
    for (const base::json::Value& result : document.asArray()) {
        if (!result.isObject()) throw SwayIpcError(Kind::protocol, "sway's answer is not a list of results.");
        const auto& object = result.asObject();
        if (succeeded(object)) continue;
        const auto error = object.find("error");
        throw SwayIpcError(Kind::refused,
                           "sway refused a command: " + (error != object.end() && error->second.isString()
                                                             ? error->second.asString()
                                                             : std::string("no reason given")));
    }
}

// SUBSCRIBE answers {"success": bool}.
void checkSubscribeReply(const std::string& reply) {
    const base::json::Value document = parseReply(reply);
    if (!document.isObject()) throw SwayIpcError(Kind::protocol, "sway's answer is not an object.");
    if (!succeeded(document.asObject()))
        throw SwayIpcError(Kind::refused, "sway refused the subscription to its events.");
}

struct Header {
    std::uint32_t length;
    std::uint32_t type;
};

Header receiveHeader(int fd, Clock::time_point deadline) {
    const std::string header = receiveExactly(fd, kHeaderBytes, deadline);
    // Checked before the numbers are read: without the magic string they would be arbitrary bytes
    // taken for a length and a type.
    if (header.compare(0, kMagic.size(), kMagic) != 0) throw SwayIpcError(Kind::protocol, "sway's answer is not IPC.");
    return {readNative(header, kMagic.size()), readNative(header, kMagic.size() + sizeof(std::uint32_t))};
}

}  // namespace

SwayIpcError::SwayIpcError(Kind kind, const std::string& message)
    : base::Error("Platform.SwayIpc", "swayIpc", static_cast<int>(kind), message), kind_(kind) {}

std::optional<std::filesystem::path> SwayIpc::socketFrom(const base::fs::Environment& environment) {
    std::optional<std::string> value = environment.nonEmptyValue("SWAYSOCK");
    if (!value || !std::filesystem::path(*value).is_absolute()) return std::nullopt;
    return std::filesystem::path(*value);
}

SwayIpc::SwayIpc(std::filesystem::path socket, SwayIpcLimits limits) : socket_(std::move(socket)), limits_(limits) {}

void SwayIpc::run(const std::string& commands) const { checkCommandReply(request(kRunCommand, commands)); }

std::string SwayIpc::tree() const { return request(kGetTree, {}); }

std::unique_ptr<SwayEventStream> SwayIpc::subscribe(const std::string& events) const {
    const auto deadline = Clock::now() + limits_.timeout;
    // The Socket holds the connection until the stream takes it, so each throw below closes it.
    Socket socket(send(kSubscribe, events, deadline));
    // Events may come before the answer, on a busy compositor; they are
    // of no use before the subscription is known to hold.
    for (std::size_t skipped = 0;; ++skipped) {
        const Header header = receiveHeader(socket.get(), deadline);
        if (header.length > limits_.maximumReplyBytes) throw SwayIpcError(Kind::protocol, "sway's answer is too long.");
        if (header.type == kSubscribe) {
            checkSubscribeReply(receiveExactly(socket.get(), header.length, deadline));
            return std::make_unique<SwayEventStream>(socket.take(), limits_);
        }
        // With the default limit of 64, the events numbered 0 to 63 are skipped and the next one
        // fails the call, so a flood of events cannot keep it looping.
        if (!(header.type & kEventBit) || skipped >= limits_.maximumEventsBeforeAnswer)
            throw SwayIpcError(Kind::protocol, "sway answered another request.");
        // The payload must leave the socket, or the next header would be read from the middle of
        // it.
        discardExactly(socket.get(), header.length, deadline);
    }
}

std::string SwayIpc::request(std::uint32_t type, const std::string& payload) const {
    const auto deadline = Clock::now() + limits_.timeout;
    Socket socket(send(type, payload, deadline));
    const Header header = receiveHeader(socket.get(), deadline);
    if (header.type != type) throw SwayIpcError(Kind::protocol, "sway answered another request.");
    // The length comes from the other side, so it is held to the limit before receiveExactly()
    // allocates that much.
    if (header.length > limits_.maximumReplyBytes) throw SwayIpcError(Kind::protocol, "sway's answer is too long.");
    return receiveExactly(socket.get(), header.length, deadline);
}

int SwayIpc::send(std::uint32_t type, const std::string& payload, Clock::time_point deadline) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    // The path needs room for its terminating null as well, hence >= and the + 1 in the copy
    // below.
    if (path.size() >= sizeof address.sun_path)
        throw SwayIpcError(Kind::unreachable, "sway's socket path is too long.");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    Socket socket;
    if (socket.get() < 0) throw SwayIpcError(Kind::unreachable, "No socket for sway's IPC.");
    // A full backlog refuses at once (EAGAIN): try again until the deadline.
    while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Only a full backlog or a signal is worth another try; a missing socket file, for one,
        // fails at once.
        if ((errno != EAGAIN && errno != EINTR) || remainingMs(deadline) == 0)
            throw SwayIpcError(Kind::unreachable,
                               "sway's IPC socket cannot be reached: " + std::string(std::strerror(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string message(kMagic);
    // The length counts the payload alone: a 6-byte command makes a message of 14 + 6 = 20 bytes.
    appendNative(message, static_cast<std::uint32_t>(payload.size()));
    appendNative(message, type);
    message += payload;
    sendAll(socket.get(), message, deadline);
    // From here on the caller must close the descriptor.
    return socket.take();
}

SwayEventStream::SwayEventStream(int fd, SwayIpcLimits limits) : fd_(fd), limits_(limits) {}

SwayEventStream::~SwayEventStream() { ::close(fd_); }

std::optional<std::string> SwayEventStream::read() {
    // The clock starts with the call, not with the event's first byte, so wait until
    // fileDescriptor() is readable before calling; otherwise a quiet sway is reported as
    // unreachable.
    const auto deadline = Clock::now() + limits_.timeout;
    const Header header = receiveHeader(fd_, deadline);
    if (!(header.type & kEventBit)) throw SwayIpcError(Kind::protocol, "sway sent an answer where an event was due.");
    if (header.length > limits_.maximumReplyBytes) {
        // Dropped but read to its end, so that the stream stays usable and the next read starts at
        // a header.
        discardExactly(fd_, header.length, deadline);
        return std::nullopt;
    }
    return receiveExactly(fd_, header.length, deadline);
}

}  // namespace platform::sway
