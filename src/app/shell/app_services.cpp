#include "app/shell/app_services.h"

#include "app/shell/app_log.h"
#include "app/shell/runtime_lifecycle_services.h"
#include "app/system/install_layout.h"
#include "app/transcription/local_speech_engine.h"
#include "base/fs/files.h"
#include "base/fs/xdg.h"
#include "base/time/clock.h"
#include "cloud/openai/configuration.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/download/download_context.h"
#include "platform/desktop/autostart_entry.h"
#include "platform/x11/display_environment.h"

namespace fs = std::filesystem;

namespace vantoril::app {

namespace {

constexpr const char* kApplicationID = AppServices::applicationID;

fs::path applicationDataFolder(const base::fs::Environment& environment) {
    return base::fs::dataHome(environment) / "Vantoril";
}

fs::path preferencesFile(const AppRuntimeOptions& options) {
    if (options.qa) return platform::UserDefaults::suiteFile(options.qa->defaultsSuiteName, options.environment);
    return platform::UserDefaults::standardFile(options.environment);
}

// VANTORIL_MODEL_ROOT when set to an absolute folder, else the
// application's own models folder (shared with the command-line tool).
fs::path modelsRoot(const base::fs::Environment& environment) {
    if (auto value = environment.nonEmptyValue("VANTORIL_MODEL_ROOT"); value && value->front() == '/') {
        return fs::path(*value).lexically_normal();
    }
    return applicationDataFolder(environment) / "Models";
}

std::unique_ptr<TranscriptionCoordinator> makeCoordinator(const AppRuntimeOptions& options,
                                                          const KeychainStore* keychain) {
    ossavin::DownloadContext context = ossavin::DownloadContext::fromEnvironment(options.environment);
    context.modelsRoot = modelsRoot(options.environment);
    TranscriptionCoordinatorOptions coordinatorOptions;
    coordinatorOptions.local =
        std::make_shared<OssavinLocalEngine>(std::make_shared<local::OssavinSpeechEngine>(std::move(context)));
    if (keychain) {
        // Called on the coordinator's worker threads, never the GUI thread.
        coordinatorOptions.cloudAPIKeyProvider = [keychain] {
            try {
                return keychain->openAIKey();
            } catch (...) {
                return std::string();
            }
        };
    } else {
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
    if (executable.empty() || executable.is_relative()) executable = InstallLayout::prefix() / "bin" / "vantoril";
    return std::make_unique<LaunchAtLoginService>(
        platform::desktop::AutostartEntry(platform::desktop::AutostartEntry::standardConfiguration(
            kApplicationID, "Vantoril", executable, {}, options.environment)));
}

base::Async<std::optional<std::vector<float>>> stopAndTakeSamples(
    std::shared_ptr<capture::AudioCaptureService> capture) {
    auto stop = capture->stop();
    co_await stop;
    co_return capture->takeRetainedSamples();
}

}  // namespace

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
        metricsFile_ = *qaRoot / kQAMetricsFileName;
    }

    DiagnosticsRuntime::Options diagnosticsOptions;
    diagnosticsOptions.logger = AppLog::diagnostics();
    diagnosticsOptions.installCrashCapture = options_.installCrashCapture;
    diagnostics = DiagnosticsRuntime::make(
        preferences.shareDiagnostics(), preferences.supportID(),
        DiagnosticsConfiguration::fromFile(InstallLayout::prefix() / "share" / "vantoril" / "Info.json"),
        diagnosticsPaths(options_), options_.integrations.makeCrashReporter, diagnosticsOptions);

    if (options_.qa) {
        standardDefaults = std::make_unique<platform::UserDefaults>(platform::UserDefaults::standardFile(environment));
    }
    permissions = std::make_unique<PermissionCenter>(
        standardDefaults ? *standardDefaults : defaults,
        options_.accessibilityProbe
            ? options_.accessibilityProbe
            : PermissionCenter::accessibilityProbe(platform::x11::DisplayEnvironment::fromProcess()),
        options_.microphoneProbe ? options_.microphoneProbe : PermissionCenter::pulseMicrophoneProbe(), std::nullopt,
        std::string(kApplicationID),
        options_.settingsOpener ? options_.settingsOpener : PermissionCenter::defaultSettingsOpener());

    audioCapture = capture::AudioCaptureService::create(executor);
    if (!options_.qa) keychain = std::make_unique<KeychainStore>();
    coordinator = makeCoordinator(options_, keychain.get());

