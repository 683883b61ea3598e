#pragma once
// A QA-isolated application runtime over the real services in private
// folders: XDG folders and the QA root inside one temporary folder, the GUI
// executor on the test's Qt event loop.

#include <QCoreApplication>
#include <QEventLoop>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/shell/app_services.h"
#include "app/shell/qt_executor.h"
#include "base/concurrency/coroutine.h"
#include "base/fs/files.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/qt/test_application.h"

namespace shell_test {

namespace app = vantoril::app;

inline std::map<std::string, std::string> privateEnvironment(const std::filesystem::path& base) {
    return {{"HOME", (base / "home").string()},
            {"XDG_DATA_HOME", (base / "data").string()},
            {"XDG_CONFIG_HOME", (base / "config").string()},
            {"XDG_STATE_HOME", (base / "state").string()},
            {"XDG_CACHE_HOME", (base / "cache").string()}};
}

// Runs the Qt event loop until holds() is true (a bound, not a measure).
template <class Condition>
bool spinUntil(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return test_support::pollUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return holds();
        },
        limit, std::chrono::milliseconds(1));
}

template <class T>
bool runToEnd(base::Async<T>& work, base::Executor& executor) {
    work.start(executor);
    return spinUntil([&] { return work.isDone(); });
}

struct QARuntime {
    explicit QARuntime(std::map<std::string, std::string> extra = {}) {
        auto variables = privateEnvironment(scratch.path());
        variables[app::kQARootVariable] = root().string();
        variables[app::kQADefaultsSuiteVariable] = suite;
        for (auto& [name, value] : extra) variables[name] = value;
        environment = std::make_unique<base::fs::Environment>(base::fs::Environment::fromMap(variables));
    }

    app::AppRuntimeOptions options() const {
        app::AppRuntimeOptions options;
        options.environment = *environment;
        options.qa = app::qaConfiguration(*environment);
        options.installCrashCapture = false;
        // The session's grants, as the test sets them.
        options.accessibilityProbe = [granted = accessibilityGranted] { return granted; };
        options.microphoneProbe = [granted = microphoneGranted] {
            return granted ? app::MicrophoneAccess::available : app::MicrophoneAccess::soundServerUnreachable;
        };
        options.settingsOpener = [](const std::string&) {};
        options.executable = "/usr/bin/vantoril";
        // No installation's files unless a test names its own.
        options.noticesFile = scratch.path() / "no-notices.txt";
        if (adjustOptions) adjustOptions(options);
        return options;
    }

    app::AppRuntime& start() {
        runtime = std::make_unique<app::AppRuntime>(executor, options());
        return *runtime;
    }

    // As the application's quit does: shutdown, its bounded wait, then every
    // task of the store ends before the runtime goes.
    bool stop() {
        if (!runtime) return true;
        auto& store = runtime->store();
        store.shutdown();
        auto wait = store.waitForShutdown(std::chrono::seconds(10));
        const bool finished = runToEnd(wait, executor) && wait.result();
        auto close = store.closeTasks();
        const bool closed = runToEnd(close, executor);
        runtime.reset();
        return finished && closed;
    }

    ~QARuntime() { stop(); }

    std::filesystem::path root() const { return scratch.path() / "qa-root"; }
    std::filesystem::path suiteFile() const { return root() / (suite + ".json"); }

    // Writes preferences into the suite before the runtime starts.
    void presetPreferences(const std::string& members) {
        std::filesystem::create_directories(suiteFile().parent_path());
        base::fs::writeAtomically(suiteFile(), "{" + members + "}");
    }

    // Runs on the options before the runtime is built.
    std::function<void(app::AppRuntimeOptions&)> adjustOptions;
    bool accessibilityGranted = false;
    bool microphoneGranted = false;
    // Qt's application exists before the executor's context object.
    bool qtReady = (vantoril::testing::testApplication(), true);
    test_support::TempDir scratch;
    std::string suite = "app.vantoril.qa.tests";
    std::unique_ptr<base::fs::Environment> environment;
    app::QtExecutor executor;
    std::unique_ptr<app::AppRuntime> runtime;
};

}  // namespace shell_test
