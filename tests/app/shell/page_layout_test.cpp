// Every page of the real main window over a QA-isolated runtime, in the
// states people see it in, at the window's default size and at 1024x700: no
// text a person reads is cut (a one-line label wider or lower than its
// rectangle or than what its parents show of it, a wrapped label short of the
// lines it needs, a button narrower than its text, a menu arrow drawn over a
// button's text) and no page scrolls sideways. The states: the first run,
// step by step; and after it, with the shortcut banner (no X server) and
// without any banner (the shortcut heard on a private X server), with a
// history of real lengths and with none. Each page is saved as a picture in
// page-layout/ beside the test for a person to look at.

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <QScrollBar>
#include <QTest>
#include <filesystem>
#include <ostream>

#include "app/history/history_store.h"
#include "app/shell/application_shell.h"
#include "app/shell/main_window.h"
#include "app/views/home_page.h"
#include "app/views/onboarding_view.h"
#include "shell_fixture.h"
#include "support/pulse/pulse_daemon.h"
#include "support/qt/clipped_texts.h"
#include "support/x11/xvfb_server.h"

namespace {

using namespace shell_test;
namespace fs = std::filesystem;
namespace core = vantoril::core;

struct Dictation {
    int minutesAgo;
    std::string text;
    double seconds;
    core::SpeechLanguage language = core::SpeechLanguage::spanish;
    core::TranscriptionMode mode = core::TranscriptionMode::dictation;
    std::string application = "Text Editor";
};

app::HistoryEntry entry(const Dictation& dictation) {
    app::HistoryEntry entry;
    entry.id = base::UUID::random();
    entry.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                      std::chrono::minutes(dictation.minutesAgo);
    entry.text = dictation.text;
    entry.rawText = entry.text;
    entry.modelID = "local.parakeet-tdt-v3";
    entry.mode = dictation.mode;
    entry.languages = {dictation.language};
    entry.audioDuration = dictation.seconds;
    entry.processingTime = dictation.seconds / 20;
    entry.bundleIdentifier = "org.gnome.TextEditor";
    entry.applicationName = dictation.application;
    return entry;
}

// Dictations as people make them: a sentence, a paragraph, a meeting of
// three quarters of an hour, long words, yesterday's.
std::vector<app::HistoryEntry> realHistory() {
    using L = core::SpeechLanguage;
    const std::vector<Dictation> dictations = {
        {6, "Quedamos mañana a las nueve para repasar el presupuesto del proyecto.", 7.8},
        {40,
         "Thanks for sending the draft over. I went through the second section again and I think the argument holds, "
         "but the figures in the table on page four do not match the ones in the appendix, so could you check which "
         "of the two is current before we send it to the committee on Thursday? Everything else looks ready to me.",
         24.5, L::english, core::TranscriptionMode::dictation, "Thunderbird Mail"},
        {95,
         "Okay, let's start with the roadmap. The first item is the migration of the billing service, which is "
         "about two weeks late because the vendor changed their interface in the middle of the quarter.",
         2712, L::english, core::TranscriptionMode::meeting, "Video conference in the web browser"},
        {130, "Die Donaudampfschifffahrtsgesellschaftskapitänsmütze liegt im Arbeitszimmer.", 5.2, L::german},
        {60 * 26, "Enviar las cifras trimestrales a Marta antes de la revisión del jueves.", 6.2},
    };
    std::vector<app::HistoryEntry> entries;
    for (const Dictation& dictation : dictations) entries.push_back(entry(dictation));
    return entries;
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

// The application's shell over a started runtime, without a tray host,
// launched before the event loop runs as the application's entry does; it
// quits as the application does when the test ends.
class LaunchedShell {
public:
    explicit LaunchedShell(app::AppRuntime& runtime)
        : shell_(runtime, updates_, [this] {
              app::ApplicationShell::Options options;
              options.trayAvailable = false;
              options.exit = [this] { exited_ = true; };
              return options;
          }()) {
        shell_.launch();
    }
    ~LaunchedShell() {
        shell_.requestQuit();
        spinUntil([&] { return exited_; });
    }
    LaunchedShell(const LaunchedShell&) = delete;
    LaunchedShell& operator=(const LaunchedShell&) = delete;

    app::MainWindow* mainWindow() { return shell_.mainWindow(); }
    app::ShellNavigation& navigation() { return shell_.navigation(); }

private:
    app::UpdateController updates_{std::nullopt, nullptr};
    bool exited_ = false;
    app::ApplicationShell shell_;
};

// The chips a person sees: every shown button of the bar's chip row, the
// current chips and any that were replaced but still show.
std::vector<QPushButton*> shownChips(app::SetupBarView* bar) {
    std::vector<QPushButton*> shown;
    if (bar->chips().empty()) return shown;
    for (QPushButton* chip :
         bar->chips().front()->parentWidget()->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        if (chip->isVisible()) shown.push_back(chip);
    return shown;
}

// Two chips that share any pixel, named by their texts.
std::vector<std::string> overlappingChips(const std::vector<QPushButton*>& chips) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < chips.size(); ++i)
        for (std::size_t j = i + 1; j < chips.size(); ++j)
            if (chips[i]->geometry().intersects(chips[j]->geometry()))
                found.push_back(chips[i]->text().toStdString() + " / " + chips[j]->text().toStdString());
    return found;
}

// Runs a Qt event loop, as the application's own, until holds() is true or
// the limit passes: widgets deleted later go when such a loop gets to them,
// between paints, not at once as in a bare processEvents().
template <class Condition>
bool loopUntil(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (holds()) loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    poll.start(10);
    loop.exec();
    return holds();
}

// The window as it first appears at its default size, never resized: the
// Today page's setup chips each lie in a place of their own. The
// microphones are listed while the window is being shown, which replaces the
// chips made before; the old ones are deleted only later by the running
// event loop and never show between the new ones meanwhile.
TEST(TodayPage, TheSetupChipsLieApartOnTheFirstShowAtTheDefaultSize) {
    // A microphone whose name makes its chip wide.
    test_support::PulseDaemon pulse;
    pulse.loadPipeSource("mic", 48000, 1, "Built-in Audio Analog Stereo Microphone");
    pulse.setDefaultSource("mic");
    QARuntime qa;
    qa.microphoneGranted = true;
    qa.presetPreferences(R"("preferences.onboardingComplete": true)");
    LaunchedShell shell(qa.start());
    app::MainWindow* window = shell.mainWindow();
    ASSERT_TRUE(window);
    app::HomePage* home = dynamic_cast<app::HomePage*>(window->view()->page());
    ASSERT_TRUE(home);
    app::SetupBarView* bar = home->setupBar();
    ASSERT_TRUE(loopUntil([&] {
        for (QPushButton* chip : bar->chips())
            if (chip->text().startsWith("Built-in") && chip->isVisible()) return true;
        return false;
    }));
    EXPECT_EQ(window->size(), QSize(app::MainWindow::kDefaultWidth, app::MainWindow::kDefaultHeight));
    const std::vector<QPushButton*>& chips = bar->chips();
    EXPECT_TRUE(loopUntil([&] {
        for (QPushButton* chip : chips)
            if (!chip->isVisible()) return false;
        return true;
    }));
    EXPECT_EQ(shownChips(bar).size(), chips.size());
    EXPECT_TRUE(overlappingChips(shownChips(bar)).empty()) << "overlap:" << joined(overlappingChips(shownChips(bar)));
    const fs::path pictures = fs::current_path() / "page-layout";
    fs::create_directories(pictures);
    EXPECT_TRUE(window->screen()
                    ->grabWindow(window->winId())
                    .save(QString::fromStdString((pictures / "first-show-home.png").string())));
}

struct LayoutState {
    const char* name;
    bool firstRunDone;
    // The shortcut heard on a private X server: no banner about it.
    bool shortcutHeard;
    std::vector<app::HistoryEntry> history;
};

// The state's name, not its bytes: ctest registers each case under the name
// GoogleTest lists, which must be the same at every listing.
void PrintTo(const LayoutState& state, std::ostream* out) { *out << state.name; }

class PageLayout : public testing::TestWithParam<LayoutState> {};

TEST_P(PageLayout, EveryPageShowsItsTextsWholeAtTheDefaultSizeAnd1024x700) {
    const LayoutState& state = GetParam();
    std::unique_ptr<vantoril::testing::XvfbServer> server;
    std::map<std::string, std::string> environment;
    if (state.shortcutHeard) {
        server = std::make_unique<vantoril::testing::XvfbServer>();
        ASSERT_FALSE(server->display().empty()) << "no Xvfb";
        environment["DISPLAY"] = server->display();
    }
    QARuntime qa(environment);
    qa.accessibilityGranted = state.shortcutHeard;
    qa.microphoneGranted = true;
    qa.presetPreferences(state.firstRunDone ? R"("preferences.onboardingComplete": true)"
                                            : R"("preferences.onboardingComplete": false)");
    if (!state.history.empty()) app::HistoryStore(qa.root()).write(state.history);
    auto& runtime = qa.start();
    LaunchedShell shell(runtime);
    app::MainWindow* window = shell.mainWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(spinUntil([&] { return runtime.services().historyModel->entries().size() == state.history.size(); }));
    if (state.shortcutHeard) {
        ASSERT_TRUE(spinUntil([&] {
            return runtime.store().globalShortcutStatus().kind == app::GlobalShortcutStatus::Kind::active;
        })) << runtime.store().globalShortcutStatus().logDescription();
    }

    // The first run shows its steps; afterwards every page.
    struct View {
        std::string name;
        std::function<void()> show;
    };
    std::vector<View> views;
    if (state.firstRunDone) {
        std::vector<app::Destination> destinations = app::Destination::primary();
        for (const auto& pane : app::Destination::settingsPanes()) destinations.push_back(pane);
        for (const auto& destination : destinations)
            views.push_back({destination.id(), [&shell, destination] { shell.navigation().go(destination); }});
    } else {
        for (const app::OnboardingStep step : app::kOnboardingSteps) {
            views.push_back({"setup-" + std::to_string(static_cast<int>(step) + 1), [&runtime, window, step] {
                                 runtime.store().preferences().setOnboardingStep(step);
                                 if (auto* setup = dynamic_cast<app::OnboardingView*>(window->view()->page()))
                                     setup->refresh();
                             }});
        }
    }

    const fs::path pictures = fs::current_path() / "page-layout";
    fs::create_directories(pictures);
    for (const QSize size :
         {QSize(app::MainWindow::kDefaultWidth, app::MainWindow::kDefaultHeight), QSize(1024, 700)}) {
        window->resize(size);
        for (const View& view : views) {
            const std::string name = std::string(state.name) + "-" + view.name + "-" + std::to_string(size.width()) +
                                     "x" + std::to_string(size.height());
            SCOPED_TRACE(name);
            view.show();
            QWidget* page = nullptr;
            ASSERT_TRUE(spinUntil([&] { return (page = window->view()->page()) != nullptr; }));
            // Laid out and painted as a person would see it. A page of many
            // wrapped rows settles over several layout passes after a resize,
            // each slower on a busy machine or an instrumented build, so the
            // check waits for the texts to come out whole, for a bounded time,
            // not for a fixed one.
            spinUntil([] { return false; }, std::chrono::milliseconds(150));
            spinUntil(
                [&] { return vantoril::testing::clippedTexts(window).empty() && sidewaysScrolling(page).empty(); },
                std::chrono::seconds(10));
            EXPECT_TRUE(window->grab().save(QString::fromStdString((pictures / (name + ".png")).string())));
            EXPECT_TRUE(vantoril::testing::clippedTexts(window).empty())
                << "cut:" << joined(vantoril::testing::clippedTexts(window));
            EXPECT_TRUE(sidewaysScrolling(page).empty()) << "scrolls sideways:" << joined(sidewaysScrolling(page));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(States, PageLayout,
                         testing::Values(LayoutState{"first-run", false, true, {}},
                                         LayoutState{"banners", true, false, realHistory()},
                                         LayoutState{"plain", true, true, realHistory()},
                                         LayoutState{"empty", true, true, {}}),
                         [](const testing::TestParamInfo<LayoutState>& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
