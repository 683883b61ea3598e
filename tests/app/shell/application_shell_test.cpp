// The shell over a QA-isolated runtime on Qt's offscreen platform: launch
// with and without a tray host, window commands, sidebar, notice, the tray
// menu's actions and icon, and the quit through the store's shutdown.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <cstdlib>

#include "app/shell/application_shell.h"
#include "app/views/history_page.h"
#include "app/views/shell_colors.h"
#include "app/views/app_rule_editor_view.h"
#include "app/views/benchmarks_page.h"
#include "app/views/capture_header_view.h"
#include "app/views/home_page.h"
#include "app/views/home_dashboard_view.h"
#include "app/views/models_page.h"
#include "app/views/settings_panes.h"
#include "app/views/modes_page.h"
#include "core/catalog/vantoril_models.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "launched_shell_fixture.h"

namespace {

using namespace shell_test;

// Finds an entry by exact title, ellipsis character included, and returns null when none matches.
// Only the given menu's own level is searched, so an entry of a submenu needs that submenu passed
// in, as the Timing lookup below does.
QAction* findAction(QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions()) {
        if (action->text() == title) return action;
    }
    return nullptr;
}

// Has three outcomes: the stored boolean, or nullopt when the file can't be read, lacks the mark
// or holds something other than a boolean there. A comparison with true or false therefore also
// demands that the mark exists.
std::optional<bool> cleanMark(const std::filesystem::path& suiteFile) {
    const auto text = base::fs::readRegularFile(suiteFile, 1 << 20);
    if (!text) return std::nullopt;
    const auto document = base::json::parse(*text);
    for (const auto& [name, member] : document.asObject()) {
        // The dotted name is one flat member name of the top-level object, not a path through
        // nested objects.
        if (name == "runtime.cleanShutdown" && member.isBool()) return member.asBool();
    }
    return std::nullopt;
}

// Launching is left to each test, because the tray and the hidden window must be settled
// beforehand; shell is used only after start().
class ShellTest : public LaunchedShellTest {
protected:
    // The preset is a run of JSON members without braces, written before the launch so that the
    // shell starts with it. With hideWindow the second member brings its own leading comma:
    // start(false, true) yields onboardingComplete and hideDockIcon, both true.
    void start(bool trayAvailable, bool hideWindow = false) {
        // These tests look at the window after the first run.
        qa.presetPreferences(std::string(R"("preferences.onboardingComplete": true)") +
                             (hideWindow ? R"(, "preferences.hideDockIcon": true)" : ""));
        launchShell(trayAvailable);
    }
};

TEST_F(ShellTest, WithoutATrayHostTheMainWindowOpensEvenWhenHidden) {
    start(false, true);
    ASSERT_TRUE(shell->mainWindow());
    EXPECT_TRUE(shell->mainWindow()->isVisible());
    EXPECT_EQ(shell->mainWindow()->windowTitle(), "Vantoril");
    EXPECT_EQ(shell->mainWindow()->minimumSize(), QSize(900, 620));
    EXPECT_EQ(shell->mainWindow()->size(), QSize(1080, 740));
    // The window's first showing started the store.
    EXPECT_TRUE(store().didBootstrap());
}

TEST_F(ShellTest, WithATrayAndTheWindowHiddenOnlyTheTrayStartsTheStore) {
    start(true, true);
    // A hidden launch leaves the window pointer null rather than pointing at an invisible window,
    // so code that uses mainWindow() must allow for null until something opens it.
    EXPECT_FALSE(shell->mainWindow());
    EXPECT_TRUE(store().didBootstrap());
    shell->rebuildTrayMenu();
    findAction(*shell->trayMenu(), "Open Vantoril")->trigger();
    ASSERT_TRUE(shell->mainWindow());
    EXPECT_TRUE(shell->mainWindow()->isVisible());
}

