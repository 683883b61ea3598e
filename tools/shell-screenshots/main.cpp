// Usage: shell-screenshots OUTPUT_FOLDER   (DISPLAY names an X server)
// Builds the real application over a QA root in a private temporary folder,
// seeds a few history entries and a custom mode, and saves main-window.png,
// history.png, models.png, modes.png and menu.png as grabbed from the screen.
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/history/history_store.h"
#include "app/shell/application_shell.h"
#include "app/shell/qt_executor.h"
#include "app/stores/capture_mode_store.h"
#include "app/views/models_page.h"
#include "core/catalog/vantoril_models.h"

namespace fs = std::filesystem;
using namespace vantoril::app;

namespace {

void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool save(const QRect& area, const fs::path& file) {
    const QPixmap picture =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    return picture.save(QString::fromStdString(file.string()));
}

HistoryEntry entry(int number, std::string text, int minutesAgo, double seconds) {
    HistoryEntry e;
    e.id = base::UUID::random();
    e.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                  std::chrono::minutes(minutesAgo);
    e.text = std::move(text);
    e.rawText = e.text;
    e.modelID = "local.parakeet-tdt-v3";
    e.languages = {vantoril::core::SpeechLanguage::english};
    e.audioDuration = seconds;
    e.processingTime = seconds / 20 + number * 0.01;
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: shell-screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const fs::path output = fs::absolute(argv[1]);
    const fs::path scratch = fs::temp_directory_path() / ("shell-screenshots-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "qa");
    QApplication application(argc, argv);
    {
        HistoryStore seed(scratch / "qa");
        seed.add(entry(1, "Send the quarterly numbers to Marta before the review on Thursday.", 95, 6.2), std::nullopt);
        seed.add(entry(2, "Remind me to book the train tickets for the conference in Lyon.", 40, 4.1), std::nullopt);
        seed.add(entry(3, "The build is green again; the flaky shortcut test waits on a condition now.", 6, 7.8),
                 std::nullopt);
        CaptureModeStore modes(scratch / "data" / "Vantoril");
        modes.save(CaptureModeProfile{
            "custom.8f0c2a4e-6d3b-4c1a-9e57-2b8d0f6a1c33", "Interviews", vantoril::core::TranscriptionMode::notes,
            vantoril::capture::AudioCaptureSource::microphoneAndSystem, "Keep the names of the people speaking."});
    }
    AppRuntimeOptions options;
    options.environment = base::fs::Environment::fromMap({
        {"HOME", (scratch / "home").string()},
        {"XDG_CONFIG_HOME", (scratch / "config").string()},
        {"XDG_DATA_HOME", (scratch / "data").string()},
        {"VANTORIL_RUNTIME_QA_ROOT", (scratch / "qa").string()},
        {"VANTORIL_RUNTIME_QA_DEFAULTS_SUITE", "app.vantoril.qa.screenshots"},
    });
    options.qa = qaConfiguration(options.environment);
    options.installCrashCapture = false;
    options.accessibilityProbe = [] { return true; };
    options.microphoneProbe = [] { return true; };
    options.settingsOpener = [](const std::string&) {};
    QtExecutor executor;
    int status = 0;
    {
        AppRuntime runtime(executor, options);
        UpdateController updates(std::nullopt, nullptr);
        bool done = false;
        ApplicationShell shell(runtime, updates, {false, std::chrono::milliseconds(5000), [&] { done = true; }});
        shell.launch();
        settle(1500);
        auto* window = shell.mainWindow();
        window->move(20, 20);
        settle(500);
        if (!save(window->frameGeometry(), output / "main-window.png")) status = 1;
        shell.navigation().go({PageKind::history});
        settle(800);
        if (!save(window->frameGeometry(), output / "history.png")) status = 1;
        shell.navigation().go({PageKind::models});
        settle(1500);
        if (auto* models = dynamic_cast<ModelsPage*>(window->view()->page())) {
            if (auto* card = models->card(vantoril::core::VantorilModels::parakeetUnifiedEnglishBatch)) {
                card->setExpanded(true);
            }
        }
        settle(600);
        if (!save(window->frameGeometry(), output / "models.png")) status = 1;
        shell.navigation().go({PageKind::modes});
        settle(800);
        if (!save(window->frameGeometry(), output / "modes.png")) status = 1;
        shell.rebuildTrayMenu();
        shell.trayMenu()->popup(QPoint(window->x() + 300, window->y() + 60));
        settle(800);
        if (!save(shell.trayMenu()->geometry(), output / "menu.png")) status = 1;
        shell.trayMenu()->hide();
        shell.requestQuit();
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    fs::remove_all(scratch);
    return status;
}
