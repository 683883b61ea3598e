#include "app/shell/entry.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/shell/app_log.h"
#include "app/shell/application_shell.h"
#include "app/shell/dictation_command.h"
#include "app/shell/qa_configuration.h"
#include "app/shell/qt_executor.h"
#include "app/shell/quit_signals.h"
#include "app/shell/installed_info.h"
#include "app/views/application_icon.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "platform/desktop/single_instance.h"

namespace fs = std::filesystem;

namespace vantoril::app {

namespace {

fs::path ownExecutable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

}  // namespace

int runApplication(int argc, char** argv, AppIntegrations integrations) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    // Background work runs on threads started for it (a transcription, a
    // capture's stream). With glibc's default of up to eight heaps per core,
    // such a thread often gets a heap of its own whose pages have never been
    // touched, and the dictation it runs pays a page fault for every
    // 4 KiB of its audio and features (on a virtual machine, a good part of
    // the wait). A few heaps shared by all threads stay warm from one
    // dictation to the next.
    ::mallopt(M_ARENA_MAX, 4);
#endif
    // A compositor binding's command needs no window system of its own.
    if (std::optional<int> status = runDictationCommand(argc, argv, base::fs::Environment::process())) return *status;
    QApplication application(argc, argv);
    // Qt names our X11 windows' WM_CLASS class after the application name:
    // the desktop id by which the application knows its own windows.
    QApplication::setApplicationName(QString::fromUtf8(kApplicationName.data(), kApplicationName.size()));
    QApplication::setDesktopFileName(QString::fromLatin1(kApplicationIconName));
    // Window frames and task switchers show the application's own icon.
    QIcon windowIcon;
    for (int side : {16, 24, 32, 48, 64, 128}) windowIcon.addPixmap(applicationIconPixmap(side, 1.0));
    QApplication::setWindowIcon(windowIcon);
    // The tray keeps the application running without windows.
    QApplication::setQuitOnLastWindowClosed(false);

    const auto environment = base::fs::Environment::process();
    std::optional<QAConfiguration> qa;
    try {
        qa = qaConfiguration(environment);
    } catch (const RuntimeConfigurationError& error) {
        std::fprintf(stderr, "vantoril: %s\n", error.what());
        return 2;
    }

    // One instance per user and session (per QA suite in isolation), taken
    // before anything reads or writes the application's files.
    std::unique_ptr<platform::desktop::PrimaryInstance> primary;
    try {
        const std::string name = instanceName(qa);
        auto claim = platform::desktop::SingleInstance::claim(
            platform::desktop::SingleInstance::runtimeFolder(capture::AppCaptureBridgeFiles::kApplicationInstanceName,
                                                             environment),
            name, "activate");
        if (!claim.primary) {
            AppLog::lifecycle().info("Handed over to the running instance");
            return 0;
        }
        primary = std::move(claim.primary);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vantoril: %s\n", error.what());
        return 1;
    }

    QtExecutor executor;
    AppRuntimeOptions options;
    options.environment = environment;
    options.qa = qa;
    options.integrations = integrations;
    options.executable = ownExecutable();
    options.hostsCapsule = true;
    options.installedInfo = readInstalledInfo(installedInfoFile());
    UpdateController updates(options.installedInfo, integrations.makeUpdater);
    auto runtime = std::make_unique<AppRuntime>(executor, std::move(options));
    if (!qaVariablesPresent(environment)) updates.start();

    auto shell = std::make_unique<ApplicationShell>(*runtime, updates, ApplicationShell::Options{});
    QuitSignals signals([&shell] {
        if (shell) shell->requestQuit();
    });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&shell] {
        if (shell) shell->requestQuit();
    });
    shell->launch();
    primary->listen(executor, [&shell](std::string message) -> platform::desktop::PrimaryInstance::Answer {
        if (!shell) return "Vantoril is quitting.";
        return shell->handOver(message);
    });

    const int status = application.exec();
    // Hand-overs stop before the shell they reach goes; the lock is released
    // with them, once nothing writes the application's files any more.
    primary.reset();
    shell.reset();
    runtime.reset();
    return status;
}

}  // namespace vantoril::app
