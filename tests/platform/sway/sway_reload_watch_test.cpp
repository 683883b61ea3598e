// The reload watch against a real compositor (headless sway): each reload of
// its configuration is heard once, and other workspace events not at all.
#include "platform/sway/sway_reload_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/common/poll.h"
#include "support/wayland/headless_sway.h"

namespace {

using platform::sway::SwayIpc;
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
        sway.output("swaymsg workspace " + std::to_string(reload + 1));
        ASSERT_NE(sway.output("swaymsg reload"), "");
        EXPECT_TRUE(test_support::pollUntil([&] { return reloads == reload; })) << reloads;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reloads, 3);
}

}  // namespace