    historyStore = std::make_unique<HistoryStore>(qaRoot ? *qaRoot : dataFolder, environment);
    recordingFiles = std::make_unique<capture::RecordingFileStore>(qaRoot ? *qaRoot : dataFolder);
    recordings = std::make_unique<RecordingFolder>(*recordingFiles);
    historyModel = std::make_unique<HistoryModel>(*historyStore, *recordings);
    ruleStore = std::make_unique<AppRuleStore>(qaRoot ? *qaRoot : dataFolder);
    // Modes stay in the user's folder also in QA isolation.
    modeStore = std::make_unique<CaptureModeStore>(dataFolder);
    vocabularyStore = std::make_shared<VocabularyStore>(qaRoot ? *qaRoot : dataFolder, environment);
    vocabularyModel = std::make_unique<VocabularyModel>(vocabularyStore, executor);

    hotkeyMonitor = std::make_unique<GlobalHotkeyMonitor>();
    hotkeys = std::make_unique<GlobalHotkeyMonitorAdapter>(*hotkeyMonitor);

    launchAtLogin = makeLaunchAtLogin(options_);
    administratorRunner = std::make_unique<PkexecCLICommandAdministratorRunner>();
    cliCommandInstaller = std::make_unique<CLICommandInstallationService>(
        qaRoot ? *qaRoot / "CLI" / "bin" / "vantoril" : CLICommandInstallationService::defaultCommandPath,
        InstallLayout::toolPath(), *administratorRunner, CLICommandInstallationOptions{},
        base::fs::homeDirectory(environment));
    systemIntegration = std::make_unique<SystemIntegrationModel>(*launchAtLogin, *cliCommandInstaller);

    captureBridge = capture::AppCaptureBridge::create(executor, audioCapture, dataFolder / "CLIRequests");
    lifecycle = std::make_unique<RuntimeLifecycleServices>(*this);
}

AppServices::~AppServices() {
    if (captureBridge) captureBridge->stop();
    if (hotkeyMonitor) hotkeyMonitor->uninstall();
}

AppStoreDependencies storeDependencies(AppServices& services) {
    AppStoreDependencies deps{services.executor,
                              base::wallClock(),
                              base::continuousClock(),
                              services.preferences,
                              services.diagnostics->recorder(),
                              *services.coordinator};
    deps.keychain = services.keychain.get();
    deps.diagnosticState = services.diagnostics->fileLog().get();
    deps.ownBundleIdentifier = kApplicationID;
    GlobalHotkeyMonitor* monitor = services.hotkeyMonitor.get();
    deps.setEscapeCancellation = [monitor](bool enabled) { monitor->setCancellationEnabled(enabled); };
    deps.diagnosticsRuntime = services.diagnostics.get();
    deps.historyModel = services.historyModel.get();
    deps.ruleStore = services.ruleStore.get();
    deps.modeStore = services.modeStore.get();
    deps.vocabularyModel = services.vocabularyModel.get();
    deps.lifecycle = services.lifecycle.get();
    deps.hotkeyMonitor = services.hotkeys.get();
    deps.permissions = services.permissions.get();
    if (RecordingPanelHost* panel = services.options().recordingPanel) {
        deps.configureRecordingPanel = [panel] { panel->configure(); };
    }
    deps.enableCLICaptureBridge = !services.isQA();
    deps.captureStop = [capture = services.audioCapture] { return stopAndTakeSamples(capture); };
    deps.recordingFiles = services.recordingFiles.get();
    if (const auto& file = services.metricsFile()) {
        deps.dictationMetricsHandler = [file = *file](const DictationDeliveryMetrics& metrics) {
            writeDictationMetrics(file, metrics);
        };
    }
    deps.timings = services.options().timings;
    return deps;
}

AppRuntime::AppRuntime(base::Executor& executor, AppRuntimeOptions options)
    : services_(std::make_unique<AppServices>(executor, std::move(options))),
      store_(std::make_unique<AppStore>(storeDependencies(*services_))) {
    // Notices of launch at login and the command link surface as the store's.
    services_->systemIntegration->onNotice = [store = store_.get()](const std::string& message) {
        store->setNotice(message);
    };
}

AppRuntime::~AppRuntime() {
    services_->systemIntegration->onNotice = nullptr;
    store_.reset();
}

}  // namespace vantoril::app
