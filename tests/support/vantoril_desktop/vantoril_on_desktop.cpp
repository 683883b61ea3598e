#include "support/vantoril_desktop/vantoril_on_desktop.h"

#include <X11/X.h>
#include <signal.h>

#include <sstream>
#include <stdexcept>

#include "app/models/global_shortcut.h"
#include "app/models/application_identity.h"
#include "app/stores/app_preferences.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "core/catalog/vantoril_models.h"
#include "core/diagnostics/diagnostic_file_log.h"
#include "core/diagnostics/diagnostic_json.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "platform/defaults/user_defaults.h"
#include "support/common/poll.h"
#include "support/hub_server/hub_server.h"
#include "support/local_models/tiny_model_set.h"
#include "support/pulse/pulse_daemon.h"

namespace vantoril::e2e {

namespace {

namespace fs = std::filesystem;
using core::VantorilModels;

constexpr const char* kSuite = "app.vantoril.qa.desktop";
constexpr std::uintmax_t kMaximumReadBytes = 16u << 20;

// Ends a preparation once the install is done, before the load.
struct StopAfterInstall {};

// The X11 desktop: windows told apart by their EWMH type, the shortcut
// live once the application holds its key grab.
class X11AppDesktop final : public AppDesktop {
public:
    explicit X11AppDesktop(test_support::DictationDesktop& desktop) : desktop_(desktop) {}

