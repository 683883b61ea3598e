// Every page of the real main window over a QA-isolated runtime with a few
// stored dictations, at the window's default size and at 1024x700: no text
// a person reads is cut (a one-line label wider or lower than its
// rectangle, a wrapped label short of the lines it needs, a button narrower
// than its text) and no page scrolls sideways. Each page is saved as a
// picture in page-layout/ beside the test for a person to look at.

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTest>
#include <filesystem>

#include "app/history/history_store.h"
#include "app/shell/application_shell.h"
#include "app/shell/main_window.h"
#include "shell_fixture.h"
#include "support/qt/clipped_texts.h"

namespace {

using namespace shell_test;
namespace fs = std::filesystem;

app::HistoryEntry dictation(int minutesAgo, std::string text, double seconds) {
    app::HistoryEntry entry;
    entry.id = base::UUID::random();
    entry.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                      std::chrono::minutes(minutesAgo);
    entry.text = std::move(text);
    entry.rawText = entry.text;
    entry.modelID = "local.parakeet-tdt-v3";
    entry.languages = {vantoril::core::SpeechLanguage::spanish};
    entry.audioDuration = seconds;
    entry.processingTime = seconds / 20;
    entry.bundleIdentifier = "org.gnome.TextEditor";
    entry.applicationName = "Text Editor";
    return entry;
}

// The scroll areas of the page that show a horizontal scroll bar.
std::vector<std::string> sidewaysScrolling(QWidget* root) {
    std::vector<std::string> found;
    for (QAbstractScrollArea* area : root->findChildren<QAbstractScrollArea*>()) {
        if (area->isVisibleTo(root) && area->horizontalScrollBar()->isVisibleTo(root))
            found.push_back(area->objectName().toStdString() + " (" + area->metaObject()->className() + ")");
    }
    return found;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += "\n  \"" + text + "\"";
    return out;
}

TEST(PageLayout, EveryPageShowsItsTextsWholeAtTheDefaultSizeAnd1024x700) {
    QARuntime qa;
    qa.presetPreferences(R"("preferences.onboardingComplete": true)");
    app::HistoryStore(qa.root()).write(
        {dictation(6, "Quedamos mañana a las nueve para repasar el presupuesto del proyecto.", 7.8),
         dictation(40, "Recuérdame reservar los billetes de tren para la conferencia en Lyon.", 4.1),
         dictation(95, "Enviar las cifras trimestrales a Marta antes de la revisión del jueves.", 6.2)});
    auto& runtime = qa.start();
    app::UpdateController updates(std::nullopt, nullptr);
    bool exited = false;
    app::ApplicationShell::Options options;
    options.trayAvailable = false;
    options.exit = [&] { exited = true; };
    app::ApplicationShell shell(runtime, updates, options);
    shell.launch();
    app::MainWindow* window = shell.mainWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(spinUntil([&] { return runtime.services().historyModel->entries().size() == 3; }));

    const fs::path pictures = fs::current_path() / "page-layout";
    fs::create_directories(pictures);
    std::vector<app::Destination> destinations = app::Destination::primary();
    for (const auto& pane : app::Destination::settingsPanes()) destinations.push_back(pane);
    for (const QSize size :
         {QSize(app::MainWindow::kDefaultWidth, app::MainWindow::kDefaultHeight), QSize(1024, 700)}) {
        window->resize(size);
        for (const auto& destination : destinations) {
            const std::string name =
                destination.id() + "-" + std::to_string(size.width()) + "x" + std::to_string(size.height());
            SCOPED_TRACE(name);
            shell.navigation().go(destination);
            QWidget* page = nullptr;
            ASSERT_TRUE(spinUntil([&] { return (page = window->view()->page()) != nullptr; }));
            // Laid out and painted as a person would see it.
            spinUntil([] { return false; }, std::chrono::milliseconds(150));
            EXPECT_TRUE(window->grab().save(QString::fromStdString((pictures / (name + ".png")).string())));
            EXPECT_TRUE(vantoril::testing::clippedTexts(window).empty())
                << "cut:" << joined(vantoril::testing::clippedTexts(window));
            EXPECT_TRUE(sidewaysScrolling(page).empty()) << "scrolls sideways:" << joined(sidewaysScrolling(page));
        }
    }
    shell.requestQuit();
    spinUntil([&] { return exited; });
}

}  // namespace