TEST_F(ShellTest, PageCommandsOnlyChangeThePageAndSettingsOpensTheWindow) {
    start(false);
    auto* window = shell->mainWindow();
    // Hidden first, so that visibility tells the two kinds of command apart: the page command
    // below must leave the window hidden, and the settings command must show it.
    window->hide();
    const auto& commands = window->pageCommands();
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[1]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_2));
    commands[1]->trigger();
    EXPECT_EQ(store().destination(), app::AppDestination::history);
    EXPECT_FALSE(window->isVisible());
    commands[5]->trigger();
    EXPECT_EQ(store().destination(), app::AppDestination::benchmarks);

    window->settingsCommand()->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(shell->navigation().current(), app::Destination::settings(app::SettingsPane::general));
    // Navigation reports the new destination at once, but the page is swapped in later, so the
    // test turns the event loop until the pane is there. The title and selection are read after
    // that.
    ASSERT_TRUE(spinUntil([&] { return window->view()->page()->objectName() == "settings.general"; }));
    EXPECT_EQ(window->windowTitle(), "Vantoril \u2014 General");
    EXPECT_EQ(window->view()->selectedDestination(), app::Destination::settings(app::SettingsPane::general));
}

TEST_F(ShellTest, RecordingCommandFollowsThePhase) {
    start(false);
    auto* command = shell->mainWindow()->recordingCommand();
    // The rows alternate between Start and Stop, so from the second row on a title left over from
    // the previous phase fails. A failed phase counts as ready to start again, while finalizing
    // and file transcription still offer Stop. The command stays enabled throughout.
    struct Case {
        app::RecordingPhase phase;
        const char* title;
    };
    for (const auto& c : {Case{app::RecordingPhase::idle(), "Start Recording"},
                          Case{app::RecordingPhase::transcribingFile(), "Stop Recording"},
                          Case{app::RecordingPhase::failed("no"), "Start Recording"},
                          Case{app::RecordingPhase::finalizing(), "Stop Recording"}}) {
        store().setRecordingPhase(c.phase);
        EXPECT_EQ(command->text(), c.title);
        EXPECT_TRUE(command->isEnabled());
    }
}

TEST_F(ShellTest, SidebarPagesNoticeAndStatusFollowTheStore) {
    start(false);
    auto* view = shell->mainWindow()->view();
    ASSERT_TRUE(dynamic_cast<app::HomePage*>(view->page()));
    // Selecting a row stands in for a click. The store's destination follows within the call, and
    // the page only after the event loop has run, hence the direct check first and the wait after
    // it.
    view->sidebar()->setCurrentRow(1);
    EXPECT_EQ(store().destination(), app::AppDestination::history);
    // The lambda asks for page() anew on each pass, because a pointer taken before the switch
    // would still name the old page.
    ASSERT_TRUE(spinUntil([&] { return dynamic_cast<app::HistoryPage*>(view->page()) != nullptr; }));
    view->sidebar()->setCurrentRow(4);
    ASSERT_TRUE(spinUntil([&] { return dynamic_cast<app::ModelsPage*>(view->page()) != nullptr; }));
    // A cloud card's "Configure" opens the Privacy pane, where the key is entered.
    auto* models = static_cast<app::ModelsPage*>(view->page());
    models->card(vantoril::core::VantorilModels::openAITranscribe)->perform(app::ModelCardAction::configure);
    ASSERT_TRUE(spinUntil([&] { return view->page()->objectName() == "settings.privacy"; }));
    view->sidebar()->setCurrentRow(2);
    ASSERT_TRUE(spinUntil([&] { return dynamic_cast<app::ModesPage*>(view->page()) != nullptr; }));
    // The settings window hosts the Shortcuts and Appearance panes.
    shell->navigation().go(app::Destination::settings(app::SettingsPane::shortcuts));
    ASSERT_TRUE(spinUntil([&] { return dynamic_cast<app::ShortcutSettingsPane*>(view->page()) != nullptr; }));
    shell->navigation().go(app::Destination::settings(app::SettingsPane::appearance));
    ASSERT_TRUE(spinUntil([&] { return dynamic_cast<app::AppearanceSettingsPane*>(view->page()) != nullptr; }));

    store().setNotice("Vocabulary could not be saved.");
    EXPECT_TRUE(view->notice()->isVisible());
    EXPECT_EQ(view->notice()->label()->text(), "Vocabulary could not be saved.");
    store().setNotice(std::nullopt);
    EXPECT_FALSE(view->notice()->isVisible());

    // The first check compares with the store's own label, whatever the current phase calls it;
    // the next ones pin the exact text and dot colour for the preparing phase.
    EXPECT_EQ(view->status()->statusLabel()->text(), QString::fromStdString(store().statusLabel()));
    store().setRecordingPhase(app::RecordingPhase::preparing());
    EXPECT_EQ(view->status()->statusLabel()->text(), "Preparing model");
    EXPECT_EQ(view->status()->dotColor().rgb(), QColor(0xD9, 0x3A, 0x50).rgb());
}