    std::map<std::string, std::string> environment() const override {
        auto env = desktop_.environment();
        env["QT_QPA_PLATFORM"] = "xcb";
        // Qt joins the accessibility bus only when asked (no assistive
        // technology announces itself here); the notices are read through it.
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        return env;
    }
    test_support::PulseDaemon& pulse() override { return desktop_.pulse(); }
    bool mainWindowShown() override { return desktop_.windowViewable("Vantoril", "_NET_WM_WINDOW_TYPE_NORMAL"); }
    bool capsuleShown() override {
        return desktop_.windowViewable(std::string(app::kCapsuleWindowTitle), "_NET_WM_WINDOW_TYPE_UTILITY");
    }
    bool shortcutLive() override { return desktop_.keyGrabbed(XK_F9, ControlMask); }

private:
    test_support::DictationDesktop& desktop_;
};

std::optional<base::json::Value> readJSON(const fs::path& file) {
    try {
        const auto text = base::fs::readRegularFile(file, kMaximumReadBytes);
        if (!text) return std::nullopt;
        return base::json::parse(*text);
    } catch (const std::exception&) {
        return std::nullopt;  // being replaced, or not written yet
    }
}

// The events of the application's day log, oldest first.
std::vector<core::DiagnosticEnvelope> dayLog(const fs::path& qaRoot) {
    core::DiagnosticFileLog log(qaRoot / "Diagnostics" / "Logs", 7, core::DiagnosticFileLog::kMinimumFileBytes * 4);
    return log.entries(base::Date{}, std::chrono::system_clock::now() + std::chrono::hours(1));
}

}  // namespace

// The tiny Parakeet set (whatever it hears, it says "hola mundo") served by a
// loopback hub; the running application is pointed at the hub as well, so
// nothing it fetches leaves the machine.
struct VantorilOnDesktop::Served {
    test_support::HubServer hub;
};

VantorilOnDesktop::VantorilOnDesktop(test_support::DictationDesktop& desktop, const fs::path& scratch,
                                     EncoderWork encoderWork)
    : x11Desktop_(std::make_unique<X11AppDesktop>(desktop)),
      desktop_(*x11Desktop_),
      scratch_(scratch),
      qaRoot_(scratch / "qa"),
      encoderWork_(std::move(encoderWork)) {}

VantorilOnDesktop::VantorilOnDesktop(AppDesktop& desktop, const fs::path& scratch, EncoderWork encoderWork)
    : desktop_(desktop), scratch_(scratch), qaRoot_(scratch / "qa"), encoderWork_(std::move(encoderWork)) {}

std::vector<std::string> VantorilOnDesktop::qaEnvironment(const fs::path& scratch) {
    return {"VANTORIL_RUNTIME_QA_ROOT=" + (scratch / "qa").string(),
            std::string("VANTORIL_RUNTIME_QA_DEFAULTS_SUITE=") + kSuite};
}

VantorilOnDesktop::~VantorilOnDesktop() {
    if (process_) quit();
}

void VantorilOnDesktop::start(const DictationPreferences& wanted, ModelSetInstall install) {
    for (const char* folder : {"home", "config", "data", "state", "cache", "run", "models", "tmp"})
        fs::create_directories(scratch_ / folder);
    fs::permissions(scratch_ / "run", fs::perms::owner_all);
    fs::create_directories(qaRoot_);

    {
        // A QA run keeps its preferences in its own root.
        platform::UserDefaults defaults(preferencesFile());
        app::AppPreferences preferences(defaults);
        preferences.setUsesAutomaticModel(false);
        preferences.setSelectedModelID(VantorilModels::parakeetTDTSpanishBatch);
        preferences.setLanguage(core::SpeechLanguage::spanish);
        preferences.setTiming(core::TranscriptionTiming::afterRecording);
        preferences.setActivationBehavior(wanted.toggle ? app::CaptureActivationBehavior::toggle
                                                        : app::CaptureActivationBehavior::hold);
        preferences.setKeepRecordings(wanted.keepRecordings);
        preferences.setGlobalShortcut(app::GlobalShortcut{101, "F9", {app::ShortcutModifiers::control}});
        preferences.setShowActivationIndicator(wanted.capsuleAtRest);
        if (wanted.capsulePlacement) preferences.setQuickAccessPlacement(*wanted.capsulePlacement);
        preferences.setOnboardingComplete(true);
        preferences.setDiagnosticsChoiceMade(true);
        preferences.setShareDiagnostics(false);
    }

    // The model set on the hub; installModelSet() installs it from there.
    served_ = std::make_unique<Served>();
    // The transcript must not depend on where in the recording speech starts.
    test_support::TinyModelSetOptions set;
    set.speech = test_support::TinyModelSpeech::anyFrame;
    set.encoderWork = encoderWork_;
    test_support::serveTinyParakeetModels(served_->hub, scratch_ / "served", set);
    if (install == ModelSetInstall::beforeStart) installModelSet();

    auto env = desktop_.environment();
    env["HOME"] = (scratch_ / "home").string();
    env["XDG_CONFIG_HOME"] = (scratch_ / "config").string();
    env["XDG_DATA_HOME"] = (scratch_ / "data").string();
    env["XDG_STATE_HOME"] = (scratch_ / "state").string();
    env["XDG_CACHE_HOME"] = (scratch_ / "cache").string();
    // The one-instance lock lives here: each run has its own, unless the
    // desktop's shortcut must reach the application in a folder of its own.
    env["XDG_RUNTIME_DIR"] = desktop_.runtimeFolder().value_or(scratch_ / "run").string();
    for (const std::string& variable : qaEnvironment(scratch_)) {
        const auto equals = variable.find('=');
        env[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
    env["VANTORIL_MODEL_ROOT"] = (scratch_ / "models").string();
    env["REGISTRY_URL"] = served_->hub.baseUrl();
    process_ = std::make_unique<test_support::ChildProcess>(desktop_.launch(VANTORIL_APP_PATH, scratch_),
                                                            test_support::environmentList(env));

    if (!test_support::pollUntil([&] { return !process_->running() || desktop_.mainWindowShown(); },
                                 test_support::kMachineBound, std::chrono::milliseconds(20)) ||
        !process_->running())
        throw std::runtime_error("the main window did not appear");
    // The shortcut reaches the application (the X11 key grab, or its
    // one-instance socket for a compositor's binding).
    if (!test_support::pollUntil([&] { return desktop_.shortcutLive(); }, test_support::kMachineBound,
                                 std::chrono::milliseconds(20)))
        throw std::runtime_error("the application did not take the shortcut");
}

void VantorilOnDesktop::installModelSet() {
    {
        ossavin::DownloadContext context;
        context.baseURL = served_->hub.baseUrl();
        context.modelsRoot = scratch_ / "models";
        context.temporaryDirectory = scratch_ / "downloads";
        context.sleeper = [](double) {};
        local::OssavinSpeechEngineOptions engineOptions;
        engineOptions.temporaryRoot = scratch_ / "tmp";
        local::OssavinSpeechEngine installer(context, engineOptions);
        // Only the install: loading is the application's work, and a large
        // model would take a minute to load here for nothing.
        try {
            installer.prepare(VantorilModels::parakeetTDTSpanishBatch,
                              [](const core::ModelPreparationProgress& report) {
                                  if (report.stage == core::ModelPreparationStage::load) throw StopAfterInstall();
                              });
        } catch (const StopAfterInstall&) {}
        if (!installer.isInstalled(VantorilModels::parakeetTDTSpanishBatch))
            throw std::runtime_error("the tiny model set did not install");
    }
}

std::unique_ptr<FileOpenGate> VantorilOnDesktop::holdModelLoading() const {
    // Every compiled model's program, which the runtime reads first of its
    // files when it loads the model.
    std::vector<fs::path> programs;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_ / "models")) {
        if (entry.path().filename() == "model.mil" && entry.is_regular_file() && !entry.is_symlink())
            programs.push_back(entry.path());
    }
    if (programs.empty()) throw std::runtime_error("no installed model to hold");
    return std::make_unique<FileOpenGate>(programs);
}

std::optional<int> VantorilOnDesktop::quit() {
    if (!process_) return std::nullopt;
    process_->signal(SIGTERM);
    auto status = process_->waitForExit(test_support::kMachineBound);
    process_.reset();
    served_.reset();
    return status;
}

fs::path VantorilOnDesktop::preferencesFile() const { return qaRoot_ / (std::string(kSuite) + ".json"); }

bool VantorilOnDesktop::capsuleShown() { return desktop_.capsuleShown(); }

bool VantorilOnDesktop::microphoneInUse() { return !microphoneStreams().empty(); }

std::vector<unsigned> VantorilOnDesktop::microphoneStreams() {
    std::vector<unsigned> streams;
    try {
        // One line a stream, its index first.
        std::istringstream lines(desktop_.pulse().pactl("list short source-outputs"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            unsigned index = 0;
            if (fields >> index) streams.push_back(index);
        }
    } catch (const std::exception&) {}
    return streams;
}

std::optional<DeliveredDictation> VantorilOnDesktop::lastDictation() const {
    const auto document = readJSON(qaRoot_ / "latest-dictation-metrics.json");
    if (!document || !document->isObject()) return std::nullopt;
    const auto& object = document->asObject();
    DeliveredDictation dictation;
    if (auto it = object.find("outcome"); it != object.end() && it->second.isString())
        dictation.outcome = it->second.asString();
    if (auto it = object.find("releaseToDeliveryTime"); it != object.end() && it->second.isNumber())
        dictation.releaseToDeliveryTime = it->second.asDouble();
    if (auto it = object.find("audioDuration"); it != object.end() && it->second.isNumber())
        dictation.audioDuration = it->second.asDouble();
    for (const auto& [key, value] : object)
        if (value.isNumber()) dictation.numbers[key] = value.asDouble();
    return dictation;
}

std::vector<HistoryRecord> VantorilOnDesktop::history() const {
    std::vector<HistoryRecord> records;
    const auto document = readJSON(qaRoot_ / "history.json");
    if (!document || !document->isArray()) return records;
    for (const auto& entry : document->asArray()) {
        if (!entry.isObject()) continue;
        const auto& object = entry.asObject();
        HistoryRecord record;
        if (auto it = object.find("text"); it != object.end() && it->second.isString())
            record.text = it->second.asString();
        if (auto it = object.find("recordingPath"); it != object.end() && it->second.isString())
            record.recordingPath = it->second.asString();
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<app::QuickAccessPlacement> VantorilOnDesktop::storedCapsulePlacement() const {
    // Read from a copy: loading the preferences may write to their file,
    // which belongs to the running application.
    const auto text = base::fs::readRegularFile(preferencesFile(), kMaximumReadBytes);
    if (!text) return std::nullopt;
    const fs::path copy = scratch_ / "preferences-as-read.json";
    base::fs::writeAtomically(copy, *text, {.durable = false});
    platform::UserDefaults defaults(copy);
    return app::AppPreferences(defaults).quickAccessPlacement();
}

std::vector<std::string> VantorilOnDesktop::phaseMoves() const {
    std::vector<std::string> moves;
    for (const auto& envelope : dayLog(qaRoot_)) {
        if (const auto* phase = std::get_if<core::diagnostic_events::CapturePhase>(&envelope.event)) {
            moves.push_back(std::string(core::toString(phase->from)) + ">" + std::string(core::toString(phase->to)));
        }
    }
    return moves;
}

std::string VantorilOnDesktop::diagnosticEvents() const {
    std::string text;
    for (const auto& envelope : dayLog(qaRoot_)) {
        text += base::formatISO8601(envelope.ts) + " " + std::string(core::toString(envelope.kind())) + " ";
        text += std::visit([](const auto& payload) { return core::DiagnosticJSON::encode(payload); }, envelope.event);
        text += "\n";
    }
    return text;
}

}  // namespace vantoril::e2e
