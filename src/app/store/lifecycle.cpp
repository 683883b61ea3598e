// The store's process life cycle: bootstrap, reconciliation on activation
// and shutdown, with the run-session record that tells a clean exit from
// an interrupted one.

#include <sys/statvfs.h>

#include <utility>

#include "app/store/app_store.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/fs/xdg.h"
#include "base/log/logger.h"
#include "app/store/store_logs.h"

namespace vantoril::app {

namespace {

// Takes the store from launch to exit. At launch, bootstrap reads the marks left by the previous
// session before overwriting them, sets up permissions, devices and the shortcut, and leaves the
// slow work to recordLaunch and runStartup. Later, reconcileRuntimeState repeats the refreshes and
// keeps one current model check, cancelling the one before. At exit, shutdown cancels running
// work, writes the clean mark and hands the steps that must be awaited to finishShutdown, whose
// task waitForShutdown polls. Coroutines other than those last two take a StoreLifetime, because
// the store may go while they are suspended.
constexpr std::string_view kCleanShutdownKey = "runtime.cleanShutdown";
// Counted from the end of the start-up reload, key read and model prewarm in runStartup, not from
// launch.
constexpr auto kMeetingReviewResumeDelay = std::chrono::seconds(5);
// Paces two polls: finishShutdown waiting for the snapshot writer, and waitForShutdown waiting for
// finishShutdown.
constexpr auto kShutdownPollInterval = std::chrono::milliseconds(10);

// statvfs only: start-up must not wait on other services for this figure.
std::int64_t homeFreeDiskGB() {
    struct statvfs stats {};
    const auto home = base::fs::homeDirectory();
    if (statvfs(home.c_str(), &stats) != 0) return 0;
    // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize: 1,000,000
    // blocks of 4096 bytes give 4,096,000,000 bytes. Multiplying as doubles keeps a large disk
    // from overflowing an integer product.
    const double bytes = static_cast<double>(stats.f_bavail) * static_cast<double>(stats.f_frsize);
    return core::DiagnosticSystemSampler::fromFacts(bytes, {}, false).freeDiskGB;
}

// The order of the tests sets the priority: an interrupted session wins even if the build changed
// too. A launch that is not the first but has no recorded build counts as afterUpdate. Any
// difference counts, not just a higher number: 41 then 42 and 43 then 42 both give afterUpdate.
core::DiagnosticLaunchKind launchKind(const AppPreferences::RuntimeSessionStart& start,
                                      std::optional<std::int64_t> previousBuild, std::int64_t build) {
    using Kind = core::DiagnosticLaunchKind;
    if (start.recoveredFromInterruptedSession) return Kind::afterUncleanExit;
    if (start.isFirstLaunch) return Kind::firstLaunch;
    if (!previousBuild) return Kind::afterUpdate;
    return *previousBuild == build ? Kind::normal : Kind::afterUpdate;
}

}  // namespace

void AppStore::bootstrap() {
    // A second call does nothing, so the session is begun and the launch recorded once per store.
    if (didBootstrap()) return;
    setDidBootstrap(true);
    const auto start = preferences().beginRuntimeSession();
    // Build and OS must be read before the setters below replace them with the current values;
    // otherwise each launch would look like a normal one on an unchanged system. The old values
    // travel on to recordLaunch as arguments.
    const auto previousBuild = preferences().lastLaunchedBuild();
    const auto previousOS = preferences().lastLaunchedOS();
    const auto& environment = deps_.diagnostics.environment();
    // With no recorded OS there is nothing to compare, so the flag stays false rather than
    // reporting a change.
    setLaunchOSChanged(previousOS.has_value() && *previousOS != environment.os);
    preferences().setLastLaunchedBuild(environment.app.build);
    preferences().setLastLaunchedOS(environment.os);
    const std::int64_t freeDiskGB = deps_.measureFreeDiskGB ? deps_.measureFreeDiskGB() : homeFreeDiskGB();
    refreshLowDiskWarning(freeDiskGB);
    startTask(recordLaunch(lifetime(), start, previousBuild, previousOS, freeDiskGB));

    StoreLifecycleServices* services = deps_.lifecycle;
    // Comes before applyInteractionPreferences, whose shortcut status depends on whether
    // accessibility is granted.
    refreshPermissions();
    if (services) {
        try {
            inputDevices_.assign(services->inputDevices(), observation_);
        } catch (...) {
            // A failed device query leaves an empty list and lets the rest of the bootstrap go on.
            inputDevices_.assign({}, observation_);
        }
    }
    applyInteractionPreferences();
    if (services) {
        services->refreshLaunchAtLoginStatus();
        // The lambda captures the services pointer and not the store, so this detached task needs
        // no lifetime check.
        startTask(runDetached([services] { return services->refreshCLICommandInstallationStatus(); }));
        // Launch at login is applied only once onboarding is complete; before that only its status
        // is read.
        if (preferences().onboardingComplete()) services->applyLaunchAtLogin(preferences().launchAtLogin());
    }
    prewarmDictationCleanupIfNeeded(preferences().mode());
    if (services) {
        if (deps_.enableCLICaptureBridge) services->startCaptureBridge();
        startTask(runDetached([services] { return services->prewarmMediaRemote(); }));
    }
    startTask(runStartup(lifetime()));
    if (start.recoveredFromInterruptedSession && !preferences().onboardingComplete()) {
        setNotice("Setup stopped before Vantoril closed. Checks were refreshed.");
    }
    lifecycleLog().info("Application bootstrap complete");
}

// Takes the old build, OS and disk figure as arguments because bootstrap has already overwritten
// the stored ones. It empties the old snapshot first, then records the launch, and only then
// writes this session's snapshot, so the new one cannot be cleared by mistake.
base::Async<void> AppStore::recordLaunch(StoreLifetime life, AppPreferences::RuntimeSessionStart start,
                                         std::optional<std::int64_t> previousBuild,
                                         std::optional<std::string> previousOS, std::int64_t freeDiskGB) {
    if (life.expired()) co_return;
    core::DiagnosticFileLog* state = deps_.diagnosticState;
    std::optional<core::DiagnosticSnapshot> previous;
    if (state) {
        // A snapshot is of use only after an interrupted session, where it tells what the process
        // was doing when it ended. In other cases it is cleared unread.
        const bool readPrevious = start.recoveredFromInterruptedSession;
        base::Task<std::optional<core::DiagnosticSnapshot>> readAndClear([state, readPrevious] {
            std::optional<core::DiagnosticSnapshot> snapshot;
            if (readPrevious) {
                try {
                    snapshot = state->readSnapshot();
                } catch (...) {
                    // An unreadable snapshot leaves the previous phase unknown.
                }
            }
            state->clearSnapshot();
            return snapshot;
        });
        try {
            // If the clear throws, the task returns nothing, so the event goes out without a
            // previous phase even when the read had succeeded.
            previous = co_await std::move(readAndClear);
        } catch (...) {}
        if (life.expired()) co_return;
    }
    const auto& environment = deps_.diagnostics.environment();
    std::optional<std::int64_t> elapsedMs;
    if (previous) {
        // How long the old phase had lasted at the last snapshot write, not until the process
        // ended. With phaseSince at 10:00:00 and updatedAt at 10:00:07.5 this gives 7500.
        elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(previous->updatedAt - previous->phaseSince).count();
    }
    auto event = core::diagnostic_events::AppLaunched::make(
        launchKind(start, previousBuild, environment.app.build), previousBuild,
        previous ? std::optional(previous->phase) : std::nullopt, previous ? previous->waitingOn : std::nullopt,
        elapsedMs, core::DiagnosticEnvironment::secondsSinceBoot(), launchOSChanged(), previousOS, freeDiskGB);
    core::DiagnosticRecorder& recorder = deps_.diagnostics;
    // The time is taken here and passed along, so a wait before the task runs does not shift the
    // event.
    const base::Date at = now();
    base::Task<void> record([&recorder, event, at] { recorder.record(event, at); });
    co_await std::move(record);
    if (life.expired()) co_return;
    // The new session's snapshot replaces the cleared one.
    persistSnapshot();
}

// Runs one step after another: stored state, key, model states, prewarm, then the review after a
// pause. A review is resumed last so that it does not compete with start-up;
// resumePendingMeetingReview makes its own checks for a capture or review already under way.
base::Async<void> AppStore::runStartup(StoreLifetime life) {
    if (life.expired()) co_return;
    auto reload = reloadPersistentState();
    co_await reload;
    if (life.expired()) co_return;
    if (const KeychainStore* keychain = deps_.keychain) {
        // The Secret Service may wait for D-Bus or an unlock prompt: the
        // read runs on a thread of its own. An unreadable key counts as none.
        bool hasKey = false;
        try {
            auto read = keychain->readOpenAIKey();
            hasKey = !(co_await std::move(read)).empty();
        } catch (...) {}
        if (life.expired()) co_return;
        setHasOpenAIKey(hasKey);
    }
    auto refresh = refreshModelStates();
    co_await refresh;
    auto prewarm = prewarmSelectedModelIfInstalled();
    co_await prewarm;
    if (life.expired()) co_return;
    try {
        co_await base::sleepAsync(kMeetingReviewResumeDelay, deps_.sleepClock);
    } catch (const base::CancellationError&) {
        co_return;
    }
    if (life.expired() || base::isCancelled()) co_return;
    resumePendingMeetingReview();
}

// Above 4 GB the warning clears; at 4 or below it is set. A figure of 5 therefore clears it and 4
// raises it. The text and the stored number are renewed on each low reading, so the menu line
// follows the latest figure.
void AppStore::refreshLowDiskWarning(std::int64_t freeDiskGB) {
    if (freeDiskGB > 4) {
        lowDiskWarning_.assign(std::nullopt, observation_);
        setLowDiskFreeGB(std::nullopt);
        return;
    }
    std::string message = "Your disk has " + std::to_string(freeDiskGB) +
                          " GB free. Vantoril needs about 3 GB free to keep the speech model ready; loading stays "
                          "slow until space is freed.";
    // Shown when the warning first arises, not on every refresh.
    if (!lowDiskWarning()) setNotice(message);
    // Must follow the test above, which reads the old warning to tell a new one from a repeat, and
    // the notice, which needs the message before it is moved from.
    lowDiskWarning_.assign(std::move(message), observation_);
    setLowDiskFreeGB(freeDiskGB);
}

std::optional<std::string> AppStore::lowDiskMenuLine() const {
    if (!lowDiskFreeGB()) return std::nullopt;
    return "Disk almost full (" + std::to_string(*lowDiskFreeGB()) + " GB free) \u2014 model loads slowly";
}

void AppStore::reconcileRuntimeState() {
    StoreLifecycleServices* services = deps_.lifecycle;
    refreshPermissions();
    if (services) {
        services->refreshLaunchAtLoginStatus();
        startTask(runDetached([services] { return services->refreshCLICommandInstallationStatus(); }));
        // Off the GUI thread and within a time limit, as the button's refresh.
        refreshInputDevices();
    }
    installHotkeyMonitor();
    if (services) services->placeRecordingPanel();
    // An earlier check still running is cancelled before its slot is reused, so repeated calls do
    // not pile up.
    if (const auto& task = runtimeReconciliationTask()) task->cancel();
    runtimeReconciliationTask_.assign(startTask(runReconciliation(lifetime())), observation_);
}

base::Async<void> AppStore::runReconciliation(StoreLifetime life) {
    if (life.expired() || base::isCancelled()) co_return;
    auto refresh = refreshOnboardingModelState();
    co_await refresh;
    // A cancelled run leaves the slot alone, since by then it may hold the newer task that
    // replaced it.
    if (!life.expired() && !base::isCancelled() && runtimeReconciliationTask()) {
        runtimeReconciliationTask_.assign(nullptr, observation_);
    }
}

void AppStore::shutdown() {
    if (didShutdown()) return;
    didShutdown_.assign(true, observation_);
    StoreLifecycleServices* services = deps_.lifecycle;
    if (services) {
        services->endPlaybackSuppression();
        services->uninstallHotkeyMonitor();
        if (deps_.enableCLICaptureBridge) services->stopCaptureBridge();
    }
    // Holding shared pointers in a local list keeps each task alive through the loop, even if its
    // member is reset meanwhile. Empty slots are null and are skipped.
    const std::vector<std::shared_ptr<StoreTask>> running{captureSession_.streamTask,
                                                          captureSession_.cloudBudgetTask,
                                                          captureSession_.bufferedBatchBudgetTask,
                                                          prewarmTask(),
                                                          slowPrewarmNoticeTask(),
                                                          runtimeReconciliationTask(),
                                                          hotkeyRecoveryTask_.get(),
                                                          noticeDismissTask()};
    for (const auto& task : running) {
        if (task) task->cancel();
    }
    if (services) {
        services->cancelMeetingReview();
        services->cancelEditObservation();
    }
    for (auto& [model, task] : downloadTasks()) {
        if (task) task->cancel();
    }
    downloadTasks_.assign({}, observation_);
    if (services) services->dismissRecordingPanel();
    if (const auto& task = stallWatchdogTask()) task->cancel();
    // Synchronous, so the clean mark never depends on the steps below.
    preferences().defaults().setBool(kCleanShutdownKey, true);
    // The difference of two wall-clock times can be negative if the clock was set back, hence the
    // floor of zero below.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now() - launchedAt_).count();
    deps_.diagnostics.log(core::diagnostic_events::AppExited::make(true, std::max<std::int64_t>(0, uptime)));
    // Kept as a member so that waitForShutdown can ask whether it is done.
    shutdownTask_ = startTask(finishShutdown());
}

base::Async<void> AppStore::finishShutdown() {
    // Holds the store strongly: shutdown waits for this task before the
    // store goes.
    if (StoreLifecycleServices* services = deps_.lifecycle) {
        // Each step has its own try block, so a failure in one does not skip the next; the final
        // clear and flush are reached either way.
        try {
            auto stop = services->stopCaptureTransport();
            co_await stop;
        } catch (...) {
            // A transport that fails to stop does not hold up the rest.
        }
        try {
            auto cancel = services->cancelActiveStreaming();
            co_await cancel;
        } catch (...) {}
    }
    // A capture cut off by the shutdown leaves a complete file, which the
    // next start adopts into history.
    try {
        auto close = finalizeBufferedRecording(false);
        co_await close;
    } catch (...) {}
    // A snapshot write still on its way would land after the clear and make a
    // clean exit look like a crash at the next launch: stop new writes and
    // let the one in flight finish first.
    snapshotsStopped_ = true;
    pendingSnapshot_.reset();
    while (snapshotWriterRunning_) co_await base::sleepAsync(kShutdownPollInterval, deps_.sleepClock);
    core::DiagnosticFileLog* state = deps_.diagnosticState;
    core::DiagnosticRecorder& recorder = deps_.diagnostics;
    base::Task<void> finish([state, &recorder] {
        if (state) {
            try {
                state->clearSnapshot();
            } catch (...) {}
        }
        // Outside the inner try block, so the events are flushed even when clearing the snapshot
        // fails.
        recorder.flush();
    });
    co_await std::move(finish);
}

// Returns true at once if shutdown was not called. True means the task has ended, not that its
// steps succeeded, as finishShutdown swallows their errors.
base::Async<bool> AppStore::waitForShutdown(base::Clock::Duration limit) {
    if (!shutdownTask_) co_return true;
    base::Clock& clock = deps_.sleepClock;
    // Saturating, so a very long limit stops at the clock's maximum instead of wrapping into the
    // past.
    const auto deadline = base::addSaturating(clock.now(), limit);
    while (!shutdownTask_->isDone()) {
        const auto left = deadline - clock.now();
        if (left <= base::Clock::Duration::zero()) co_return false;
        // Sleeps for the shorter of the poll interval and the time left. A limit of 25 ms gives
        // sleeps of about 10, 10 and 5 ms, then false if the task is still running.
        co_await base::sleepAsync(std::min<base::Clock::Duration>(left, kShutdownPollInterval), clock);
    }
    co_return true;
}

}  // namespace vantoril::app