TEST_F(ShellTest, HomePageFollowsTheStoreAndSavesRulesThroughIt) {
    start(false);
    auto* window = shell->mainWindow();
    auto* home = dynamic_cast<app::HomePage*>(window->view()->page());
    ASSERT_TRUE(home);
    store().setRecordingPhase(app::RecordingPhase::preparing());
    // isVisibleTo(home) asks whether the header would show whenever the page does, so the answer
    // doesn't depend on the window or on the page's own ancestors being shown.
    EXPECT_TRUE(home->captureHeader()->isVisibleTo(home));
    EXPECT_EQ(home->captureHeader()->title()->text(), "Bringing the model online\u2026");
    EXPECT_FALSE(home->transcribeFileButton()->isEnabled());
    // Words arriving during a capture redraw the header, never the day summary.
    const int summaries = home->dashboard()->dashboard().summaryComputations();
    // The count was taken after the phase change, so a summary computed for that change isn't
    // blamed on the two transcripts. The header must end with the later text, not with both
    // joined.
    store().setPartialTranscript("send the quarterly");
    store().setPartialTranscript("send the quarterly numbers");
    EXPECT_EQ(home->captureHeader()->partialTranscript()->text(), "send the quarterly numbers");
    EXPECT_EQ(home->dashboard()->dashboard().summaryComputations(), summaries);
    store().setRecordingPhase(app::RecordingPhase::idle());
    EXPECT_FALSE(home->captureHeader()->isVisibleTo(home));
    EXPECT_TRUE(home->transcribeFileButton()->isEnabled());

    // The setup bar's rule link opens the editor; Save goes to the rule store.
    store().preferences().setCaptureAppContext(true);
    // The context preference and a contextual application are both in place before the rule link
    // is looked for.
    store().setContextualApplication(app::ExternalApplicationIdentity{"Text Editor", "org.gnome.TextEditor"});
    ASSERT_TRUE(home->setupBar()->ruleLink()->isVisibleTo(home));
    home->setupBar()->ruleLink()->click();
    ASSERT_TRUE(home->ruleEditor());
    home->ruleEditor()->prompt()->setPlainText("Plain sentences.");
    home->ruleEditor()->saveButton()->click();
    // The sheet closes through the event loop, so the rules are read only once it is gone. The
    // size is asserted before front(), which is undefined on an empty container.
    ASSERT_TRUE(spinUntil([&] { return !home->ruleSheet(); }));
    ASSERT_EQ(store().rules().size(), 1u);
    EXPECT_EQ(store().rules().front().prompt, "Plain sentences.");

    // Comes last because it replaces the page that home points to.
    window->pageCommands()[5]->trigger();
    ASSERT_TRUE(spinUntil([&] { return dynamic_cast<app::BenchmarksPage*>(window->view()->page()) != nullptr; }));
}

