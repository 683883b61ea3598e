// Usage: shell-screenshots OUTPUT_FOLDER   (DISPLAY names an X server)
// Builds the real application over a QA root in a private temporary folder,
// seeds a few history entries and vocabulary words, walks the first run
// (onboarding-*.png), then saves main-window.png (the home page),
// history.png, vocabulary.png, benchmarks.png, menu.png, the settings panes
// (settings-*.png, for scrolled forms also the whole form) and the Apps
// pane's rule editor (settings-apps-editor.png) as grabbed from the screen.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/history/history_store.h"
#include "app/stores/app_rule_store.h"
#include "app/vocabulary/vocabulary_store.h"
#include "app/shell/application_shell.h"
#include "app/shell/qt_executor.h"
#include "app/shell/settings_bridge.h"
#include "app/views/onboarding_view.h"
#include "app/views/settings_panes.h"

namespace fs = std::filesystem;
using namespace vantoril::app;

namespace {

// Keeps the event loop running for the given time, so that painting, timers and queued work go on.
// A plain sleep would freeze the window and the next picture would show its old state.
void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Copies a rectangle of the screen, not the widget, so whatever covers the area ends up in the
// picture. The window has to be visible and painted by then, which is why callers settle first.
// Returns false if the file cannot be written.
bool save(const QRect& area, const fs::path& file) {
    const QPixmap picture =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    return picture.save(QString::fromStdString(file.string()));
}

// Makes a history entry dated minutesAgo before now, cut to whole seconds. The number only varies
// the processing time a little.
HistoryEntry entry(int number, std::string text, int minutesAgo, double seconds) {
    HistoryEntry e;
    e.id = base::UUID::random();
    e.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                  std::chrono::minutes(minutesAgo);
    e.text = std::move(text);
    // Copied from e.text, because the parameter has just been moved from.
    e.rawText = e.text;
    e.modelID = "local.parakeet-tdt-v3";
    e.languages = {vantoril::core::SpeechLanguage::english};
    e.audioDuration = seconds;
    // For number 3 and 7.8 seconds of audio this is 0.39 + 0.03 = 0.42 seconds.
    e.processingTime = seconds / 20 + number * 0.01;
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: shell-screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    // The output folder has to exist: only the scratch folder is created here, and without the
    // output folder every save fails.
    const fs::path output = fs::absolute(argv[1]);
    // The process id keeps runs at the same time out of each other's folders.
    const fs::path scratch = fs::temp_directory_path() / ("shell-screenshots-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "qa");
    QApplication application(argc, argv);
    {
        // The seeding stores live in their own block, so they are gone before the runtime opens
        // the same folder.
        HistoryStore seed(scratch / "qa");
        // Newest on top, as the history keeps them.
        seed.write({entry(3, "The build is green again; the flaky shortcut test waits on a condition now.", 6, 7.8),
                    entry(2, "Remind me to book the train tickets for the conference in Lyon.", 40, 4.1),
                    entry(1, "Send the quarterly numbers to Marta before the review on Thursday.", 95, 6.2)});
        vantoril::core::VocabularyDocument words;
        const auto created = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        using vantoril::core::VocabularyScope;
        using vantoril::core::VocabularySource;
        // The entries differ on purpose to fill the page: manual, learned and imported sources,
        // one limited to a single application, and one with an empty list.
        words.entries = {
            {base::UUID::random(),
             "Marta",
             {"marta's", "martha"},
             VocabularyScope::everywhere(),
             VocabularySource::manual,
             created,
             14},
            {base::UUID::random(),
             "kubectl",
             {"cube control", "kube cuddle"},
             VocabularyScope::bundles({"org.gnome.Terminal"}),
             VocabularySource::learned,
             created,
             6},
            {base::UUID::random(),
             "Lyon",
             {"lion"},
             VocabularyScope::everywhere(),
             VocabularySource::imported,
             created,
             2},
            {base::UUID::random(),
             "PostgreSQL",
             {},
             VocabularyScope::everywhere(),
             VocabularySource::manual,
             created,
             0},
        };
        words.suggestions = {{base::UUID::random(), "get hub", "GitHub", std::string("org.gnome.TextEditor"),
                              std::string("Text Editor"), 2, created - std::chrono::hours(3)}};
        // The two rules show different settings: the first has a language, a timing and keywords,
        // the second a mode with its profile. They also give the Apps pane the rows that the rule
        // editor step needs.
        AppRuleStore rules(scratch / "qa");
        AppRule editor;
        editor.id = base::UUID::random();
        editor.bundleIdentifier = "org.gnome.TextEditor";
        editor.applicationName = "Text Editor";
        editor.language = vantoril::core::SpeechLanguage::english;
        editor.timing = vantoril::core::TranscriptionTiming::afterRecording;
        editor.keywords = {"Marta", "Lyon"};
        rules.save(editor);
        AppRule terminal;
        terminal.id = base::UUID::random();
        terminal.bundleIdentifier = "org.gnome.Terminal";
        terminal.applicationName = "Terminal";
        terminal.mode = vantoril::core::TranscriptionMode::code;
        terminal.modeProfileID = "builtin.code";
        rules.save(terminal);
        VocabularyStore vocabulary(scratch / "qa");
        vocabulary.load();
        vocabulary.save(words);
    }
    AppRuntimeOptions options;
    // Home, configuration and data folders all point into the scratch folder, so the application
    // does not use the user's own. The QA root must be the folder seeded above, or the pages would
    // come up empty.
    options.environment = base::fs::Environment::fromMap({
        {"HOME", (scratch / "home").string()},
        {"XDG_CONFIG_HOME", (scratch / "config").string()},
        {"XDG_DATA_HOME", (scratch / "data").string()},
        {"VANTORIL_RUNTIME_QA_ROOT", (scratch / "qa").string()},
        {"VANTORIL_RUNTIME_QA_DEFAULTS_SUITE", "app.vantoril.qa.screenshots"},
    });
    // Derived from the environment, so it has to follow the assignment above.
    options.qa = qaConfiguration(options.environment);
    options.installCrashCapture = false;
    // Fixed answers from the probes keep the pictures independent of the permissions on this
    // machine, and the empty opener keeps settings requests from launching anything.
    options.accessibilityProbe = [] { return true; };
    options.microphoneProbe = [] { return MicrophoneAccess::available; };
    options.settingsOpener = [](const std::string&) {};
    options.installedInfo = readInstalledInfo(installedInfoFile());
    // Declared outside the block below so that it outlives the runtime that is given it.
    QtExecutor executor;
    int status = 0;
    {
        AppRuntime runtime(executor, options);
        UpdateController updates(std::nullopt, nullptr);
        // Set by the callback handed to the shell and awaited at the end of the block. It comes
        // before the shell because the callback holds a reference to it.
        bool done = false;
        ApplicationShell shell(runtime, updates, {false, std::chrono::milliseconds(5000), [&] { done = true; }});
        shell.launch();
        // Gives the launch time to bring up the window before it is fetched and moved.
        settle(1500);
        auto* window = shell.mainWindow();
        // A fixed place near the screen's corner leaves room for the larger window of the
        // benchmarks picture.
        window->move(20, 20);
        settle(500);
        AppStore& store = runtime.store();
        AppPreferences& preferences = store.preferences();
        // The first run, one picture per step, with the state each step
        // waits for recorded as real use would record it.
        const char* stepNames[] = {"welcome", "diagnostics", "model", "shortcut", "practice", "modes", "ready"};
        // The index is cast straight to OnboardingStep, so stepNames must follow the order of that
        // enum and the bound must match its length.
        for (int step = 0; step < 7; ++step) {
            preferences.setOnboardingStep(static_cast<OnboardingStep>(step));
            // The step change gets 600 ms to take effect before the download state is set, so the
            // picture shows the model step with a download at 37 percent.
            if (step == 2) {
                ModelRuntimeState downloading;
                downloading.modelID = vantoril::core::SpeechModelID("local.parakeet-tdt-v3-es-batch");
                downloading.status = ModelRuntimeState::Status::downloading(0.37, "Downloading encoder");
                settle(600);
                store.setModelState(downloading);
            }
            if (step == 3) preferences.setShareDiagnostics(false);
            // Shortcut and practice are marked as done only now, after their own pictures at steps
            // 3 and 4 have been taken.
            if (step == 5) {
                preferences.setOnboardingShortcutVerified(true);
                store.setLastTranscript("Send the quarterly numbers to Marta before Thursday.");
                preferences.setOnboardingPracticeComplete(true);
            }
            // From the shortcut step on, the ready state replaces the download left over from step
            // 2. It is set again on each later step.
            if (step >= 3) {
                ModelRuntimeState ready;
                ready.modelID = vantoril::core::SpeechModelID("local.parakeet-tdt-v3-es-batch");
                ready.status = ModelRuntimeState::Status::of(ModelRuntimeState::Status::Kind::ready);
                settle(400);
                store.setModelState(ready);
            }
            settle(700);
            // File numbers start at 1, so step 2 is saved as "onboarding-3-model.png". A failed
            // save only sets the exit status, and the remaining pictures are still taken.
            if (!save(window->frameGeometry(),
                      output / ("onboarding-" + std::to_string(step + 1) + "-" + stepNames[step] + ".png")))
                status = 1;
        }
        // Ends the first run, so the window has moved on to the home page when the next picture is
        // taken.
        preferences.setOnboardingComplete(true);
        settle(800);
        if (!save(window->frameGeometry(), output / "main-window.png")) status = 1;
        shell.navigation().go({PageKind::history});
        settle(800);
        if (!save(window->frameGeometry(), output / "history.png")) status = 1;
        shell.navigation().go({PageKind::vocabulary});
        settle(800);
        if (!save(window->frameGeometry(), output / "vocabulary.png")) status = 1;
        // Made-up devices, set before the microphone pane is opened, keep its picture independent
        // of the hardware present.
        store.setInputDevices({{"alsa_input.usb-mic", "USB Microphone", false},
                               {"alsa_input.pci-analog", "Built-in Audio Analog Stereo", true}});
        for (auto pane : {SettingsPane::general, SettingsPane::privacy, SettingsPane::microphone, SettingsPane::apps,
                          SettingsPane::about}) {
            shell.navigation().go(Destination::settings(pane));
            settle(800);
            const std::string name(rawValue(pane));
            if (!save(window->frameGeometry(), output / ("settings-" + name + ".png"))) status = 1;
            // The whole form, below the fold too.
            if (auto* form = dynamic_cast<QScrollArea*>(window->view()->page())) {
                // Renders the form widget itself instead of copying the screen, so the parts
                // scrolled out of view are included. A pane whose page is not a scroll area gets
                // only the window picture.
                if (!form->widget()->grab().save(
                        QString::fromStdString((output / ("settings-" + name + "-full.png")).string())))
                    status = 1;
            }
        }
        // The Apps pane's "Edit" opens the rule editor over the window.
        shell.navigation().go(Destination::settings(SettingsPane::apps));
        settle(800);
        // The page is checked for its type and for at least one row, because front() on an empty
        // list is undefined. If either check fails the editor picture is left out and the status
        // stays as it is.
        if (auto* apps = dynamic_cast<AppRulesSettingsPane*>(window->view()->page()); apps && !apps->rows().empty()) {
            // click() runs the button's handler before it returns. The sheet therefore has to open
            // without blocking, or the lines below would not run until it was closed.
            apps->rows().front()->findChild<QPushButton*>(QStringLiteral("edit"))->click();
            settle(800);
            if (auto* sheet = apps->findChild<QDialog*>(QStringLiteral("ruleEditorSheet"))) {
                if (!save(sheet->frameGeometry(), output / "settings-apps-editor.png")) status = 1;
                // Closes the sheet without accepting it. The wait lets it leave the screen, as it
                // would otherwise show up in the next grab.
                sheet->reject();
                settle(300);
            }
        }
        // The benchmarks page is long: the window grows to the screen's height.
        const QSize before = window->size();
        // The 60 pixels allow for the window's offset of 20 from the top and for its frame. On
        // 1040 available pixels the window becomes 980 high.
        window->resize(before.width() + 100, QGuiApplication::primaryScreen()->availableGeometry().height() - 60);
        shell.navigation().go({PageKind::benchmarks});
        settle(800);
        if (!save(window->frameGeometry(), output / "benchmarks.png")) status = 1;
        // Back to the earlier size, so that the tray menu opens over the normal window.
        window->resize(before);
        shell.navigation().go({PageKind::home});
        settle(500);
        // Rebuilt first so that the menu reflects the state reached by now.
        shell.rebuildTrayMenu();
        // popup() returns at once, unlike exec(), so the code can go on to settle and take the
        // picture while the menu is open.
        shell.trayMenu()->popup(QPoint(window->x() + 300, window->y() + 60));
        settle(800);
        // The menu is a top-level window, so its geometry is already in screen coordinates, as
        // save needs.
        if (!save(shell.trayMenu()->geometry(), output / "menu.png")) status = 1;
        shell.trayMenu()->hide();
        // Quitting finishes through the event loop, so events are processed until the callback
        // sets done. The ten-second limit keeps a shutdown that hangs from blocking the tool.
        shell.requestQuit();
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Runs after the block has destroyed the shell and the runtime, so they no longer use the
    // folder when it is deleted.
    fs::remove_all(scratch);
    // 0 if every attempted save worked and 1 if one failed; 2 is kept for wrong usage.
    return status;
}
