// Bootstrap, reconciliation and shutdown over real preferences, a real
// diagnostics file log and recorder, with the other services recording
// what they are asked.

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "app/system/permission_center.h"
#include "core/catalog/vantoril_models.h"
#include "core/diagnostics/diagnostic_file_log.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Launch = core::DiagnosticLaunchKind;
namespace ev = core::diagnostic_events;

class RecordingServices final : public app::StoreLifecycleServices {
public:
    explicit RecordingServices(base::Clock& clock) : clock_(clock) {}

    // Called on the listing's own thread too.
    std::vector<vantoril::capture::AudioInputDevice> inputDevices() override {
        record("devices");
        if (devicesFail) throw std::runtime_error("no devices");
        return devices;
    }
    void placeRecordingPanel() override { record("placePanel"); }
    void refreshLaunchAtLoginStatus() override { record("launchAtLoginStatus"); }
    base::Async<void> refreshCLICommandInstallationStatus() override {
        record("cliStatus");
        co_return;
    }
    void applyLaunchAtLogin(bool) override { record("applyLaunchAtLogin"); }
    void startCaptureBridge() override { record("startBridge"); }
    void stopCaptureBridge() override { record("stopBridge"); }
    base::Async<void> prewarmMediaRemote() override {
        record("mediaRemote");
        co_return;
    }
    void endPlaybackSuppression() override { record("endSuppression"); }
    void uninstallHotkeyMonitor() override { record("uninstallHotkey"); }
    void dismissRecordingPanel() override { record("dismissPanel"); }
    base::Async<void> stopCaptureTransport() override {
        record("stopTransport");
        // A transport that hangs (a device that never answers).
        if (transportHangs) co_await base::sleepAsync(std::chrono::hours(1), clock_);
    }

    void record(std::string call) {
        std::lock_guard lock(callsMutex);
        calls.push_back(std::move(call));
    }

    std::mutex callsMutex;
    std::vector<std::string> calls;
    std::vector<vantoril::capture::AudioInputDevice> devices{{"mic-1", "Desk microphone"}};
    bool devicesFail = false;
    bool transportHangs = false;

private:
    base::Clock& clock_;
};

class LifecycleTest : public ::testing::Test {
protected:
    // The model the first run offers to download.
    static inline const core::SpeechModelID kRecommended = core::VantorilModels::parakeetTDTSpanishBatch;

    StoreHarness h;
    core::DiagnosticFileLog log{h.scratch.path() / "Logs", 7, 1'000'000};
    RecordingServices services{h.clock};
    // The real permission centre; its microphone probe counts the refreshes
    // (it runs on a thread of its own).
    std::atomic<int> permissionProbes{0};
    app::PermissionCenter permissions{h.defaults,
                                      [] { return false; },
                                      [this] {
                                          ++permissionProbes;
                                          return app::MicrophoneAccess::available;
                                      },
                                      std::nullopt,
                                      std::nullopt,
                                      [](const std::string&) {}};
    std::int64_t freeDisk = 100;
    int interactionApplied = 0;

    app::AppStore& build() {
        permissionProbes = 0;  // the centre's own first refresh
        return h.build([this](app::AppStoreDependencies& deps) {
            deps.diagnosticState = &log;
            deps.lifecycle = &services;
            deps.permissions = &permissions;
            deps.measureFreeDiskGB = [this] { return freeDisk; };
            deps.configureRecordingPanel = [this] {
                ++interactionApplied;
                services.record("interaction");
            };
            deps.onboardingRecommendedModel = [] { return kRecommended; };
        });
    }
    ~LifecycleTest() override { h.destroyStore(); }

    ev::AppLaunched launch(app::AppStore& store) {
        store.bootstrap();
        const auto before = h.events<ev::AppLaunched>().size();
        EXPECT_TRUE(h.runUntil([&] { return h.events<ev::AppLaunched>().size() > before; }));
        h.executor.runUntilIdle();
        return h.events<ev::AppLaunched>().back();
    }
};

