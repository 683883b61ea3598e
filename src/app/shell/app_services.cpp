/*
 * Builds the application's long-lived services from one set of runtime options, lends them to the
 * store and takes everything down in order. The AppServices constructor follows the dependencies:
 * preferences feed diagnostics, the session routes feed permissions and the desktop, and the
 * capsule exists before the shortcut road is made. makeShortcutRoad() settles on one source of
 * shortcut events, storeDependencies() wraps services in pointers and closures, and AppRuntime
 * joins services, store and panel source. With QA options the stores are given the QA root as
 * their folder and no keychain is created.
 */
#include "app/shell/app_services.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QPalette>

#include "app/shell/app_log.h"
#include "app/shell/capsule_host.h"
#include "app/views/qt_capsule_desktop.h"
#include "app/store/store_recording_panel_source.h"
#include "app/delivery/app_context_service.h"
#include "app/delivery/insertion_edit_observer.h"
#include "app/delivery/playback_suppression_service.h"
#include "app/delivery/recording_cue_player.h"
#include "app/shell/desktop_services.h"
#include "app/shell/runtime_lifecycle_services.h"
#include "app/shell/session_probe.h"
#include "app/portal/portal_global_shortcuts.h"
#include "app/session/shortcut_route_status.h"
#include "app/store/capture_service_transport.h"
#include "app/store/desktop_insertion.h"
#include "app/system/install_layout.h"
#include "app/transcription/local_speech_engine.h"
#include "base/fs/files.h"
#include "base/fs/xdg.h"
#include "base/time/clock.h"
#include "cloud/openai/configuration.h"
#include "core/second_opinion/meeting_quality_checkpoint.h"
#include "core/second_opinion/meeting_quality_pass_service.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/download/download_context.h"
#include "platform/desktop/autostart_entry.h"
#include "platform/x11/display_environment.h"

namespace fs = std::filesystem;

