/*
 * Checks the client of sway's IPC socket, and the command queue built on it, against a FakeSway in
 * the same process. A test scripts sway's bytes with frame(), hands them to the fake, and compares
 * what the client returned or threw with the payloads the fake recorded. FakeSway records a
 * request before it answers, so payloads() already holds it once an answered call returns. It
 * sends its whole reply at once and then closes, so one connection carries one request.
 */
#include "platform/sway/sway_ipc.h"

#include <gtest/gtest.h>

#include "fake_sway.h"
#include "platform/sway/sway_command_queue.h"
#include "support/common/temp_dir.h"

namespace {

using namespace platform::sway;
using Kind = SwayIpcError::Kind;
using vantoril::testing::FakeSway;
using vantoril::testing::frame;

TEST(SwayIpc, RunsCommandsAndReportsWhatSwayRefusedOrCouldNotAnswer) {
    struct Case {
        const char* name;
        std::string reply;
        // Empty where run() has to return without throwing.
        std::optional<Kind> error;
    };
    // Type 0 is the answer to a command, so the frame of type 7 fails on its type although its
    // payload is valid JSON. The reply beyond the limit declares 2u << 20 = 2097152 bytes and
    // carries none: its header alone has to be refused.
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
        // Shorter than the 500 ms FakeSway stays silent for an empty reply, so "no answer" ends by
        // this timeout and not by the connection closing.
        SwayIpc ipc(socket, {.timeout = std::chrono::milliseconds(300)});
        try {
            // Two commands in one request, hence two results in the answer; one failed result is
            // enough to make the run an error.
            ipc.run("bindsym Escape nop; unbindsym Escape");
            EXPECT_FALSE(c.error) << "no error";
        } catch (const SwayIpcError& error) {
            // Ends the test if success was expected, as the next check dereferences c.error.
            ASSERT_TRUE(c.error) << error.what();
            EXPECT_EQ(error.kind(), *c.error) << error.what();
            if (error.kind() == Kind::refused)
                EXPECT_NE(std::string(error.what()).find("Unknown command"), std::string::npos);
        }
        // Holds for the failing cases too: the request went out whole and was not sent again.
        EXPECT_EQ(sway.payloads(), std::vector<std::string>{"bindsym Escape nop; unbindsym Escape"});
    }
}

TEST(SwayIpc, ASocketNoOneListensOnIsUnreachable) {
    test_support::TempDir folder;
    try {
        // The folder exists but nothing creates the socket in it, so there is nothing to connect
        // to.
        SwayIpc(folder.path() / "gone.sock").run("nop");
        ADD_FAILURE() << "no error";
    } catch (const SwayIpcError& error) {
        EXPECT_EQ(error.kind(), Kind::unreachable);
    }
}

// A subscription reads sway's events one whole event at a time: one beyond
// the size limit is skipped, not kept, and the stream goes on after it.
TEST(SwayIpc, ASubscriptionReadsEventsWithinTheLimitsAndSkipsLargerOnes) {
    // The high bit marks an event in the IPC protocol, which tells it from an answer such as type
    // 2.
    constexpr std::uint32_t kWorkspaceEvent = 0x80000000u;
    const std::string reload = R"({"change":"reload"})";
    test_support::TempDir folder;
    const auto socket = folder.path() / "sway-ipc.sock";
    // An event before the answer (sway may send one) and two after it.
    FakeSway sway(socket, frame(kWorkspaceEvent, reload) + frame(2, R"({"success":true})") +
                              frame(kWorkspaceEvent, std::string(300, ' ') + reload) + frame(kWorkspaceEvent, reload));
    // The padded event has 300 + 19 = 319 bytes, over the 256 allowed; the plain event's 19 and
    // the answer's 16 fit.
    SwayIpc ipc(socket, {.timeout = std::chrono::milliseconds(1000), .maximumReplyBytes = 256});
    std::unique_ptr<SwayEventStream> events = ipc.subscribe(R"(["workspace"])");
    EXPECT_EQ(sway.payloads(), std::vector<std::string>{R"(["workspace"])"});
    // A skipped event still takes up one read. Its payload has to be consumed, or the next read
    // would not start at a header.
    EXPECT_EQ(events->read(), std::nullopt) << "an event beyond the limit was kept";
    EXPECT_EQ(events->read(), reload);
    try {
        // The scripted frames are used up and the fake has closed: the end of the stream throws,
        // where a skipped event gave nullopt.
        events->read();
        ADD_FAILURE() << "a closed connection read as an event";
    } catch (const SwayIpcError& error) {
        EXPECT_EQ(error.kind(), Kind::unreachable);
    }
}