TEST_F(LifecycleTest, AFirstLaunchRunsTheServicesInOrderAndRecordsItself) {
    auto& store = build();
    auto event = launch(store);
    EXPECT_EQ(event.launchKind, Launch::firstLaunch);
    EXPECT_FALSE(event.previousBuild.has_value());
    EXPECT_FALSE(event.previousOS.has_value());
    EXPECT_FALSE(event.osChanged);
    EXPECT_EQ(event.freeDiskGB, 100);
    EXPECT_EQ(store.notice(), std::nullopt);
    EXPECT_EQ(h.preferences.lastLaunchedBuild(), 57);
    EXPECT_EQ(h.preferences.lastLaunchedOS(), "6.1");
    ASSERT_EQ(store.inputDevices().size(), 1u);
    // Synchronous steps first, then the tasks in the order they started.
    std::vector<std::string> expected{"devices",     "interaction", "launchAtLoginStatus",
                                      "startBridge", "cliStatus",   "mediaRemote"};
    EXPECT_EQ(services.calls, expected);
    // The grants are probed off the GUI thread, once.
    ASSERT_TRUE(h.runUntil([&] { return permissionProbes == 1; }));
    // The start-up task sleeps 5 s once the reload, refresh and prewarm are
    // done; the shortcut's recovery waits its 3 s, as the grant is missing.
    // The grants are probed beside the start-up, so either may sleep first:
    // only the end is fixed.
    const std::vector<base::Clock::Duration> sleeping{std::chrono::seconds(3), std::chrono::seconds(5)};
    ASSERT_TRUE(h.runUntil([&] { return h.clock.pendingTimerDelays() == sleeping; }))
        << "pending timers: " << h.describePendingTimers();
    h.advanceSeconds(5);
    EXPECT_EQ(services.calls.back(), "mediaRemote");
    // The new session's snapshot is in place.
    ASSERT_TRUE(h.runUntil([&] { return log.readSnapshot().has_value(); }));
    auto snapshot = log.readSnapshot();
    EXPECT_EQ(snapshot->sessionID, h.recorder.sessionID());

    const auto callsBefore = services.calls.size();
    store.bootstrap();
    h.advanceSeconds(10);
    EXPECT_EQ(services.calls.size(), callsBefore);
    EXPECT_EQ(h.events<ev::AppLaunched>().size(), 1u);
}

// Coming back to the application catches up with what changed meanwhile:
// the grants, launch at login, the terminal command, the microphones, and
// the capsule placed again.
TEST_F(LifecycleTest, BecomingActiveAgainCatchesUpWithTheDesktop) {
    auto& store = build();
    launch(store);
    ASSERT_TRUE(h.runUntil([&] { return permissionProbes == 1; }));
    services.calls.clear();
    services.devices.push_back({"mic-2", "Headset"});

    store.reconcileRuntimeState();
    // The listing runs on a thread of its own; the store looks for it every
    // 20 ms of its clock.
    auto tick = [&] { h.advance(std::chrono::milliseconds(20)); };
    EXPECT_EQ(store.inputDevices().size(), 1u) << "listed on the GUI thread";
    ASSERT_TRUE(h.runUntil([&] {
        tick();
        return store.inputDevices().size() == 2;
    }));
    EXPECT_EQ(store.inputDevices()[1].name, "Headset");
    ASSERT_TRUE(h.runUntil([&] { return permissionProbes == 2; }));
    ASSERT_TRUE(h.runUntil([&] { return store.runtimeReconciliationTask() == nullptr; }));
    // The terminal command's check runs as a task of its own; the rest in turn.
    std::multiset<std::string> calls(services.calls.begin(), services.calls.end());
    EXPECT_EQ(calls, (std::multiset<std::string>{"launchAtLoginStatus", "cliStatus", "devices", "placePanel"}));

    // A listing that fails leaves no stale microphones behind.
    services.devicesFail = true;
    store.reconcileRuntimeState();
    ASSERT_TRUE(h.runUntil([&] {
        tick();
        return store.inputDevices().empty();
    }));
}

