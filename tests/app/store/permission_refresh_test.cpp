// Refreshing the grants from the GUI thread: the probes (the sound server's
// may take 2 s) run elsewhere, and their answer lands on the GUI executor.

#include <atomic>

#include <gtest/gtest.h>

#include "app/system/permission_center.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using app::PermissionState;

// The microphone probe spins for as long as holding is true, while the test thread goes on. A
// reconcile that waited for its probe would therefore never come back, and the test would hang at
// that call.
TEST(PermissionRefresh, ASlowSoundServerNeverHoldsTheGuiThread) {
    StoreHarness h;
    // The probe runs off the test thread, so the flags and the counter it shares with the test are
    // atomic.
    std::atomic<bool> answer{false};
    std::atomic<bool> holding{false};
    std::atomic<int> probes{0};
    app::PermissionCenter permissions{h.defaults,
                                      [] { return true; },
                                      [&] {
                                          ++probes;
                                          while (holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          return answer ? app::MicrophoneAccess::available
                                                        : app::MicrophoneAccess::soundServerUnreachable;
                                      },
                                      std::nullopt,
                                      std::nullopt,
                                      [](const std::string&) {}};
    ASSERT_EQ(permissions.microphone(), PermissionState::denied);
    auto& store = h.build([&](app::AppStoreDependencies& deps) { deps.permissions = &permissions; });

    // Both flags are set before the reconcile starts its probe. Set later, the probe could slip
    // past the loop or answer with the old state.
    holding = true;
    answer = true;
    store.reconcileRuntimeState();  // returns while the probe waits
    // A count of 2 proves that the second probe is inside the lambda. Draining the executor then
    // shows that no half-finished answer has reached the GUI side.
    ASSERT_TRUE(h.runUntil([&] { return probes == 2; }));
    h.executor.runUntilIdle();
    EXPECT_EQ(permissions.microphone(), PermissionState::denied);

    holding = false;
    ASSERT_TRUE(h.runUntil([&] { return permissions.microphone() == PermissionState::granted; }));
    EXPECT_EQ(permissions.accessibility(), PermissionState::granted);
    // permissions is declared after h and dies before it, so the store that points to it has to
    // end here.
    h.destroyStore();
}

TEST(PermissionRefresh, AskingForTheMicrophoneProbesOnlyOnce) {
    StoreHarness h;
    std::atomic<int> probes{0};
    app::PermissionCenter permissions{h.defaults,
                                      [] { return false; },
                                      [&] {
                                          ++probes;
                                          return app::MicrophoneAccess::available;
                                      },
                                      std::nullopt,
                                      std::nullopt,
                                      [](const std::string&) {}};
    // Constructing the center may already have probed, so the count starts again at the request.
    probes = 0;
    auto ask = permissions.requestMicrophone();
    ask.start(h.executor);
    ASSERT_TRUE(h.runUntil([&] { return ask.isDone(); }));
    EXPECT_EQ(ask.result(), app::MicrophoneAccess::available);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(permissions.microphone(), PermissionState::granted);
}

}  // namespace
