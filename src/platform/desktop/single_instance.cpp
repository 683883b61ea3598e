#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = SingleInstanceError::Kind;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string systemError(int error) { return std::strerror(error); }

// A folder we may keep a lock and a socket in: a real folder (not a link),
// ours, closed to everyone else.
void checkFolder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        throw SingleInstanceError(Kind::unsafeFolder, "The runtime folder " + folder.string() + " is missing.");
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        throw SingleInstanceError(Kind::unsafeFolder,
                                  "The runtime folder " + folder.string() + " is not a private folder of this user.");
}

sockaddr_un socketAddress(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path))
        throw SingleInstanceError(Kind::lockFailed, "The runtime folder's path is too long for a socket.");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads until a line break, the limit or the deadline; nothing on failure.
std::optional<std::string> readLine(int fd, std::size_t limit, Clock::time_point deadline) {
    std::string line;
    char buffer[512];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') return line;
            if (line.size() >= limit) return std::nullopt;
            line += buffer[i];
        }
    }
}

bool sendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

constexpr std::string_view kAccepted = "ok";
constexpr std::string_view kRefused = "refused ";

void checkMessage(const std::string& message, const SingleInstanceLimits& limits) {
    if (message.find('\n') != std::string::npos || message.size() > limits.maximumMessageBytes)
        throw SingleInstanceError(Kind::invalidMessage, "The message for the running instance is not one short line.");
}

void handOver(const sockaddr_un& address, const std::string& message, const SingleInstanceLimits& limits) {
    const auto deadline = Clock::now() + limits.handOverTimeout;
    while (true) {
        Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client.get() < 0) break;
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (!sendAll(client.get(), message + "\n")) break;
            const std::optional<std::string> answer =
                readLine(client.get(), kRefused.size() + limits.maximumMessageBytes, deadline);
            if (answer == kAccepted) return;
            if (answer && answer->starts_with(kRefused))
                throw SingleInstanceError(SingleInstanceError::Kind::refused, answer->substr(kRefused.size()));
            break;
        }
        if (remainingMs(deadline) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw SingleInstanceError(SingleInstanceError::Kind::handOverFailed,
                              "Vantoril is already running but did not answer.");
}

}  // namespace

SingleInstanceError::SingleInstanceError(Kind kind, const std::string& message)
    : base::Error("Platform.SingleInstance", "instance", static_cast<int>(kind), message), kind_(kind) {}

fs::path SingleInstance::runtimeFolder(const std::string& name, const base::fs::Environment& environment) {
    if (auto value = environment.nonEmptyValue("XDG_RUNTIME_DIR"); value && fs::path(*value).is_absolute())
        return *value;
    fs::path folder = fs::path("/tmp") / (name + "-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw SingleInstanceError(Kind::unsafeFolder,
                                  "The runtime folder " + folder.string() + " cannot be made: " + systemError(errno));
    return folder;
}

SingleInstance::Claim SingleInstance::claim(const fs::path& folder, const std::string& name, const std::string& message,
                                            SingleInstanceLimits limits) {
    checkMessage(message, limits);
    checkFolder(folder);
    const fs::path lockPath = folder / (name + ".lock");
    const fs::path socketPath = folder / (name + ".socket");
    const sockaddr_un address = socketAddress(socketPath);

    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        throw SingleInstanceError(Kind::lockFailed, "The instance lock cannot be opened: " + systemError(errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        // A socket left by an instance that ended is stale: the lock is ours.
        ::unlink(socketPath.c_str());
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener.get() < 0 ||
            ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 8) != 0)
            throw SingleInstanceError(Kind::lockFailed, "The instance socket cannot be opened: " + systemError(errno));
        Claim claim;
        claim.primary.reset(new PrimaryInstance(lock.release(), listener.release(), socketPath, limits));
        return claim;
    }
    if (errno != EWOULDBLOCK)
        throw SingleInstanceError(Kind::lockFailed, "The instance lock cannot be taken: " + systemError(errno));

    // Another instance holds the lock; it may not be listening yet.
    handOver(address, message, limits);
    return Claim{nullptr, true};
}

bool SingleInstance::isRunning(const fs::path& folder, const std::string& name) {
    checkFolder(folder);
    const fs::path lockPath = folder / (name + ".lock");
    // Only a lock someone holds means an instance runs; a shared lock that
    // is granted (and dropped with the descriptor) means none does.
    Fd lock(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return lock.get() >= 0 && ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0;
}

void SingleInstance::sendToRunning(const fs::path& folder, const std::string& name, const std::string& message,
                                   SingleInstanceLimits limits) {
    checkMessage(message, limits);
    if (!isRunning(folder, name)) throw SingleInstanceError(Kind::notRunning, "Vantoril is not running.");
    handOver(socketAddress(folder / (name + ".socket")), message, limits);
}

PrimaryInstance::PrimaryInstance(int lockFd, int listenFd, fs::path socketPath, SingleInstanceLimits limits)
    : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)), limits_(limits) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
}