namespace vantoril::app {

namespace {

fs::path applicationDataFolder(const base::fs::Environment& environment) {
    return base::fs::dataHome(environment) / "Vantoril";
}

// In QA isolation the suite's file lies in the QA root, like every other
// file the application writes.
fs::path preferencesFile(const AppRuntimeOptions& options) {
    // Of the suite's usual path just the file name is kept; its folder is replaced by the QA root.
    if (options.qa)
        return options.qa->root /
               platform::UserDefaults::suiteFile(options.qa->defaultsSuiteName, options.environment).filename();
    return platform::UserDefaults::standardFile(options.environment);
}

// VANTORIL_MODEL_ROOT when set to an absolute folder, else the
// application's own models folder (shared with the command-line tool), or
// the QA root's in QA isolation.
fs::path modelsRoot(const AppRuntimeOptions& options) {
    // A relative value is passed over, since its meaning would change with the working directory.
    // This test comes before the QA one, so an absolute override also wins in a QA run.
    // "/srv/a/../models" is stored as "/srv/models".
    if (auto value = options.environment.nonEmptyValue("VANTORIL_MODEL_ROOT"); value && value->front() == '/') {
        return fs::path(*value).lexically_normal();
    }
    if (options.qa) return options.qa->root / "Models";
    return applicationDataFolder(options.environment) / "Models";
}

std::unique_ptr<TranscriptionCoordinator> makeCoordinator(const AppRuntimeOptions& options,
                                                          const KeychainStore* keychain) {
    ossavin::DownloadContext context = ossavin::DownloadContext::fromEnvironment(options.environment);
    // Replaces whatever folder the environment gave the context, so downloads follow the choice
    // made in modelsRoot().
    context.modelsRoot = modelsRoot(options);
    TranscriptionCoordinatorOptions coordinatorOptions;
    coordinatorOptions.local =
        std::make_shared<OssavinLocalEngine>(std::make_shared<local::OssavinSpeechEngine>(std::move(context)));
    if (keychain) {
        // Called on the coordinator's worker threads, never the GUI thread.
        coordinatorOptions.cloudAPIKeyProvider = [keychain] {
            // A keychain that throws yields the same empty key as a run without a keychain, so no
            // exception leaves the provider on a worker thread.
            try {
                return keychain->openAIKey();
            } catch (...) {
                return std::string();
            }
        };
    } else {
        // The constructor passes no keychain in QA isolation, so such a run works with an empty
        // key and never reads the user's.
        coordinatorOptions.cloudAPIKeyProvider = [] { return std::string(); };
    }
    coordinatorOptions.cloudCheckpointRoot =
        options.qa ? options.qa->root / "CloudCheckpoints"
                   : fs::path(cloud::OpenAIConfiguration::defaultFileTranscriptionCheckpointRoot(
                         options.environment.value("XDG_DATA_HOME"), options.environment.value("HOME")));
    return std::make_unique<TranscriptionCoordinator>(std::move(coordinatorOptions));
}

DiagnosticsRuntime::Paths diagnosticsPaths(const AppRuntimeOptions& options) {
    if (!options.qa) return DiagnosticsRuntime::defaultPaths(options.environment);
    const fs::path outbox = options.qa->root / "Diagnostics";
    return {outbox / "Logs", outbox, outbox / "Reports"};
}

std::unique_ptr<LaunchAtLoginService> makeLaunchAtLogin(const AppRuntimeOptions& options) {
    fs::path executable = options.executable;
    // A login entry is started from a folder we do not control, so a relative path such as
    // "./vantoril" would not lead back here. The installed program is named instead.
    if (executable.empty() || executable.is_relative()) executable = InstallLayout::prefix() / "bin" / "vantoril";
    auto configuration = platform::desktop::AutostartEntry::standardConfiguration(
        std::string(kApplicationID), std::string(kApplicationName), executable, {}, options.environment);
    // A QA run's login entry never reaches the user's session start.
    if (options.qa) {
        configuration.userFolder = options.qa->root / "autostart";
        configuration.systemFolders.clear();
    }
    return std::make_unique<LaunchAtLoginService>(platform::desktop::AutostartEntry(std::move(configuration)));
}

// One pass of the meeting review on a thread of its own; cancelling the
// waiting coroutine cancels the pass, which was started from its body.
base::Async<core::MeetingQualityPassOutcome> reviewMeeting(const core::MeetingQualityPassService* service,
                                                           base::UUID id, fs::path audio,
                                                           core::TranscriptionResult primary,
                                                           std::vector<core::SpeechLanguage> languages) {
    // The arguments are taken by value, so the coroutine's frame owns them while it waits.
    // `service` is a bare pointer and has to outlive the pass.
    base::Task<core::MeetingQualityPassOutcome> pass =
        service->start(id, std::move(audio), std::move(primary), std::move(languages));
    co_return co_await std::move(pass);
}

// Whether keys can be sent to other applications: X11's own probe, or on
// Wayland whether the session offers a road for the paste keys.
PermissionCenter::Probe accessibilityProbe(const SessionRoutes& routes, const base::fs::Environment& environment) {
    if (!routes.isWayland()) return PermissionCenter::accessibilityProbe(DesktopServices::sessionDisplay(environment));
    // The answer is taken once, from the routes chosen at startup. Asking the probe again repeats
    // it and does not look at the session anew.
    return [usable = routes.paste != PasteRoute::none] { return usable; };
}

// The desktop's accent, read when the capsule is configured.
DynamicRgbaColor highlightColor() {
    const QColor colour = QGuiApplication::palette().color(QPalette::Highlight);
    // QColor::rgb() carries the alpha in its top byte, which the mask removes: 0xFF336699 becomes
    // 0x336699.
    const RgbaColor rgba = RgbaColor::fromHex(static_cast<std::uint32_t>(colour.rgb()) & 0xFFFFFF);
    // The palette supplies one colour, so both halves of the pair are the same.
    return {rgba, rgba};
}

}  // namespace

// The initialisers depend on each other: the preferences file is found from options_, and
// preferences reads through defaults, so these members have to be declared in that order. The body
// then follows the dependencies too, since many services keep references or bare pointers to ones
// made earlier.
AppServices::AppServices(base::Executor& guiExecutor, AppRuntimeOptions runtimeOptions)
    : options_(std::move(runtimeOptions)),
      executor(guiExecutor),
      defaults(preferencesFile(options_)),
      preferences(defaults) {
    const auto& environment = options_.environment;
    const std::optional<fs::path> qaRoot = options_.qa ? std::optional(options_.qa->root) : std::nullopt;
    const fs::path dataFolder = applicationDataFolder(environment);
    if (qaRoot) {
        // Made private when missing; an existing root is the tester's own.
        try {
            base::fs::createDirectories(*qaRoot, fs::perms::owner_all);
        } catch (...) {
            // Each store reports its own failure to write there.
        }
        // Set in QA runs. storeDependencies() installs the handler that writes dictation metrics
        // when there is such a file.
        metricsFile_ = *qaRoot / kQAMetricsFileName;
    }

    DiagnosticsRuntime::Options diagnosticsOptions;
    diagnosticsOptions.logger = AppLog::diagnostics();
    diagnosticsOptions.installCrashCapture = options_.installCrashCapture;
    // The user's choice to share and the support id are read from preferences here, so preferences
    // must be ready before diagnostics.
    diagnostics =
        DiagnosticsRuntime::make(preferences.shareDiagnostics(), preferences.supportID(),
                                 DiagnosticsConfiguration::fromFile(installedInfoFile()), diagnosticsPaths(options_),
                                 options_.integrations.makeCrashReporter, diagnosticsOptions);

    // Chosen before permissions, the desktop and the shortcut road, which all read the routes. A
    // session given in the options replaces the probe of the real one.
    routes = SessionRoutes::choose(options_.session ? *options_.session : probeSession(environment));
    AppLog::lifecycle().info("Session roads: {}", routes.logDescription());

    // The grants' records live with the other preferences: in the QA suite
    // during QA isolation.
    permissions = std::make_unique<PermissionCenter>(
        defaults, options_.accessibilityProbe ? options_.accessibilityProbe : accessibilityProbe(routes, environment),
        options_.microphoneProbe ? options_.microphoneProbe : PermissionCenter::pulseMicrophoneProbe(), std::nullopt,
        std::string(kApplicationID),
        options_.settingsOpener ? options_.settingsOpener : PermissionCenter::defaultSettingsOpener());

    // Made ahead of the desktop, the capsule and the capture bridge, which all take it.
    audioCapture = capture::AudioCaptureService::create(executor);
    // The callback looks at commandShortcut when it runs, not now: makeShortcutRoad() sets that
    // pointer further down, and it stays null on the other routes.
    desktop = std::make_unique<DesktopServices>(
        executor, base::continuousClock(), environment, audioCapture,
        DesktopServicesOptions{qaRoot ? *qaRoot : dataFolder, std::string(kOwnWindowDesktopID), options_.qa.has_value(),
                               routes, [this] {
                                   // A press in force now started no capture
                                   // (one is being delivered): its grab would
                                   // take the paste keys.
                                   if (commandShortcut) commandShortcut->captureEnded();
                               }});
    // A panel supplied in the options takes the capsule's place, as in recordingPanel(), so no
    // second one is built. The capsule has to exist before makeShortcutRoad(), which gives it
    // sway's window placer.
    if (options_.hostsCapsule && !options_.recordingPanel) {
        capsule = std::make_unique<CapsuleHost>(executor, base::continuousClock(),
                                                [audio = audioCapture.get()] { return audio->rmsLevel(); });
    }
    // Left null in QA isolation; makeCoordinator() and the store's dependencies both receive that
    // null.
    if (!options_.qa) keychain = std::make_unique<KeychainStore>();
    coordinator = makeCoordinator(options_, keychain.get());

    historyStore = std::make_shared<HistoryStore>(qaRoot ? *qaRoot : dataFolder, environment);
    recordingFiles = std::make_unique<capture::RecordingFileStore>(qaRoot ? *qaRoot : dataFolder);
    recordings = std::make_unique<RecordingFolder>(*recordingFiles);
    historyModel = std::make_unique<HistoryModel>(historyStore, *recordings, executor);
    // The checkpoints lie beside the recordings folder and not in it: recordings in
    // "/d/Recordings" would put them in "/d/MeetingQuality".
    meetingCheckpoints = std::make_unique<core::MeetingQualityCheckpointStore>(
        recordingFiles->directory().parent_path() / "MeetingQuality");
    // Takes the coordinator's reviewing interface and the checkpoint store, so both are made
    // first.
    meetingQuality = std::make_unique<core::MeetingQualityPassService>(
        coordinator->meetingQualityCoordinating(), *meetingCheckpoints,
        core::MeetingQualityPassService::homeVolumeState);
    ruleStore = std::make_unique<AppRuleStore>(qaRoot ? *qaRoot : dataFolder);
    // Modes too: a QA run's custom modes never reach the user's folder.
    modeStore = std::make_unique<CaptureModeStore>(qaRoot ? *qaRoot : dataFolder);
    vocabularyStore = std::make_shared<VocabularyStore>(qaRoot ? *qaRoot : dataFolder, environment);
    vocabularyModel = std::make_unique<VocabularyModel>(vocabularyStore, executor);

    // Needs the routes and the capsule from above, and sets `hotkeys`, which storeDependencies()
    // later uses without a null check.
    makeShortcutRoad();

    launchAtLogin = makeLaunchAtLogin(options_);
    administratorRunner = std::make_unique<PkexecCLICommandAdministratorRunner>();
    // A QA run gets a command path under its own root, so installing the link does not touch the
    // default one. The installer borrows the administrator runner made just before it.
    cliCommandInstaller = std::make_unique<CLICommandInstallationService>(
        qaRoot ? *qaRoot / "CLI" / "bin" / "vantoril" : CLICommandInstallationService::defaultCommandPath,
        InstallLayout::toolPath(), *administratorRunner, CLICommandInstallationOptions{},
        base::fs::homeDirectory(environment));
    systemIntegration = std::make_unique<SystemIntegrationModel>(*launchAtLogin, *cliCommandInstaller);

    // Never started in QA isolation; its folder is under the root all the same.
    captureBridge =
        capture::AppCaptureBridge::create(executor, audioCapture, (qaRoot ? *qaRoot : dataFolder) / "CLIRequests");
    // Receives this whole object, so it is made last, when the services above are in place.
    lifecycle = std::make_unique<RuntimeLifecycleServices>(*this);
}

// Works in three steps whose order matters: sway's command queue with its helpers, then the
// shortcut source for the chosen route, then the watch for sway's reloads, which needs objects
// from both. It ends with `hotkeys` set, either over the Wayland shortcut or over the hotkey
// monitor.
void AppServices::makeShortcutRoad() {
    const std::optional<fs::path> swaySocket =
        routes.sway ? platform::sway::SwayIpc::socketFrom(options_.environment) : std::nullopt;
    // Without a socket there is no queue, and so no focus rule, capsule placement, cancel key or
    // reload watch. The compositor binding route still works, with those pieces null.
    if (swaySocket) {
        swayCommands = std::make_unique<platform::sway::SwayCommandQueue>(
            platform::sway::SwayIpc(*swaySocket),
            [](const std::string& commands, const platform::sway::SwayIpcError& error) {
                AppLog::lifecycle().warning("sway did not run \"{}\": {}", commands, error.what());
            });
        // The capsule shows a capture; the window being dictated into
        // keeps the keyboard.
        swayCommands->post(swayNoFocusRule(kApplicationID, kCapsuleWindowTitle));
        // The capsule window sends through the shared queue but has an IPC object of its own, with
        // which it follows events and reads the tree.
        swayCapsule = std::make_unique<SwayCapsuleWindow>(*swayCommands, platform::sway::SwayIpc(*swaySocket),
                                                          kApplicationID, kCapsuleWindowTitle);
        if (capsule)
            capsule->desktop().setWindowPlacer(
                {.place = [window = swayCapsule.get()](int left, int top) { window->place(left, top); },
                 .locate = [window = swayCapsule.get()]() -> std::optional<QPoint> {
                     const std::optional<std::pair<int, int>> at = window->position();
                     if (!at) return std::nullopt;
                     return QPoint(at->first, at->second);
                 },
                 .giveKeyboardBack = [window = swayCapsule.get()] { window->giveKeyboardBack(); }});
    }
    switch (routes.shortcut) {
        case ShortcutRoute::compositorBinding: {
            // The texts' callback keeps copies of the routes and the path, so it does not reach
            // back into this object when it is called.
            const SessionRoutes road = routes;
            const fs::path executable = options_.executable;
            if (swayCommands) swayCancelKey = std::make_unique<SwayCancelKey>(*swayCommands, executable);
            if (routes.sway) {
                // Without WAYLAND_DISPLAY no grab is made, and CommandShortcut is given a null
                // one.
                if (std::optional<std::string> socket = options_.environment.nonEmptyValue("WAYLAND_DISPLAY")) {
                    heldShortcutGrab = std::make_unique<HeldShortcutGrab>(*socket, [](const std::string& reason) {
                        AppLog::lifecycle().warning(
                            "The shortcut's release is left to sway's release binding, which another key pressed "
                            "during the hold drops: {}",
                            reason);
                    });
                }
            }
            // The command keeps bare pointers to the cancel key and the grab, so both are made
            // before it. Either may be null here.
            auto command = std::make_unique<CommandShortcut>(
                CommandShortcutTexts{[road, executable](const GlobalShortcut& shortcut) {
                                         return compositorBindingDetail(road, shortcut, executable);
                                     },
                                     swayKeyCombination,
                                     routes.sway ? "your sway key binding" : "your desktop's key binding"},
                swayCancelKey.get(), heldShortcutGrab.get());
            // Taken before the move: waylandShortcut owns the object through a more general type,
            // while this pointer keeps the concrete one for receive(), captureEnded() and
            // releaseHold(). It stays null on the other routes.
            commandShortcut = command.get();
            waylandShortcut = std::move(command);
            break;
        }
        case ShortcutRoute::portal:
            waylandShortcut = std::make_unique<PortalGlobalShortcuts>(QDBusConnection::sessionBus());
            break;
        case ShortcutRoute::x11:
        // Neither case makes a Wayland shortcut, so both go on to the hotkey monitor at the end.
        case ShortcutRoute::none: break;
    }
    // Comes after the switch because the reload callback copies the cancel key and the command as
    // they are at this point. Built earlier it would hold null for both and restore nothing but
    // the focus rule.
    if (swaySocket) {
        // A reload drops what was added over IPC: the rule, and Escape's
        // binding when a capture can be cancelled; and a hold's release can
        // no longer be counted on.
        swayReloads = std::make_unique<platform::sway::SwayReloadWatch>(
            platform::sway::SwayIpc(*swaySocket),
            [commands = swayCommands.get(), cancelKey = swayCancelKey.get(), command = commandShortcut] {
                // Posted ahead of Escape's binding, the same order as at startup, since the queue
                // keeps the order of its commands.
                commands->post(swayNoFocusRule(kApplicationID, kCapsuleWindowTitle));
                if (cancelKey) cancelKey->restore();
                // sway forgot the hold's release binding: what was said so
                // far is transcribed and delivered now.
                if (command) command->releaseHold();
            },
            [](const platform::sway::SwayIpcError& error) {
                AppLog::lifecycle().warning(
                    "sway's reloads go unheard, after which the capsule may take the keyboard focus: {}", error.what());
            });
    }
    // A Wayland shortcut is wrapped and the method ends here, so no hotkey monitor is made beside
    // it.
    if (waylandShortcut) {
        hotkeys = std::make_unique<ShortcutEventsAdapter>(*waylandShortcut);
        return;
    }
    hotkeyMonitor = std::make_unique<GlobalHotkeyMonitor>(
        GlobalHotkeyMonitorOptions{.environment = DesktopServices::sessionDisplay(options_.environment)});
    // The adapter borrows the monitor, which this object owns separately.
    hotkeys = std::make_unique<GlobalHotkeyMonitorAdapter>(*hotkeyMonitor);
}

// Passes a dictation command on to the shortcut that waits for it. The result is the reason for a
// refusal, and nothing means it was accepted.
std::optional<std::string> AppServices::receiveDictationRequest(const DictationRequest& request) {
    // Set on the compositor binding route alone. On the portal, on X11 or with no route there is
    // nothing to receive the command.
    if (!commandShortcut) {
        AppLog::lifecycle().info("A dictation command arrived, but the shortcut takes another road here");
        return "The shortcut takes another road in this session; the Home page says which.";
    }
    std::optional<std::string> refused = commandShortcut->receive(request);
    if (refused) AppLog::lifecycle().info("A dictation command was refused: {}", *refused);
    return refused;
}

// A panel from the options wins over our own capsule. The result is null when there is neither, so
// callers have to test it.
RecordingPanelHost* AppServices::recordingPanel() const noexcept {
    return options_.recordingPanel ? options_.recordingPanel : capsule.get();
}

// Stops the two sources of new work, requests from the command line and shortcuts, while the
// services they call still exist. The members are destroyed after this body.
AppServices::~AppServices() {
    if (captureBridge) captureBridge->stop();
    if (hotkeys) hotkeys->uninstall();
}

// Fills the store's dependencies mostly with bare pointers, and with closures that capture them,
// so `services` has to outlive the store that receives them. Entries whose service was not made
// stay null or unset.
AppStoreDependencies storeDependencies(AppServices& services) {
    AppStoreDependencies deps{services.executor,
                              base::wallClock(),
                              base::continuousClock(),
                              services.preferences,
                              services.diagnostics->recorder(),
                              *services.coordinator};
    deps.keychain = services.keychain.get();
    deps.diagnosticState = services.diagnostics->fileLog().get();
    // Our windows as the desktop reports them, so no rule, context or paste
    // is ever aimed at them.
    deps.ownBundleIdentifier = std::string(kOwnWindowDesktopID);
    // Never null here, because makeShortcutRoad() sets `hotkeys` on each of its ways out. The
    // closure below relies on that.
    HotkeyMonitoring* monitor = services.hotkeys.get();
    deps.setEscapeCancellation = [monitor](bool enabled) { monitor->setCancellationEnabled(enabled); };
    deps.diagnosticsRuntime = services.diagnostics.get();
    deps.historyModel = services.historyModel.get();
    deps.ruleStore = services.ruleStore.get();
    deps.modeStore = services.modeStore.get();
    deps.vocabularyModel = services.vocabularyModel.get();
    deps.lifecycle = services.lifecycle.get();
    deps.onboardingRecommendedModel = [] { return core::SpeechModelID("local.parakeet-tdt-v3-es-batch"); };
    deps.hotkeyMonitor = services.hotkeys.get();
    deps.permissions = services.permissions.get();
    // Any panel can be configured, whether supplied or our own. The stalled display further down
    // needs a real CapsuleHost and is set up separately.
    if (RecordingPanelHost* panel = services.recordingPanel()) {
        deps.configureRecordingPanel = [panel] { panel->configure(); };
    }
    if (CapsuleHost* capsule = services.capsule.get()) {
        deps.capsule = capsule;
        deps.showStalledCapsule = [capsule] { capsule->showStalled(); };
    }
    // Keeps a QA run from taking up requests of the command-line tool.
    deps.enableCLICaptureBridge = !services.isQA();
    // The capture road over the real capture service and desktop.
    DesktopServices& desktop = *services.desktop;
    // The desktop owns the transport and the other parts lent below, so these pointers last as
    // long as the desktop does.
    CaptureServiceTransport* transport = &desktop.transport();
    deps.captureStart = [transport](capture::AudioCaptureSource source, std::optional<std::string> device,
                                    bool retain) { return transport->start(source, std::move(device), retain); };
    deps.captureStop = [transport] { return transport->stop(); };
    PermissionCenter* permissions = services.permissions.get();
    deps.requestMicrophoneAccess = [permissions] { return permissions->requestMicrophone(); };
    deps.markSystemAudioCaptured = [permissions] { permissions->markSystemAudioCaptured(); };
    capture::AudioCaptureService* audio = services.audioCapture.get();
    deps.prepareLaneArchive = [audio](const fs::path& file) { audio->prepareLaneArchive(file); };
    deps.lastLaneActivity = [audio] { return audio->lastLaneActivity(); };
    deps.lastLaneArchiveFailure = [audio] { return audio->lastLaneArchiveFailure(); };
    deps.insertion = &desktop.insertion();
    deps.contextService = &desktop.context();
    deps.editObserver = &desktop.editObserver();
    deps.recordingCue = &desktop.cues();
    deps.playbackSuppression = &desktop.playbackSuppression();
    deps.dictationCleaner = &desktop.cleaner();
    const core::MeetingQualityPassService* review = services.meetingQuality.get();
    // This lambda is not a coroutine itself. It hands `review` to reviewMeeting() as an argument,
    // so the running pass does not depend on the lambda's captures staying alive.
    deps.reviewMeetingQuality = [review](base::UUID id, fs::path audio, core::TranscriptionResult primary,
                                         std::vector<core::SpeechLanguage> languages) {
        return reviewMeeting(review, id, std::move(audio), std::move(primary), std::move(languages));
    };
    deps.recordingFiles = services.recordingFiles.get();
    if (const auto& file = services.metricsFile()) {
        // The path is copied into the handler, which therefore needs nothing from `services` when
        // it writes.
        deps.dictationMetricsHandler = [file = *file](const DictationDeliveryMetrics& metrics) {
            writeDictationMetrics(file, metrics);
        };
    }
    deps.timings = services.options().timings;
    return deps;
}

// Each member is built from the ones before it: the store borrows the services, and the panel
// source refers to the store and the audio capture. The callbacks are attached in the body because
// they need a finished store.
AppRuntime::AppRuntime(base::Executor& executor, AppRuntimeOptions options)
    : services_(std::make_unique<AppServices>(executor, std::move(options))),
      store_(std::make_unique<AppStore>(storeDependencies(*services_))),
      panelSource_(std::make_shared<StoreRecordingPanelSource>(
          *store_, [audio = services_->audioCapture.get()] { return audio->rmsLevel(); }, highlightColor)) {
    // The capsule was made before there was a store, so it gets its source now. With a panel from
    // the options there is no capsule to give one to.
    if (services_->capsule) services_->capsule->setSource(panelSource_);
    // A Wayland road's answers (the desktop's, the first binding heard)
    // arrive on the GUI thread and show at once.
    if (ShortcutEvents* events = services_->shortcutEvents()) {
        // Both callbacks hold a bare pointer to the store, which is why the destructor clears them
        // before the store goes.
        events->onStatusChanged = [store = store_.get()] { store->refreshGlobalShortcutStatus(); };
        events->onNotice = [store = store_.get()](const std::string& message) { store->setNotice(message); };
    }
    // Notices of launch at login and the command link surface as the store's.
    services_->systemIntegration->onNotice = [store = store_.get()](const std::string& message) {
        store->setNotice(message);
    };
}

void AppRuntime::setOpenMainWindowAction(std::function<void()> action) {
    panelSource_->openMainWindowAction = std::move(action);
}

// Clears the callbacks that point to the store first, then lets go of the panel source, which
// refers to the store, and then destroys the store. The services go last, as a member destroyed
// after this body, because the store borrows from them until its end.
AppRuntime::~AppRuntime() {
    if (ShortcutEvents* events = services_->shortcutEvents()) {
        events->onStatusChanged = nullptr;
        events->onNotice = nullptr;
    }
    services_->systemIntegration->onNotice = nullptr;
    panelSource_.reset();
    store_.reset();
}

}  // namespace vantoril::app
