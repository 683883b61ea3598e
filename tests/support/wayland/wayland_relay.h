#pragma once
// A relay between Wayland clients and a compositor, for tests that must hold
// a client's requests back at a chosen moment: the clients connect to
// socket(), and bytes and the descriptors they carry go both ways unchanged.
// holdRequestsAfterNextEvent() arms it: once the compositor's next event
// went to a client, the clients' requests wait in the relay until
// releaseRequests(), as they would behind a compositor that is busy.
// delayEvents() slows the clients that bound the interface the relay
// watches (named at its making): the compositor's events reach them that
// much later, in order, so each of their round trips takes that long, as
// when the client's thread stalls after each.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantoril::testing {

class WaylandRelay {
public:
    // `watchedInterface`: a global's interface name (as wl_registry.bind
    // sends it) whose clients delayEvents() slows; empty: none.
    explicit WaylandRelay(std::string compositorSocket, std::string watchedInterface = {})
        : compositor_(std::move(compositorSocket)), watched_(std::move(watchedInterface)) {
        char pattern[] = "/tmp/vantoril-relay-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("no folder for the relay");
        folder_ = pattern;
        socket_ = (folder_ / "wayland-relay").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(socket_);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("the relay cannot listen");
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~WaylandRelay() {
        const std::uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) < 0) {}
        thread_.join();
        for (Pair& pair : pairs_) closePair(pair);
        ::close(listener_);
        ::close(wake_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    WaylandRelay(const WaylandRelay&) = delete;
    WaylandRelay& operator=(const WaylandRelay&) = delete;

    // An absolute path, which WAYLAND_DISPLAY takes.
    const std::string& socket() const { return socket_; }

    void holdRequestsAfterNextEvent() { armed_ = true; }
    // Whether a request is waiting in the relay.
    bool holdingRequests() const { return holding_; }
    void releaseRequests() {
        armed_ = false;
        held_ = false;
        holding_ = false;
    }

    // From now on each event of the compositor reaches a client that bound
    // the watched interface `lag` after the compositor sent it; zero: at
    // once again (after those still on their way).
    void delayEvents(std::chrono::milliseconds lag) { lag_ = lag; }

private:
    using Clock = std::chrono::steady_clock;

    // Bytes read from one side with the descriptors they carried.
    struct Chunk {
        std::vector<char> bytes;
        std::vector<int> fds;
    };
    struct Delayed {
        Clock::time_point due;
        Chunk chunk;
    };
    struct Pair {
        int client;
        int compositor;
        bool watched = false;     // the client bound the watched interface
        std::string requestTail;  // the last requests' bytes, for a name cut in two
        std::deque<Delayed> events;
    };

    static void closePair(Pair& pair) {
        ::close(pair.client);
        ::close(pair.compositor);
        for (Delayed& delayed : pair.events)
            for (int fd : delayed.chunk.fds) ::close(fd);
        pair.events.clear();
        pair.client = pair.compositor = -1;
    }

    static sockaddr_un addressOf(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    // What waits on `from`, descriptors too; nothing once it closed.
    static std::optional<Chunk> receive(int from) {
        char bytes[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
        iovec io{bytes, sizeof bytes};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
        if (n <= 0) return std::nullopt;
        Chunk chunk{std::vector<char>(bytes, bytes + n), {}};
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* data = reinterpret_cast<const int*>(CMSG_DATA(c));
            chunk.fds.insert(chunk.fds.end(), data, data + count);
        }
        return chunk;
    }

    // Sends the chunk to `to` and closes its descriptors; false when `to`
    // closed.
    static bool send(int to, Chunk& chunk) {
        iovec out{chunk.bytes.data(), chunk.bytes.size()};
        msghdr sent{};
        sent.msg_iov = &out;
        sent.msg_iovlen = 1;
        alignas(cmsghdr) char outControl[CMSG_SPACE(sizeof(int) * 28)];
        if (!chunk.fds.empty()) {
            sent.msg_control = outControl;
            sent.msg_controllen = CMSG_SPACE(sizeof(int) * chunk.fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&sent);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * chunk.fds.size());
            std::memcpy(CMSG_DATA(c), chunk.fds.data(), sizeof(int) * chunk.fds.size());
        }
        const bool ok = ::sendmsg(to, &sent, MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.bytes.size());
        for (int fd : chunk.fds) ::close(fd);
        chunk.fds.clear();
        return ok;
    }

    // Whether the requests, with those before them, bind the watched
    // interface: the name travels as it is spelled, with its NUL.
    bool bindsWatched(Pair& pair, const Chunk& requests) const {
        if (watched_.empty()) return false;
        const std::string name = watched_ + '\0';
        pair.requestTail.append(requests.bytes.begin(), requests.bytes.end());
        const bool found = pair.requestTail.find(name) != std::string::npos;
        if (pair.requestTail.size() > name.size()) pair.requestTail.erase(0, pair.requestTail.size() - name.size());
        return found;
    }

    // Passes one event chunk on to the client, now or once its delay passed.
    bool toClient(Pair& pair, Chunk chunk) {
        const std::chrono::milliseconds lag = pair.watched ? lag_.load() : std::chrono::milliseconds::zero();
        if (lag > std::chrono::milliseconds::zero() || !pair.events.empty()) {
            pair.events.push_back({Clock::now() + lag, std::move(chunk)});
            return true;
        }
        return sent(pair, chunk);
    }

    bool sent(Pair& pair, Chunk& chunk) {
        if (!send(pair.client, chunk)) return false;
        if (armed_.exchange(false)) held_ = true;
        return true;
    }

    // Sends the delayed events that are due; false when the client closed.
    bool sendDue(Pair& pair) {
        while (!pair.events.empty() && pair.events.front().due <= Clock::now()) {
            Chunk chunk = std::move(pair.events.front().chunk);
            pair.events.pop_front();
            if (!sent(pair, chunk)) return false;
        }
        return true;
    }

    // How long poll may wait: until the next delayed event is due.
    int pollTimeout() const {
        if (held_) return 20;
        std::optional<Clock::time_point> next;
        for (const Pair& pair : pairs_)
            if (!pair.events.empty() && (!next || pair.events.front().due < *next)) next = pair.events.front().due;
        if (!next) return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
    }

    void run() {
        while (true) {
            std::vector<pollfd> fds = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const Pair& pair : pairs_) {
                fds.push_back({pair.compositor, POLLIN, 0});
                fds.push_back({pair.client, static_cast<short>(held_ ? 0 : POLLIN), 0});
            }
            if (held_) {
                // Requests wait; a look without reading says whether one came.
                for (const Pair& pair : pairs_) {
                    pollfd probe{pair.client, POLLIN, 0};
                    if (::poll(&probe, 1, 0) > 0) holding_ = true;
                }
            }
            if (::poll(fds.data(), fds.size(), pollTimeout()) < 0) continue;
            if (fds[0].revents & POLLIN) return;
            const std::size_t polled = pairs_.size();
            if (fds[1].revents & POLLIN) accept();
            for (std::size_t i = 0; i < polled; ++i) {
                Pair& pair = pairs_[i];
                bool open = sendDue(pair);
                if (open && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP))) {
                    std::optional<Chunk> events = receive(pair.compositor);
                    open = events && toClient(pair, std::move(*events));
                }
                if (open && (fds[3 + 2 * i].revents & (POLLIN | POLLHUP))) {
                    std::optional<Chunk> requests = receive(pair.client);
                    if (requests && bindsWatched(pair, *requests)) pair.watched = true;
                    open = requests && send(pair.compositor, *requests);
                }
                if (!open) closePair(pair);
            }
            std::erase_if(pairs_, [](const Pair& pair) { return pair.client < 0; });
        }
    }

    void accept() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int compositor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(compositor_);
        if (compositor < 0 || ::connect(compositor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (compositor >= 0) ::close(compositor);
            return;
        }
        pairs_.push_back({client, compositor, false, {}, {}});
    }

    std::string compositor_;
    std::string watched_;
    std::filesystem::path folder_;
    std::string socket_;
    int listener_ = -1;
    int wake_ = -1;
    std::atomic<bool> armed_ = false, held_ = false, holding_ = false;
    std::atomic<std::chrono::milliseconds> lag_{std::chrono::milliseconds::zero()};
    std::vector<Pair> pairs_;  // the relay thread's only
    std::thread thread_;
};

}  // namespace vantoril::testing