// The first run's model check follows the model installed or removed while
// the application was in the background (a download from the tool, a
// folder deleted by hand).
TEST_F(LifecycleTest, BecomingActiveAgainChecksTheFirstRunModelAgain) {
    using Kind = app::ModelRuntimeState::Status::Kind;
    auto& store = build();
    launch(store);
    auto state = [&]() -> std::optional<app::ModelRuntimeState> {
        const auto found = store.modelStates().find(kRecommended);
        if (found == store.modelStates().end()) return std::nullopt;
        return found->second;
    };
    ASSERT_TRUE(h.runUntil([&] { return state() && state()->status.kind() == Kind::notInstalled; }));

    const struct {
        std::optional<std::int64_t> installedBytes;  // none: removed
        Kind kind;
    } steps[] = {{123'456'789, Kind::ready}, {std::nullopt, Kind::notInstalled}};
    for (const auto& step : steps) {
        if (step.installedBytes) {
            h.engine->install(kRecommended, step.installedBytes);
        } else {
            h.engine->uninstall(kRecommended);
        }
        store.reconcileRuntimeState();
        ASSERT_TRUE(h.runUntil([&] { return store.runtimeReconciliationTask() == nullptr; }));
        ASSERT_TRUE(state());
        EXPECT_EQ(state()->status.kind(), step.kind);
        EXPECT_EQ(state()->installedBytes, step.installedBytes);
    }
}

TEST_F(LifecycleTest, AnInterruptedSessionIsReportedWithWhereItsCaptureStood) {
    h.defaults.setBool("runtime.hasStarted", true);
    h.defaults.setBool("runtime.cleanShutdown", false);
    h.preferences.setLastLaunchedBuild(57);
    h.preferences.setLastLaunchedOS("6.0");
    core::DiagnosticSnapshot previous;
    previous.sessionID = base::UUID::random();
    previous.build = 57;
    previous.phase = core::DiagnosticCapturePhase::finalizing;
    previous.phaseSince = startDate() - std::chrono::hours(1);
    previous.waitingOn = core::DiagnosticStallCause::modelPrepare;
    previous.updatedAt = previous.phaseSince + std::chrono::seconds(3);
    log.writeSnapshot(previous);

    auto& store = build();
    auto event = launch(store);
    EXPECT_EQ(event.launchKind, Launch::afterUncleanExit);
    EXPECT_EQ(event.previousPhase, core::DiagnosticCapturePhase::finalizing);
    EXPECT_EQ(event.previousWaitingOn, core::DiagnosticStallCause::modelPrepare);
    EXPECT_EQ(event.previousPhaseElapsedMs, 3000);
    EXPECT_TRUE(event.osChanged);
    EXPECT_EQ(event.previousOS, "6.0");
    EXPECT_TRUE(store.launchOSChanged());
    EXPECT_EQ(store.notice(), "Setup stopped before Vantoril closed. Checks were refreshed.");
    ASSERT_TRUE(h.runUntil([&] {
        auto snapshot = log.readSnapshot();
        return snapshot && snapshot->sessionID == h.recorder.sessionID();
    }));
}

TEST(LaunchKindTest, TheRunSessionRecordAndTheBuildDecideTheLaunchKind) {
    struct Case {
        bool hasStarted;
        std::optional<bool> cleanShutdown;
        std::optional<std::int64_t> previousBuild;
        Launch kind;
    } cases[] = {
        {false, std::nullopt, std::nullopt, Launch::firstLaunch},
        {true, std::nullopt, 57, Launch::normal},
        {true, true, 57, Launch::normal},
        {true, true, 56, Launch::afterUpdate},
        {true, true, std::nullopt, Launch::afterUpdate},
        {true, false, 56, Launch::afterUncleanExit},
    };
    for (const auto& c : cases) {
        StoreHarness h;
        if (c.hasStarted) h.defaults.setBool("runtime.hasStarted", true);
        if (c.cleanShutdown) h.defaults.setBool("runtime.cleanShutdown", *c.cleanShutdown);
        h.preferences.setLastLaunchedBuild(c.previousBuild);
        h.preferences.setOnboardingComplete(true);
        auto& store = h.build();
        store.bootstrap();
        ASSERT_TRUE(h.runUntil([&] { return !h.events<ev::AppLaunched>().empty(); }));
        EXPECT_EQ(h.events<ev::AppLaunched>().front().launchKind, c.kind);
        // An interrupted run after onboarding says nothing.
        EXPECT_EQ(store.notice(), std::nullopt);
    }
}