// Events sway sends before its answer to a subscription are skipped, up to
// the limit; more than that is not sway answering this request.
TEST(SwayIpc, ASubscriptionSkipsEventsBeforeItsAnswerUpToTheLimit) {
    constexpr std::uint32_t kWorkspaceEvent = 0x80000000u;
    constexpr std::size_t kLimit = 3;
    // With 3 events the answer is the fourth frame and is accepted; with 4 the last event passes
    // the limit, and the valid answer behind it no longer counts.
    for (const std::size_t before : {kLimit, kLimit + 1}) {
        SCOPED_TRACE(before);
        test_support::TempDir folder;
        const auto socket = folder.path() / "sway-ipc.sock";
        std::string reply;
        for (std::size_t i = 0; i < before; ++i) reply += frame(kWorkspaceEvent, R"({"change":"focus"})");
        FakeSway sway(socket, reply + frame(2, R"({"success":true})"));
        SwayIpc ipc(socket, {.maximumEventsBeforeAnswer = kLimit});
        try {
            ipc.subscribe(R"(["workspace"])");
            EXPECT_EQ(before, kLimit) << "more events than the limit were skipped";
        } catch (const SwayIpcError& error) {
            EXPECT_EQ(before, kLimit + 1) << error.what();
            EXPECT_EQ(error.kind(), Kind::protocol);
        }
    }
}

TEST(SwayIpc, ARefusedSubscriptionIsReported) {
    test_support::TempDir folder;
    const auto socket = folder.path() / "sway-ipc.sock";
    // Well formed and of the expected type, so the error is a refusal and not a protocol error.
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
    // Outlives the queue, whose callback refers to it, and is read after the queue is gone.
    std::vector<std::string> failed;
    {
        SwayCommandQueue queue(SwayIpc(socket),
                               [&](const std::string& commands, const SwayIpcError&) { failed.push_back(commands); });
        for (const char* command : {"first", "second", "third"}) queue.post(command);
    }
    // The queue went out of scope just after the posts, so this holds only if its destruction
    // waits for what is queued.
    EXPECT_EQ(sway.payloads(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(failed.empty());
}

// Commands made when their turn comes run in order with the others: each
// maker runs after what was queued before it has run, and an empty answer
// sends nothing.
TEST(SwayCommandQueue, RunsMadeCommandsInTheirTurnAndNothingForAnEmptyAnswer) {
    test_support::TempDir folder;
    const auto socket = folder.path() / "sway-ipc.sock";
    FakeSway sway(socket, frame(0, R"([{"success":true}])"));
    std::vector<std::size_t> seenBefore;
    {
        SwayCommandQueue queue(SwayIpc(socket), [](const std::string&, const SwayIpcError&) {});
        queue.post("first");
        queue.post([&] {
            seenBefore.push_back(sway.payloads().size());
            return std::string("made");
        });
        queue.post([&] {
            seenBefore.push_back(sway.payloads().size());
            return std::string();
        });
        queue.post("last");
    }
    EXPECT_EQ(sway.payloads(), (std::vector<std::string>{"first", "made", "last"}));
    // The first maker finds "first" sent, so 1; the second finds "first" and "made", so 2. Its
    // empty string adds no request, which leaves "last" third.
    EXPECT_EQ(seenBefore, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
