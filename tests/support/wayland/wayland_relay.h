#pragma once
// A relay between Wayland clients and a compositor, for tests that must hold
// a client's requests back at a chosen moment: the clients connect to
// socket(), and bytes and the descriptors they carry go both ways unchanged.
// holdRequestsAfterNextEvent() arms it: once the compositor's next event
// went to a client, the clients' requests wait in the relay until
// releaseRequests(), as they would behind a compositor that is busy.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantoril::testing {

class WaylandRelay {
public:
    explicit WaylandRelay(std::string compositorSocket) : compositor_(std::move(compositorSocket)) {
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
        for (const Pair& pair : pairs_) {
            ::close(pair.client);
            ::close(pair.compositor);
        }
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

private:
    struct Pair {
        int client;
        int compositor;
    };

    static sockaddr_un addressOf(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    // Moves what waits on `from` to `to`, descriptors too; false once
    // either side closed.
    static bool forward(int from, int to) {
        char bytes[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
        iovec io{bytes, sizeof bytes};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
        if (n <= 0) return false;
        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* data = reinterpret_cast<const int*>(CMSG_DATA(c));
            fds.insert(fds.end(), data, data + count);
        }
        iovec out{bytes, static_cast<std::size_t>(n)};
        msghdr sent{};
        sent.msg_iov = &out;
        sent.msg_iovlen = 1;
        alignas(cmsghdr) char outControl[CMSG_SPACE(sizeof(int) * 28)];
        if (!fds.empty()) {
            sent.msg_control = outControl;
            sent.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&sent);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        const bool ok = ::sendmsg(to, &sent, MSG_NOSIGNAL) == n;
        for (int fd : fds) ::close(fd);
        return ok;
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
            if (::poll(fds.data(), fds.size(), held_ ? 20 : -1) < 0) continue;
            if (fds[0].revents & POLLIN) return;
            const std::size_t polled = pairs_.size();
            if (fds[1].revents & POLLIN) accept();
            for (std::size_t i = 0; i < polled; ++i) {
                bool open = true;
                if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP)) {
                    open = forward(pairs_[i].compositor, pairs_[i].client);
                    if (open && armed_.exchange(false)) held_ = true;
                }
                if (open && (fds[3 + 2 * i].revents & (POLLIN | POLLHUP)))
                    open = forward(pairs_[i].client, pairs_[i].compositor);
                if (!open) {
                    ::close(pairs_[i].client);
                    ::close(pairs_[i].compositor);
                    pairs_[i].client = pairs_[i].compositor = -1;
                }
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
        pairs_.push_back({client, compositor});
    }

    std::string compositor_;
    std::filesystem::path folder_;
    std::string socket_;
    int listener_ = -1;
    int wake_ = -1;
    std::atomic<bool> armed_ = false, held_ = false, holding_ = false;
    std::vector<Pair> pairs_;  // the relay thread's only
    std::thread thread_;
};

}  // namespace vantoril::testing
