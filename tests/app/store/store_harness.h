#pragma once
// A store over real preferences, a real diagnostics recorder, the real
// hotkey press state and the real transcription coordinator (its on-device
// engine a gated test engine), on a manual executor and a manual clock that
// serves both dates and sleeps.

#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "app/hotkey/global_hotkey_press_state.h"
#include "app/store/app_store.h"
#include "app/transcription/transcription_coordinator.h"
#include "app/stores/app_preferences.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"
#include "core/diagnostics/diagnostic_recorder.h"
#include "platform/defaults/user_defaults.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "test_engine.h"

namespace store_test {

namespace app = vantoril::app;
namespace core = vantoril::core;

inline base::Date startDate() { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}; }

class StoreHarness {
public:
    using CoordinatorSetup = std::function<void(app::TranscriptionCoordinatorOptions&)>;

    // setup may point the coordinator's cloud engine at a test server.
    explicit StoreHarness(CoordinatorSetup setup = {}) : coordinatorSetup(std::move(setup)) {}
    // The settings file holds `settingsText` when the preferences read it.
    struct WithSettingsFile {
        std::string settingsText;
    };
    explicit StoreHarness(WithSettingsFile settings) : settingsText(std::move(settings.settingsText)) {}
    // The settings file is a link to `target`, a path in the scratch folder,
    // when the preferences read it.
    struct WithSettingsLink {
        std::filesystem::path target;
    };
    explicit StoreHarness(WithSettingsLink settings) : settingsLink(std::move(settings.target)) {}
    ~StoreHarness() { destroyStore(); }

    app::AppStoreDependencies dependencies() {
        app::AppStoreDependencies deps{executor, clock, clock, preferences, recorder, coordinator};
        deps.setEscapeCancellation = [this](bool enabled) { pressState.setCancellationEnabled(enabled); };
        return deps;
    }

    app::AppStore& build(const std::function<void(app::AppStoreDependencies&)>& customize = {}) {
        auto deps = dependencies();
        if (customize) customize(deps);
        store = std::make_unique<app::AppStore>(std::move(deps));
        store->observation().observe([this](app::StoreField field) { ++changes[field]; });
        return *store;
    }

    // As shutdown does: every task of the store ends before it goes.
    void destroyStore() {
        if (store) {
            auto close = store->closeTasks();
            close.start(executor);
            executor.runUntil([&] { return close.isDone(); });
        }
        store.reset();
        executor.runUntilIdle();
    }

    // Runs the executor until holds() is true, also when what makes it true
    // happens on another thread without posting (a bound, not a measure).
    bool runUntil(const std::function<bool()>& holds) {
        return test_support::pollUntil([&] {
            executor.runUntilIdle();
            return holds();
        });
    }

    // Moves time on and runs whatever became due.
    void advance(base::Clock::Duration by) {
        executor.runUntilIdle();
        clock.advance(by);
        executor.runUntilIdle();
    }
    void advanceSeconds(double seconds) { advance(base::secondsToDuration(seconds)); }

    // The clock's waiting timers as seconds from now, for a failure message.
    std::string describePendingTimers() const {
        std::ostringstream text;
        text << "[";
        const char* separator = "";
        for (base::Clock::Duration delay : clock.pendingTimerDelays()) {
            text << separator << base::durationToSeconds(delay) << " s";
            separator = ", ";
        }
        text << "]";
        return text.str();
    }

    int changeCount(app::StoreField field) const {
        auto found = changes.find(field);
        return found == changes.end() ? 0 : found->second;
    }

    // Presses Escape in the real press state: true when it would cancel.
    // The key stays down until releaseEscape().
    bool pressEscape() {
        return pressState.handle(app::kKeyDownEvent, app::kEscapeKeyCode, {}, false) ==
               app::GlobalHotkeyEventAction::cancel;
    }
    app::GlobalHotkeyEventAction releaseEscape() {
        return pressState.handle(app::kKeyUpEvent, app::kEscapeKeyCode, {}, false);
    }
    bool escapeCancels() {
        const bool cancels = pressEscape();
        releaseEscape();
        return cancels;
    }

    template <class Event>
    std::vector<Event> events() {
        recorder.flush();
        std::vector<Event> found;
        for (auto& envelope : sink->envelopes()) {
            if (auto* event = std::get_if<Event>(&envelope.event)) found.push_back(*event);
        }
        return found;
    }

    std::optional<std::string> settingsText;
    std::optional<std::filesystem::path> settingsLink;
    test_support::TempDir scratch;
    platform::UserDefaults defaults{[this] {
        const auto file = scratch.path() / "defaults.json";
        if (settingsText) std::ofstream(file) << *settingsText;
        if (settingsLink) std::filesystem::create_symlink(scratch.path() / *settingsLink, file);
        return file;
    }()};
    app::AppPreferences preferences{defaults};
    base::ManualExecutor executor;
    base::ManualClock clock{base::fromSystemTime(startDate())};
    std::shared_ptr<core::DiagnosticMemorySink> sink = std::make_shared<core::DiagnosticMemorySink>();
    core::DiagnosticRecorder recorder{
        core::DiagnosticEnvironment(core::DiagnosticAppInfo(57, "1.4", core::DiagnosticChannel::beta), "6.1 (x)",
                                    core::DiagnosticHardware(core::DiagnosticChipFamily::intel, 16, 8)),
        {sink},
        base::UUID::random()};
    app::GlobalHotkeyPressState pressState;
    std::shared_ptr<TestEngine> engine = std::make_shared<TestEngine>(TestEngine::catalogueModels());
    CoordinatorSetup coordinatorSetup;
    app::TranscriptionCoordinator coordinator{[this] {
        app::TranscriptionCoordinatorOptions options;
        options.local = engine;
        options.cloudCheckpointRoot = scratch.path() / "checkpoints";
        if (coordinatorSetup) coordinatorSetup(options);
        return options;
    }()};
    std::map<app::StoreField, int> changes;
    std::unique_ptr<app::AppStore> store;
};

}  // namespace store_test
