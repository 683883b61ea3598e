#pragma once
// A stand-in for sway's IPC socket in tests, and the framing of its replies.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantoril::testing {

// A reply of `type` whose header declares `length` bytes (the payload's own by default).
inline std::string frame(std::uint32_t type, const std::string& payload, std::optional<std::uint32_t> declared = {}) {
    const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(payload.size()));
    std::string bytes = "i3-ipc";
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes.append(reinterpret_cast<const char*>(&type), sizeof type);
    return bytes + payload;
}

// A stand-in for sway's socket: answers each connection's request with
// `reply` (nothing: keeps the connection open without a word), and keeps
// the requests' payloads.
class FakeSway {
public:
    FakeSway(const std::filesystem::path& socket, std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("no fake sway socket");
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSway() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::vector<std::string> payloads() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

private:
    void serve() {
        while (true) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::string header(14, '\0');
            if (::recv(client, header.data(), header.size(), MSG_WAITALL) == 14) {
                std::uint32_t length = 0;
                std::memcpy(&length, header.data() + 6, sizeof length);
                std::string payload(length, '\0');
                // A request without a payload (GET_TREE): a recv of no bytes
                // would wait for the peer to close.
                if (length > 0) ::recv(client, payload.data(), length, MSG_WAITALL);
                {
                    std::lock_guard lock(mutex_);
                    payloads_.push_back(payload);
                }
                if (!reply_.empty())
                    (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            ::close(client);
        }
    }

    std::string reply_;
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> payloads_;
};

}  // namespace vantoril::testing
