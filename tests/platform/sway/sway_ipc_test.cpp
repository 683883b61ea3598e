#include "platform/sway/sway_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/sway/sway_command_queue.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"

namespace {

using namespace platform::sway;
using Kind = SwayIpcError::Kind;

// A reply of `type` whose header declares `length` bytes (the payload's own by default).
std::string frame(std::uint32_t type, const std::string& payload, std::optional<std::uint32_t> declared = {}) {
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
                ::recv(client, payload.data(), length, MSG_WAITALL);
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

TEST(SwayIpc, RunsCommandsAndReportsWhatSwayRefusedOrCouldNotAnswer) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<Kind> error;
    };
    const Case cases[] = {
        {"success", frame(0, R"([{"success":true},{"success":true}])"), std::nullopt},
        {"a refused command", frame(0, R"([{"success":true},{"success":false,"error":"Unknown command"}])"),
         Kind::refused},
        {"another message type", frame(7, "[]"), Kind::protocol},
        {"a reply beyond the limit", frame(0, "", 2u << 20), Kind::protocol},
        {"not JSON", frame(0, "hello"), Kind::protocol},
        {"no answer", "", Kind::unreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir folder;
        const auto socket = folder.path() / "sway-ipc.sock";
        FakeSway sway(socket, c.reply);
        SwayIpc ipc(socket, {.timeout = std::chrono::milliseconds(300)});
        try {
            ipc.run("bindsym Escape nop; unbindsym Escape");
            EXPECT_FALSE(c.error) << "no error";
        } catch (const SwayIpcError& error) {
            ASSERT_TRUE(c.error) << error.what();
            EXPECT_EQ(error.kind(), *c.error) << error.what();
            if (error.kind() == Kind::refused)
                EXPECT_NE(std::string(error.what()).find("Unknown command"), std::string::npos);
        }
        EXPECT_EQ(sway.payloads(), std::vector<std::string>{"bindsym Escape nop; unbindsym Escape"});
    }
}

TEST(SwayIpc, ASocketNoOneListensOnIsUnreachable) {
    test_support::TempDir folder;
    try {
        SwayIpc(folder.path() / "gone.sock").run("nop");
        ADD_FAILURE() << "no error";
    } catch (const SwayIpcError& error) {
        EXPECT_EQ(error.kind(), Kind::unreachable);
    }
}

// A subscription reads sway's events one whole event at a time: one beyond
// the size limit is skipped, not kept, and the stream goes on after it.
TEST(SwayIpc, ASubscriptionReadsEventsWithinTheLimitsAndSkipsLargerOnes) {
    constexpr std::uint32_t kWorkspaceEvent = 0x80000000u;
    const std::string reload = R"({"change":"reload"})";
    test_support::TempDir folder;
    const auto socket = folder.path() / "sway-ipc.sock";
    // An event before the answer (sway may send one) and two after it.
    FakeSway sway(socket, frame(kWorkspaceEvent, reload) + frame(2, R"({"success":true})") +
                              frame(kWorkspaceEvent, std::string(300, ' ') + reload) + frame(kWorkspaceEvent, reload));
    SwayIpc ipc(socket, {.timeout = std::chrono::milliseconds(1000), .maximumReplyBytes = 256});
    std::unique_ptr<SwayEventStream> events = ipc.subscribe(R"(["workspace"])");
    EXPECT_EQ(sway.payloads(), std::vector<std::string>{R"(["workspace"])"});
    EXPECT_EQ(events->read(), std::nullopt) << "an event beyond the limit was kept";
    EXPECT_EQ(events->read(), reload);
    try {
        events->read();
        ADD_FAILURE() << "a closed connection read as an event";
    } catch (const SwayIpcError& error) {
        EXPECT_EQ(error.kind(), Kind::unreachable);
    }
}

TEST(SwayIpc, ARefusedSubscriptionIsReported) {
    test_support::TempDir folder;
    const auto socket = folder.path() / "sway-ipc.sock";
    FakeSway sway(socket, frame(2, R"({"success":false})"));
    try {
        SwayIpc(socket).subscribe(R"(["nothing"])");
        ADD_FAILURE() << "no error";
    } catch (const SwayIpcError& error) {
        EXPECT_EQ(error.kind(), Kind::refused);
    }
}

TEST(SwayCommandQueue, RunsCommandsInOrderAndWhatIsQueuedBeforeItGoes) {
    test_support::TempDir folder;
    const auto socket = folder.path() / "sway-ipc.sock";
    FakeSway sway(socket, frame(0, R"([{"success":true}])"));
    std::vector<std::string> failed;
    {
        SwayCommandQueue queue(SwayIpc(socket),
                               [&](const std::string& commands, const SwayIpcError&) { failed.push_back(commands); });
        for (const char* command : {"first", "second", "third"}) queue.post(command);
    }
    EXPECT_EQ(sway.payloads(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(failed.empty());
}

}  // namespace