TEST_F(ShellTest, AppearanceAndAccentFollowThePreferences) {
    start(false);
    auto* window = shell->mainWindow();
    auto& preferences = store().preferences();
    preferences.setAppearance(app::AppearancePreference::dark);
    EXPECT_TRUE(app::isDarkPalette(window->palette()));
    preferences.setAccentTheme(app::AccentTheme::claret);
    EXPECT_EQ(window->palette().color(QPalette::Highlight).rgb(), QColor(0xFF7C8E).rgb());
    // The accent stays claret while only the appearance changes, yet the highlight must change
    // too: each accent has one colour for dark, FF7C8E, and another for light, B02E43.
    preferences.setAppearance(app::AppearancePreference::light);
    EXPECT_FALSE(app::isDarkPalette(window->palette()));
    EXPECT_EQ(window->palette().color(QPalette::Highlight).rgb(), QColor(0xB02E43).rgb());
}

TEST_F(ShellTest, TrayMenuActionsReachTheStoreAndPreferences) {
    start(true);
    // This reference is kept across the rebuilds below, so a rebuild must refill the same QMenu
    // instead of creating a new one. Actions are looked up again after each rebuild.
    auto& menu = *shell->trayMenu();
    shell->rebuildTrayMenu();
    QAction* timing = findAction(menu, "Timing");
    ASSERT_TRUE(timing && timing->menu());
    findAction(*timing->menu(), "After recording")->trigger();
    EXPECT_EQ(store().preferences().timing(), vantoril::core::TranscriptionTiming::afterRecording);

    shell->rebuildTrayMenu();
    findAction(menu, "Vocabulary\u2026")->trigger();
    EXPECT_EQ(store().destination(), app::AppDestination::vocabulary);
    ASSERT_TRUE(shell->mainWindow());
    EXPECT_TRUE(shell->mainWindow()->isVisible());

    // Updates are not configured in this build: the package manager brings
    // them and no check is offered.
    shell->rebuildTrayMenu();
    EXPECT_EQ(findAction(menu, "Check for Updates\u2026"), nullptr);
    EXPECT_FALSE(updates.hasUpdater());
}

TEST_F(ShellTest, TrayIconRampsToTheStoreStatus) {
    start(true);
    store().setMenuBarStatus(app::MenuBarStatus::recording);
    // Read before the event loop turns, so this is the ramp's first step: the status is already
    // recording and the dot is at 0.3 of its size.
    EXPECT_EQ(shell->iconDisplay(), (app::IconDisplay{app::IconStatus::recording, 0.3}));
    // The comparison is exact, so the ramp has to land on 1.0 itself; ending on a sum of steps
    // that is merely close would time out here.
    ASSERT_TRUE(spinUntil([&] { return shell->iconDisplay().dotScale == 1.0; }));
    EXPECT_EQ(shell->tray()->toolTip(), "Vantoril recording");
    store().setMenuBarStatus(app::MenuBarStatus::idle);
    ASSERT_TRUE(spinUntil([&] { return shell->iconDisplay().status == app::IconStatus::idle; }));
    EXPECT_EQ(shell->tray()->toolTip(), "Vantoril");
}

TEST_F(ShellTest, QuitFromTheMenuShutsTheStoreDownOnceAndLeavesTheCleanMark) {
    start(true);
    shell->rebuildTrayMenu();
    // While the application runs the mark is present and false, so a run that ends without the
    // shutdown leaves false behind.
    EXPECT_EQ(cleanMark(qa.suiteFile()), false);
    findAction(*shell->trayMenu(), "Quit Vantoril")->trigger();
    // A second request straight after the menu's must be harmless, whether the first shutdown is
    // still under way or already done.
    shell->requestQuit();
    ASSERT_TRUE(spinUntil([&] { return exited; }));
    // The store is still read after the exit, so quitting must shut it down without destroying it.
    // By then no task may be running, and the mark has turned from false to true.
    EXPECT_TRUE(store().didShutdown());
    EXPECT_EQ(store().runningTaskCount(), 0u);
    EXPECT_EQ(cleanMark(qa.suiteFile()), true);
}

}  // namespace
