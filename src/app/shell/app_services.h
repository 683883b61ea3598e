#pragma once
// The composition root: the one place where the application's long-lived
// services are made and joined to the central store. AppServices owns the
// real services; storeDependencies() hands the store what it needs of them;
// AppRuntime owns both and the store, and tears them down in order.
//
// In QA isolation the preferences live in their own suite, and history,
// rules, modes, vocabulary, recordings, review checkpoints, diagnostics,
// the capture bridge's request folder and the command link under the QA
// root (a QA start writes nothing into the user's data folder); the cloud
// key is never read, the capture bridge is not started and every
// dictation's metrics go to a file there.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/application_identity.h"
#include "app/diagnostics/diagnostics_runtime.h"
#include "app/history/history_model.h"
#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "app/hotkey/command_shortcut.h"
#include "app/hotkey/global_hotkey_monitor.h"
#include "app/session/session_routes.h"
#include "app/session/held_shortcut_grab.h"
#include "app/session/sway_cancel_key.h"
#include "app/session/sway_capsule_window.h"
#include "platform/sway/sway_reload_watch.h"
#include "app/keychain/keychain_store.h"
#include "app/shell/installed_info.h"
#include "app/shell/qa_configuration.h"
#include "app/shell/recording_panel_host.h"
#include "app/shell/update_controller.h"
#include "app/store/app_store.h"
#include "app/store/store_hotkey_services.h"
#include "app/stores/app_preferences.h"
#include "app/stores/app_rule_store.h"
#include "app/stores/capture_mode_store.h"
#include "app/system/cli_command_installation.h"
#include "app/system/launch_at_login.h"
#include "app/system/permission_center.h"
#include "app/system/pkexec_cli_command_administrator_runner.h"
#include "app/system/system_integration_model.h"
#include "app/transcription/transcription_coordinator.h"
#include "app/vocabulary/vocabulary_model.h"
#include "app/vocabulary/vocabulary_store.h"
#include "base/concurrency/executor.h"
#include "base/fs/environment.h"
#include "capture/bridge/app_capture_bridge.h"
#include "capture/recording/recording_file_store.h"
#include "capture/service/audio_capture_service.h"
#include "platform/defaults/user_defaults.h"

namespace vantoril::core {
class MeetingQualityCheckpointStore;
class MeetingQualityPassService;
}  // namespace vantoril::core

namespace vantoril::app {

class CapsuleHost;
class DesktopServices;
class StoreRecordingPanelSource;

// What the process entry hands the application: the factories of the
// outside updater and crash-reporting client. Both may be empty.
struct AppIntegrations {
    UpdateController::UpdaterFactory makeUpdater;
    DiagnosticsRuntime::CrashReporterFactory makeCrashReporter;
};

struct AppRuntimeOptions {
    // Where every folder, the display and the sound server are read from.
    base::fs::Environment environment = base::fs::Environment::process();
    std::optional<QAConfiguration> qa;
    AppIntegrations integrations;
    // The process-wide crash handlers; tests that build several runtimes in
    // one process leave them off.
    bool installCrashCapture = true;
    // Probes of the permission centre; absent: the session's own (X11 on
    // the display the environment names, a PulseAudio connection).
    PermissionCenter::Probe accessibilityProbe;
    PermissionCenter::MicrophoneProbe microphoneProbe;
    // The desktop integration's settings opener; absent: the system's.
    PermissionCenter::SettingsOpener settingsOpener;
    // Where the capsule plugs in; absent: the runtime's own capsule when
    // hostsCapsule, else none.
    RecordingPanelHost* recordingPanel = nullptr;
    bool hostsCapsule = false;
    // The application's own executable, for the autostart entry and the
    // command a Wayland compositor binds the shortcut to.
    std::filesystem::path executable;
    // What the desktop session offers; absent: probed from the environment.
    std::optional<SessionFacts> session;
    // The installation's Info.json members (version, build) and licence
    // notices, as the About pane shows them.
    InstalledInfo installedInfo;
    std::filesystem::path noticesFile = installedNoticesFile();
    AppStoreTimings timings;
};

class AppServices {
    // First, so every service below can be built from them.
    AppRuntimeOptions options_;
    std::optional<std::filesystem::path> metricsFile_;

public:
    // This application's desktop-file id.
    static constexpr const char* applicationID = kApplicationID.data();

