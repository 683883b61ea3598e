// The reload watch against a real compositor (headless sway): each reload of
// its configuration is heard once, and other workspace events not at all.
#include "platform/sway/sway_reload_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fake_sway.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/wayland/headless_sway.h"

namespace {

using platform::sway::SwayIpc;
using platform::sway::SwayIpcError;
using platform::sway::SwayReloadRetry;
using platform::sway::SwayReloadWatch;

TEST(SwayReloadWatch, HearsEachReloadOnceAndNoOtherWorkspaceChange) {
    vantoril::testing::HeadlessSway sway;
    if (sway.unavailableReason()) GTEST_SKIP() << *sway.unavailableReason();
    std::atomic<int> reloads = 0;
    SwayReloadWatch watch(SwayIpc(sway.ipcSocket()), [&] { ++reloads; });
    ASSERT_TRUE(test_support::pollUntil([&] { return watch.listening(); })) << sway.log();
    for (int reload = 1; reload <= 3; ++reload) {
        SCOPED_TRACE(reload);
        // A workspace made and focused: events of the same kind.
        ASSERT_NO_THROW(sway.run("workspace " + std::to_string(reload + 1))) << sway.log();
        ASSERT_NO_THROW(sway.run("reload")) << sway.log();
        EXPECT_TRUE(test_support::pollUntil([&] { return reloads == reload; })) << reloads;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reloads, 3);
}

// A sway that refuses the subscription each time is asked the number of
// times the retry allows, in a row, and then the watch gives up and says so
// once.
TEST(SwayReloadWatch, GivesUpAfterItsAttemptsInARowAndSaysWhyOnce) {
    test_support::TempDir folder;
    const auto socket = folder.path() / "sway-ipc.sock";
    vantoril::testing::FakeSway sway(socket, vantoril::testing::frame(2, R"({"success":false})"));
    std::atomic<int> errors = 0;
    std::string reason;
    {
        SwayReloadWatch watch(
            SwayIpc(socket), [] {},
            [&](const SwayIpcError& error) {
                reason = error.what();
                ++errors;
            },
            SwayReloadRetry{.maximumAttempts = 3, .pause = std::chrono::milliseconds(10)});
        ASSERT_TRUE(test_support::pollUntil([&] { return errors > 0; }));
        // A watch that gave up asks no more.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(watch.listening());
    }
    EXPECT_EQ(sway.payloads().size(), 3u);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(reason, "sway refused the subscription to its events.");
}

}  // namespace