TEST_F(LifecycleTest, TheLowDiskWarningIsAnnouncedOnlyWhenItArises) {
    auto& store = build();
    store.refreshLowDiskWarning(5);
    EXPECT_EQ(store.lowDiskWarning(), std::nullopt);
    EXPECT_EQ(store.lowDiskMenuLine(), std::nullopt);
    store.refreshLowDiskWarning(4);
    const std::string four =
        "Your disk has 4 GB free. Vantoril needs about 3 GB free to keep the speech model ready; loading stays slow "
        "until space is freed.";
    EXPECT_EQ(store.notice(), four);
    EXPECT_EQ(store.lowDiskMenuLine(), "Disk almost full (4 GB free) \u2014 model loads slowly");
    store.refreshLowDiskWarning(3);
    EXPECT_EQ(store.notice(), four);
    EXPECT_EQ(store.lowDiskFreeGB(), 3);
    ASSERT_TRUE(store.lowDiskWarning().has_value());
    EXPECT_NE(store.lowDiskWarning()->find("has 3 GB"), std::string::npos);
    store.refreshLowDiskWarning(10);
    EXPECT_EQ(store.lowDiskWarning(), std::nullopt);
    EXPECT_EQ(store.lowDiskFreeGB(), std::nullopt);
}

TEST_F(LifecycleTest, ShutdownMarksTheSessionCleanAndFinishesItsStepsWithinTheLimit) {
    auto& store = build();
    launch(store);
    store.setNotice("Pending");
    auto notice = store.noticeDismissTask();
    h.advanceSeconds(61);
    store.shutdown();
    EXPECT_TRUE(h.defaults.boolean("runtime.cleanShutdown"));
    EXPECT_TRUE(notice->isCancelled());
    // The steps run on threads of their own in real time while the test moves
    // the store's clock 10 ms per poll, so the limit leaves a loaded machine
    // several real seconds to finish them.
    auto wait = store.waitForShutdown(std::chrono::seconds(30));
    wait.start(h.executor);
    // The wait looks every 10 ms of the store's clock.
    ASSERT_TRUE(h.runUntil([&] {
        h.advance(std::chrono::milliseconds(10));
        return wait.isDone();
    }));
    EXPECT_TRUE(wait.result());
    EXPECT_FALSE(log.readSnapshot().has_value());
    auto exits = h.events<ev::AppExited>();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(exits[0].clean);
    EXPECT_EQ(exits[0].uptimeSeconds, 61);
    for (const char* step : {"endSuppression", "uninstallHotkey", "stopBridge", "dismissPanel", "stopTransport"}) {
        EXPECT_NE(std::find(services.calls.begin(), services.calls.end(), step), services.calls.end()) << step;
    }
    // A second shutdown does nothing.
    const auto calls = services.calls.size();
    store.shutdown();
    EXPECT_EQ(services.calls.size(), calls);
}

TEST_F(LifecycleTest, AShutdownWhoseTransportHangsGivesUpAtTheLimitAndTheNextLaunchIsClean) {
    services.transportHangs = true;
    {
        auto& store = build();
        launch(store);
        store.shutdown();
        auto wait = store.waitForShutdown(std::chrono::seconds(2));
        wait.start(h.executor);
        h.advanceSeconds(1.99);
        EXPECT_FALSE(wait.isDone());
        h.advanceSeconds(0.01);
        ASSERT_TRUE(h.runUntil([&] { return wait.isDone(); }));
        EXPECT_FALSE(wait.result());
        h.destroyStore();
    }
    auto& next = build();
    EXPECT_EQ(launch(next).launchKind, Launch::normal);
}

}  // namespace