    // Builds every service on the GUI thread; `executor` is that thread's and
    // outlives the services.
    AppServices(base::Executor& executor, AppRuntimeOptions options);
    ~AppServices();
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    const AppRuntimeOptions& options() const noexcept { return options_; }
    bool isQA() const noexcept { return options_.qa.has_value(); }
    // The QA root's metrics file; absent outside QA isolation.
    const std::optional<std::filesystem::path>& metricsFile() const noexcept { return metricsFile_; }
    // The capsule the store's start-up, activation and shutdown reach.
    RecordingPanelHost* recordingPanel() const noexcept;
    // A request from our command, run by a compositor binding or a script;
    // why it was refused, nothing when it was taken.
    std::optional<std::string> receiveDictationRequest(const DictationRequest& request);
    // The shortcut's Wayland road, when it takes one.
    ShortcutEvents* shortcutEvents() const noexcept { return waylandShortcut.get(); }

    base::Executor& executor;
    platform::UserDefaults defaults;
    AppPreferences preferences;
    std::unique_ptr<DiagnosticsRuntime> diagnostics;
    std::unique_ptr<PermissionCenter> permissions;
    std::shared_ptr<capture::AudioCaptureService> audioCapture;
    std::unique_ptr<KeychainStore> keychain;  // absent in QA isolation
    std::unique_ptr<TranscriptionCoordinator> coordinator;
    std::shared_ptr<HistoryStore> historyStore;
    std::unique_ptr<capture::RecordingFileStore> recordingFiles;
    std::unique_ptr<RecordingFolder> recordings;
    std::unique_ptr<HistoryModel> historyModel;
    std::unique_ptr<AppRuleStore> ruleStore;
    std::unique_ptr<CaptureModeStore> modeStore;
    std::shared_ptr<VocabularyStore> vocabularyStore;
    std::unique_ptr<VocabularyModel> vocabularyModel;
    // The roads of the shortcut, the paste and the context in this session.
    SessionRoutes routes;
    // One of the shortcut's roads, by routes.shortcut: the X11 monitor, or a
    // Wayland road (the command a compositor binding runs).
    std::unique_ptr<GlobalHotkeyMonitor> hotkeyMonitor;
    // sway's IPC when the session is sway's: Escape's binding during a
    // capture, the capsule's rule. Before the road that uses them.
    std::unique_ptr<platform::sway::SwayCommandQueue> swayCommands;
    std::unique_ptr<SwayCancelKey> swayCancelKey;
    // Where sway shows the capsule's window: at its snap point, floating on
    // every workspace.
    std::unique_ptr<SwayCapsuleWindow> swayCapsule;
    // The shortcut's release seen through a keyboard grab while a press lasts.
    std::unique_ptr<HeldShortcutGrab> heldShortcutGrab;
    std::unique_ptr<ShortcutEvents> waylandShortcut;
    CommandShortcut* commandShortcut = nullptr;  // the Wayland road when it is a compositor binding
    // Adds the capsule's rule and Escape's binding again after each reload
    // of sway's configuration, which drops them, and ends a hold in force.
    // Goes before what it uses.
    std::unique_ptr<platform::sway::SwayReloadWatch> swayReloads;
    std::unique_ptr<HotkeyMonitoring> hotkeys;
    std::unique_ptr<LaunchAtLoginService> launchAtLogin;
    std::unique_ptr<PkexecCLICommandAdministratorRunner> administratorRunner;
    std::unique_ptr<CLICommandInstallationService> cliCommandInstaller;
    std::unique_ptr<SystemIntegrationModel> systemIntegration;
    std::shared_ptr<capture::AppCaptureBridge> captureBridge;
    // The capture road's transport, delivery, context, edit observer, cues,
    // playback suppression and clean-up.
    std::unique_ptr<DesktopServices> desktop;
    // The runtime's own capsule (hostsCapsule without a recordingPanel).
    std::unique_ptr<CapsuleHost> capsule;
    std::unique_ptr<core::MeetingQualityCheckpointStore> meetingCheckpoints;
    std::unique_ptr<core::MeetingQualityPassService> meetingQuality;
    std::unique_ptr<StoreLifecycleServices> lifecycle;

private:
    void makeShortcutRoad();
};

// The store's dependencies over the real services.
AppStoreDependencies storeDependencies(AppServices& services);

class AppRuntime {
public:
    // Throws RuntimeConfigurationError through the caller's QA check only;
    // building the services reports no failure of its own.
    AppRuntime(base::Executor& executor, AppRuntimeOptions options);
    // The store goes first: the caller has awaited store().closeTasks().
    ~AppRuntime();

    AppServices& services() noexcept { return *services_; }
    AppStore& store() noexcept { return *store_; }
    // The store as the capsule and the microphone pickers read it.
    StoreRecordingPanelSource& panelSource() noexcept { return *panelSource_; }
    // What the capsule's open control runs; absent: nothing.
    void setOpenMainWindowAction(std::function<void()> action);

private:
    std::unique_ptr<AppServices> services_;
    std::unique_ptr<AppStore> store_;
    // Dropped before the store: the capsule's controls then do nothing.
    std::shared_ptr<StoreRecordingPanelSource> panelSource_;
};

}  // namespace vantoril::app