PrimaryInstance::~PrimaryInstance() {
    if (stopPipe_[1] >= 0) (void)::write(stopPipe_[1], "x", 1);
    if (server_.joinable()) server_.join();
    ::unlink(socketPath_.c_str());
    ::close(listenFd_);
    for (int fd : stopPipe_) {
        if (fd >= 0) ::close(fd);
    }
    ::close(lockFd_);  // releases the lock
}

void PrimaryInstance::listen(base::Executor& executor, std::function<Answer(std::string)> handler) {
    server_ = std::thread([this, &executor, handler = std::move(handler)] { serve(executor, handler); });
}

namespace {

// A connection whose line is still coming.
struct Peer {
    int fd;
    std::string line;
    Clock::time_point deadline;
};

bool sameUser(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

enum class ReadState { waiting, complete, failed };

// A connection whose message waits for its answer, counted while it does.
struct PendingAnswer {
    PendingAnswer(int connection, std::shared_ptr<std::atomic<std::size_t>> counter)
        : fd(connection), pending(std::move(counter)) {
        ++*pending;
    }
    ~PendingAnswer() { --*pending; }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    Fd fd;
    std::shared_ptr<std::atomic<std::size_t>> pending;
};

// The answer line to a handled message: "ok", or "refused " and the reason
// on one line within the limit.
std::string answerLine(const PrimaryInstance::Answer& answer, std::size_t limit) {
    if (!answer) return std::string(kAccepted) + "\n";
    std::string reason = answer->substr(0, limit);
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    return std::string(kRefused) + reason + "\n";
}

// Takes what the peer has sent so far without waiting for more.
ReadState readAvailable(Peer& peer, std::size_t limit) {
    char buffer[512];
    while (true) {
        ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::waiting;
        if (n <= 0) return ReadState::failed;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') return ReadState::complete;
            if (peer.line.size() >= limit) return ReadState::failed;
            peer.line += buffer[i];
        }
    }
}

}  // namespace

void PrimaryInstance::serve(base::Executor& executor, const std::function<Answer(std::string)>& handler) {
    std::vector<Peer> peers;
    auto drop = [&peers](std::size_t index, bool close = true) {
        if (close) ::close(peers[index].fd);
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));
    };
    const std::size_t limit = limits_.maximumMessageBytes;
    while (true) {
        std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        Clock::time_point wake = Clock::time_point::max();
        for (const Peer& peer : peers) {
            fds.push_back({peer.fd, POLLIN, 0});
            wake = std::min(wake, peer.deadline);
        }
        const int timeout = peers.empty() ? -1 : remainingMs(wake);
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (stopPipe_[0] >= 0 && (fds[1].revents & POLLIN))) break;

        // Peers first, from the back, so the indices stay those of fds.
        for (std::size_t i = peers.size(); i-- > 0;) {
            Peer& peer = peers[i];
            if (fds[i + 2].revents != 0) {
                ReadState state = readAvailable(peer, limits_.maximumMessageBytes);
                if (state == ReadState::complete && *pendingAnswers_ < limits_.maximumPendingAnswers) {
                    // The connection goes with the job, which answers once
                    // the handler ran; a job dropped unrun closes it unanswered.
                    auto connection = std::make_shared<PendingAnswer>(peer.fd, pendingAnswers_);
                    executor.post([handler, connection, limit, text = std::move(peer.line)] {
                        const std::string answer = answerLine(handler(text), limit);
                        (void)::send(connection->fd.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    });
                    drop(i, false);
                    continue;
                }
                if (state != ReadState::waiting) {
                    drop(i);
                    continue;
                }
            }
            if (Clock::now() >= peer.deadline) drop(i);
        }
        if (!(fds[0].revents & POLLIN)) continue;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        if (!sameUser(client)) {
            ::close(client);
            continue;
        }
        // Full: the peer waiting longest makes room.
        if (!peers.empty() && peers.size() >= limits_.maximumConnections) drop(0);
        peers.push_back({client, {}, Clock::now() + limits_.connectionTimeout});
    }
    for (const Peer& peer : peers) ::close(peer.fd);
}

}  // namespace platform::desktop
