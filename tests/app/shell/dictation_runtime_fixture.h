#pragma once
// The application's runtime over the real services, with what a dictation
// needs around it: a private PulseAudio whose microphone is a pipe, the tiny
// Parakeet model set served by a loopback hub, and a QApplication on the
// platform the test chose (xcb on a private desktop, or offscreen). Built in
// the order the process entry builds it and torn down in reverse, Qt before
// its X server.

#include <QApplication>
#include <QCoreApplication>
#include <cstdlib>
#include <memory>

#include "app/shell/app_services.h"
#include "app/shell/desktop_services.h"
#include "app/shell/qt_executor.h"
#include "core/catalog/vantoril_models.h"
#include "shell_fixture.h"
#include "support/desktop/dictation_desktop.h"
#include "support/hub_server/hub_server.h"
#include "support/local_models/tiny_local_models.h"
#include "support/pulse/pulse_daemon.h"

namespace shell_test {

// The Spanish sentence of these tests spoken by espeak-ng, as 48 kHz mono
// s16 for the pipe source; empty when the tools failed.
inline std::vector<std::int16_t> spokenSentence(const std::filesystem::path& folder) {
    return test_support::spokenSentence("hola mundo, esto es un dictado", folder, "es");
}

class DictationRuntime {
public:
    // `platform` is Qt's ("xcb" or "offscreen"); `extra` adds variables to
    // the application's environment (DISPLAY for a desktop).
    DictationRuntime(const char* platform, std::map<std::string, std::string> extra) {
        ::setenv("QT_QPA_PLATFORM", platform, 1);
        pulse.loadPipeSource("mic", 48000, 1, "Virtual Mic");
        pulse.setDefaultSource("mic");
        serveTinyModels();
        static int argc = 1;
        static char name[] = "vantoril-tests";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        executor = std::make_unique<app::QtExecutor>();

        auto variables = privateEnvironment(scratch.path());
        variables[app::kQARootVariable] = root().string();
        variables[app::kQADefaultsSuiteVariable] = "app.vantoril.qa.dictation";
        variables["VANTORIL_MODEL_ROOT"] = (scratch.path() / "Models").string();
        variables["REGISTRY_URL"] = hub.baseUrl();
        for (auto& [key, value] : extra) variables[key] = value;
        environment = std::make_unique<base::fs::Environment>(base::fs::Environment::fromMap(variables));
    }

    ~DictationRuntime() {
        stop();
        executor.reset();
        application.reset();
    }

    app::AppRuntime& start() {
        app::AppRuntimeOptions options;
        options.environment = *environment;
        options.qa = app::qaConfiguration(*environment);
        options.installCrashCapture = false;
        options.accessibilityProbe = [] { return true; };
        options.microphoneProbe = [] { return vantoril::app::MicrophoneAccess::available; };
        options.settingsOpener = [](const std::string&) {};
        options.executable = "/usr/bin/vantoril";
        options.hostsCapsule = hostsCapsule;
        runtime = std::make_unique<app::AppRuntime>(*executor, std::move(options));
        auto& preferences = runtime->services().preferences;
        preferences.setUsesAutomaticModel(false);
        preferences.setSelectedModelID(model);
        preferences.setLanguage(vantoril::core::SpeechLanguage::spanish);
        preferences.setTiming(vantoril::core::TranscriptionTiming::afterRecording);
        preferences.setActivationBehavior(app::CaptureActivationBehavior::hold);
        return *runtime;
    }

    // Installs the tiny set from the hub, as a download leaves it.
    bool installModel() {
        auto prepare = runtime->services().coordinator->prepare(model, {});
        if (!runToEnd(prepare, *executor)) return false;
        try {
            prepare.result();
            return true;
        } catch (...) {
            return false;
        }
    }

    // Holds the shortcut, speaks the sentence into the microphone, waits
    // until the recording file has it and releases; then waits for the
    // dictation's metrics.
    // How the shortcut is held and let go; the store's own doors unless given.
    std::function<void()> press;
    std::function<void()> release;

    // whileRecording runs once the capture records, before the audio.
    bool dictate(const std::vector<std::int16_t>& sentence, const std::function<void()>& whileRecording = {}) {
        auto& store = runtime->store();
        if (press) {
            press();
        } else {
            store.beginFromHotkey();
        }
        if (!spinUntil([&] { return store.recordingPhase().is(app::RecordingPhase::Kind::recording); },
                       std::chrono::seconds(60)))
            return false;
        if (whileRecording) whileRecording();
        pulse.feedInRealTime("mic", sentence);
        pulse.waitForFeeds();
        const auto expected = static_cast<std::int64_t>(sentence.size() / 3 - 4800);
        if (!spinUntil(
                [&] {
                    auto pipeline = store.captureSession().pipeline;
                    return pipeline && pipeline->writer() && pipeline->writer()->sampleCount() >= expected;
                },
                std::chrono::seconds(60)))
            return false;
        if (release) {
            release();
        } else {
            store.endFromHotkey();
        }
        return spinUntil(
            [&] {
                return store.recordingPhase().is(app::RecordingPhase::Kind::idle) &&
                       store.lastDictationMetrics().has_value();
            },
            std::chrono::seconds(120));
    }

    bool stop() {
        if (!runtime) return true;
        auto& store = runtime->store();
        store.shutdown();
        auto wait = store.waitForShutdown(std::chrono::seconds(10));
        const bool finished = runToEnd(wait, *executor) && wait.result();
        auto close = store.closeTasks();
        const bool closed = runToEnd(close, *executor);
        runtime.reset();
        return finished && closed;
    }

    std::filesystem::path root() const { return scratch.path() / "qa-root"; }

    // The runtime shows its own capsule, as the application does.
    bool hostsCapsule = false;
    const vantoril::core::SpeechModelID model = vantoril::core::VantorilModels::parakeetTDTSpanishBatch;
    test_support::TempDir scratch;
    test_support::PulseDaemon pulse;
    test_support::HubServer hub;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<app::QtExecutor> executor;
    std::unique_ptr<base::fs::Environment> environment;
    std::unique_ptr<app::AppRuntime> runtime;

private:
    // Whatever it hears, the tiny Parakeet set says "hola mundo".
    void serveTinyModels() { test_support::serveTinyParakeetModels(hub, scratch.path() / "served"); }
};

}  // namespace shell_test
