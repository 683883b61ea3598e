// The Microphone, Apps and About panes in the real settings window over a
// QA-isolated runtime: each control changes exactly the preference it
// names (read back from the preferences file), the Apps pane's editor
// saves through the rule store, and About shows the installation's facts.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <set>

#include "app/shell/application_shell.h"
#include "app/views/app_rule_editor_view.h"
#include "app/views/focus_wheel_combo_box.h"
#include "app/views/microphone_picker_view.h"
#include "app/views/settings_panes.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "shell_fixture.h"

namespace {

using namespace shell_test;
namespace fs = std::filesystem;

// The stored preferences ("preferences." members) of a suite file.
using StoredPaneSettings = std::map<std::string, base::json::Value>;

// Takes a snapshot of the suite file. A file that cannot be read gives an empty map, so against a
// later snapshot each stored preference then counts as new. Members without the "preferences."
// prefix are dropped, which keeps other stored data out of the comparison.
StoredPaneSettings storedPaneSettings(const fs::path& suiteFile) {
    StoredPaneSettings stored;
    const auto text = base::fs::readRegularFile(suiteFile, 1 << 20);
    if (!text) return stored;
    const auto document = base::json::parse(*text);
    for (const auto& [name, member] : document.asObject()) {
        if (name.rfind("preferences.", 0) == 0) stored[name] = member;
    }
    return stored;
}

// Names the keys that were added, given another value or removed. From {a: 1, b: 2} to {a: 1, c:
// 3} the first loop finds c and the second finds b, giving {b, c}.
std::set<std::string> changedPaneSettings(const StoredPaneSettings& before, const StoredPaneSettings& after) {
    std::set<std::string> changed;
    for (const auto& [key, value] : after) {
        const auto old = before.find(key);
        if (old == before.end() || old->second != value) changed.insert(key);
    }
    // The loop above walks only the keys in `after`, so a key that has disappeared can be found
    // only from this side.
    for (const auto& [key, value] : before) {
        if (!after.count(key)) changed.insert(key);
    }
    return changed;
}

// An updater that only counts the checks asked of it.
class CountingPaneUpdater : public app::AppUpdater {
public:
    bool canCheckForUpdates() const override { return true; }
    void checkForUpdates() override { ++checks; }
    // The callback is dropped because canCheckForUpdates() never changes its answer, so there is
    // nothing to report.
    void observeCanCheckForUpdates(std::function<void()>) override {}
    int checks = 0;
};

const std::map<std::string, std::string> kPaneUpdateInfo = {
    {"UpdateFeedURL", "https://updates.example.invalid/feed.xml"},
    {"UpdatePublicKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};

// Runs the real shell for each test. A test first adjusts `qa`, then calls start(), which reads
// those settings as it starts the runtime; later changes to them would miss that start. Tests then
// reach panes through open() and the model through store().
class SettingsPanesShellTest : public testing::Test {
protected:
    void start() {
        qa.presetPreferences(R"("preferences.onboardingComplete": true)");
        auto& runtime = qa.start();
        app::ApplicationShell::Options options;
        options.trayAvailable = false;
        options.exit = [this] { exited = true; };
        shell = std::make_unique<app::ApplicationShell>(runtime, updates, options);
        shell->launch();
        ASSERT_TRUE(shell->mainWindow());
    }

    // Quitting finishes through the event loop: options.exit sets `exited`, and the shell is
    // destroyed only after the wait for it. A test that never called start() has no shell and
    // passes straight through.
    void TearDown() override {
        if (shell && !shell->quitRequested()) shell->requestQuit();
        if (shell) spinUntil([&] { return exited; });
        shell.reset();
    }

    app::AppStore& store() { return qa.runtime->store(); }

    // Navigates and waits until the shown page has the asked type. If the wait runs out, the last
    // cast has left null, so callers assert on the result before using it. A pointer from an
    // earlier call should not be used after moving to another pane.
    template <class Pane>
    Pane* open(app::SettingsPane which) {
        shell->navigation().go(app::Destination::settings(which));
        Pane* pane = nullptr;
        spinUntil([&] { return (pane = dynamic_cast<Pane*>(shell->mainWindow()->view()->page())) != nullptr; });
        return pane;
    }

    QARuntime qa;
    // Declared before `updates`, whose factory returns it, so it exists by the time the controller
    // is constructed. The test keeps its own share to read the count.
    std::shared_ptr<CountingPaneUpdater> updater = std::make_shared<CountingPaneUpdater>();
    app::UpdateController updates{kPaneUpdateInfo, [this] { return updater; }};
    std::unique_ptr<app::ApplicationShell> shell;
    bool exited = false;
};

// Finds a popover row by its exact text, or null when no row has it.
QToolButton* microphoneRow(app::MicrophonePopoverPicker* picker, const QString& title) {
    for (QToolButton* button : picker->popover()->findChildren<QToolButton*>()) {
        if (button->text() == title) return button;
    }
    return nullptr;
}

// The cases share one shell and run in order, so each starts from the preferences the earlier ones
// left. Comparing the file just before and just after each action keeps those earlier changes out
// of the result.
TEST_F(SettingsPanesShellTest, EachControlChangesExactlyThePreferenceItNames) {
    start();
    // `act` casts the page with static_cast, which checks nothing, so `pane` must name the pane
    // whose type the action uses. `changes` is the whole set of keys expected to differ, not a
    // minimum.
    struct Case {
        app::SettingsPane pane;
        const char* control;
        std::function<void(QWidget*)> act;
        std::set<std::string> changes;
    };
    const std::vector<Case> cases = {
        {app::SettingsPane::microphone,
         "playback picker",
         [](QWidget* page) {
             auto* picker = static_cast<app::MicrophoneSettingsPane*>(page)->playbackPicker();
             picker->setFocus();
             QTest::keyClick(picker, Qt::Key_Down);
         },
         {"preferences.playbackBehavior"}},
        {app::SettingsPane::microphone,
         "microphone list",
         [this](QWidget* page) {
             // Set in the same turn of the event loop as the choice: the
             // store lists the session's (here: no) devices again whenever
             // the application becomes active.
             store().setInputDevices({{"usb-mic", "USB Mic", false}, {"built-in", "Built-in Microphone", true}});
             // An assertion that fails in here leaves only this lambda. The loop goes on to
             // compare the file, and the missing inputDeviceUID change then fails as well.
             auto* picker = static_cast<app::MicrophoneSettingsPane*>(page)->picker();
             QTest::mouseClick(picker, Qt::LeftButton);
             ASSERT_TRUE(picker->isPresented());
             QToolButton* usb = microphoneRow(picker, "USB Mic");
             ASSERT_TRUE(usb);
             usb->click();
         },
         {"preferences.inputDeviceUID"}},
        {app::SettingsPane::shortcuts,
         "activation picker",
         [](QWidget* page) {
             auto* picker = static_cast<app::ShortcutSettingsPane*>(page)->activationPicker();
             picker->setFocus();
             QTest::keyClick(picker, Qt::Key_Down);
         },
         {"preferences.activationBehavior"}},
        {app::SettingsPane::shortcuts,
         "capsule toggle",
         [](QWidget* page) { static_cast<app::ShortcutSettingsPane*>(page)->indicatorToggle()->click(); },
         {"preferences.showActivationIndicator"}},
        {app::SettingsPane::shortcuts,
         "sound toggle",
         [](QWidget* page) { static_cast<app::ShortcutSettingsPane*>(page)->cueToggle()->click(); },
         {"preferences.playsRecordingCue"}},
        {app::SettingsPane::appearance,
         "dark segment",
         [](QWidget* page) { static_cast<app::AppearanceSettingsPane*>(page)->appearanceSegments()[2]->click(); },
         {"preferences.appearance"}},
        {app::SettingsPane::appearance,
         "fourth swatch",
         [](QWidget* page) { static_cast<app::AppearanceSettingsPane*>(page)->swatches()[3]->click(); },
         {"preferences.accentTheme"}},
        {app::SettingsPane::appearance,
         "desktop accent toggle",
         [](QWidget* page) { static_cast<app::AppearanceSettingsPane*>(page)->systemAccentToggle()->click(); },
         {"preferences.usesSystemAccent"}},
        {app::SettingsPane::appearance,
         "red indicator toggle",
         [](QWidget* page) { static_cast<app::AppearanceSettingsPane*>(page)->redRecordingToggle()->click(); },
         {"preferences.redRecordingIndicator"}},
        // About changes no preference: it only asks the update controller.
        {app::SettingsPane::about,
         "update button",
         [](QWidget* page) { static_cast<app::AboutSettingsPane*>(page)->updateButton()->click(); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        shell->navigation().go(app::Destination::settings(c.pane));
        // Waiting for any page would not do: the previous case's pane may still be showing, and
        // the action would then cast the wrong type. The object name tells them apart.
        ASSERT_TRUE(spinUntil([&] {
            auto* page = shell->mainWindow()->view()->page();
            return page && page->objectName() ==
                               QStringLiteral("settings.") + QString::fromStdString(std::string(app::rawValue(c.pane)));
        }));
        QWidget* page = shell->mainWindow()->view()->page();
        // Lets events queued by opening the pane run first, so that anything they store falls into
        // `before` and is not blamed on the control.
        QCoreApplication::processEvents();
        const auto before = storedPaneSettings(qa.suiteFile());
        c.act(page);
        // Gives work queued by the action its turn before the file is read again.
        QCoreApplication::processEvents();
        // The sets must be equal, so a control that also touches a second preference fails just as
        // one that changes nothing does.
        EXPECT_EQ(changedPaneSettings(before, storedPaneSettings(qa.suiteFile())), c.changes);
    }
    // The comparison above sees only which keys changed; these check the values chosen. One Down
    // key must land on lowerVolume, and the clicked row must store its device's identifier, not
    // its title.
    EXPECT_EQ(store().preferences().playbackBehavior(), app::PlaybackBehavior::lowerVolume);
    EXPECT_EQ(store().preferences().inputDeviceUID(), "usb-mic");
    EXPECT_EQ(updater->checks, 1);
}

TEST_F(SettingsPanesShellTest, MicrophonePaneFollowsTheStoreAndCaptionsItsChoice) {
    start();
    auto* pane = open<app::MicrophoneSettingsPane>(app::SettingsPane::microphone);
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->picker()->width(), 260);
    EXPECT_EQ(pane->playbackCaption()->text().toStdString(),
              "Pauses current music and video. If no media player reports what is playing, Vantoril mutes output "
              "instead. Applies only to microphone-only recording.");
    // Changes made elsewhere reach the open pane: the caption and the list.
    store().preferences().setPlaybackBehavior(app::PlaybackBehavior::mute);
    // The choice was made in the store, not in the picker, so the picker's index shows that the
    // pane follows. The caption is read only after this wait.
    ASSERT_TRUE(spinUntil([&] { return pane->playbackPicker()->currentIndex() == 2; }));
    EXPECT_EQ(pane->playbackCaption()->text().toStdString(),
              "Keeps playback running silently while the microphone records. Applies only to microphone-only "
              "recording.");
    // Given again while the application's activation may list the
    // session's (no) devices in between.
    ASSERT_TRUE(spinUntil([&] {
        // Sets the list only when it is empty, so a poll that finds the microphone still there
        // leaves it alone while the picker catches up.
        if (store().inputDevices().empty()) store().setInputDevices({{"usb-mic", "USB Mic", true}});
        return pane->picker()->text().contains("USB Mic");
    }));
}

// Takes one rule through cancel, save, edit and leaving the pane. The context capture and the last
// application are set before the pane opens, since a new rule takes its application from there.
TEST_F(SettingsPanesShellTest, AppsPaneEditsRulesInTheEditorAndSavesThroughTheRuleStore) {
    start();
    store().preferences().setCaptureAppContext(true);
    store().setContextualApplication(app::ExternalApplicationIdentity{"Text Editor", "org.gnome.TextEditor"});
    auto* pane = open<app::AppRulesSettingsPane>(app::SettingsPane::apps);
    ASSERT_TRUE(pane);
    // Looked up afresh at each call, because every opening shows a new sheet and a kept pointer
    // would outlive the closed one. `pane` is captured by reference, so after the pane is opened
    // again below, this searches the new one.
    auto sheet = [&] { return pane->findChild<QDialog*>(QStringLiteral("ruleEditorSheet")); };
    // Null while no sheet is open, so it serves both to check that the editor is there and to
    // reach its fields.
    auto editor = [&] { return sheet() ? sheet()->findChild<app::AppRuleEditorView*>() : nullptr; };

    // A new rule for the last application, cancelled: nothing is stored.
    pane->addButton()->click();
    ASSERT_TRUE(editor());
    EXPECT_EQ(editor()->model().rule.bundleIdentifier, "org.gnome.TextEditor");
    editor()->prompt()->setPlainText("Never saved.");
    editor()->cancelButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !sheet(); }));
    EXPECT_TRUE(store().rules().empty());

    // Saved: the sheet closes and the rule reaches the store and its file.
    pane->addButton()->click();
    ASSERT_TRUE(editor());
    editor()->prompt()->setPlainText("Plain sentences.");
    // Split at the commas, the text gives " Vantoril", " " and " Ossavin ". Trimming and dropping
    // the blank piece leaves the two keywords expected below.
    QTest::keyClicks(editor()->keywords(), " Vantoril, , Ossavin ");
    editor()->saveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !sheet() && store().rules().size() == 1; }));
    // A copy, not a reference: the edit further down replaces the stored rule, and its id is then
    // compared with this one.
    const app::AppRule saved = store().rules().front();
    EXPECT_EQ(saved.prompt, "Plain sentences.");
    EXPECT_EQ(saved.keywords, (std::vector<std::string>{"Vantoril", "Ossavin"}));
    // The pane's rows follow the store separately, so the row must be there before front() is used
    // on it.
    ASSERT_TRUE(spinUntil([&] { return pane->rows().size() == 1; }));

    // "Edit" on the row opens that rule; the saved edit replaces it.
    pane->rows().front()->findChild<QPushButton*>(QStringLiteral("edit"))->click();
    ASSERT_TRUE(editor());
    EXPECT_EQ(editor()->model().rule.id, saved.id);
    // The stored list comes back as one line joined with ", ", without the stray spaces and the
    // empty entry typed before.
    EXPECT_EQ(editor()->keywords()->text(), "Vantoril, Ossavin");
    editor()->prompt()->setPlainText("Short answers.");
    editor()->includeSelectedText()->click();
    editor()->saveButton()->click();
    // The number of rules is 1 before and after the edit, so the wait looks at the prompt. The
    // size and id checks that follow show that the rule was replaced, not added a second time.
    ASSERT_TRUE(spinUntil([&] { return !sheet() && store().rules().front().prompt == "Short answers."; }));
    ASSERT_EQ(store().rules().size(), 1u);
    EXPECT_EQ(store().rules().front().id, saved.id);
    EXPECT_TRUE(store().rules().front().includeSelectedText);
    // The file may be written after the store has changed, so it is polled. Finding the new prompt
    // anywhere in its text is enough here.
    ASSERT_TRUE(spinUntil([&] {
        const auto file = base::fs::readRegularFile(qa.root() / "app-rules.json", 1 << 20);
        return file && file->find("Short answers.") != std::string::npos;
    }));

    // An editor left open goes with the pane: coming back shows none.
    pane->rows().front()->findChild<QPushButton*>(QStringLiteral("edit"))->click();
    ASSERT_TRUE(editor());
    open<app::AboutSettingsPane>(app::SettingsPane::about);
    // The earlier pointer belongs to the pane that was left, so it is replaced before sheet() uses
    // it again.
    pane = open<app::AppRulesSettingsPane>(app::SettingsPane::apps);
    ASSERT_TRUE(pane);
    EXPECT_FALSE(sheet());
}

TEST_F(SettingsPanesShellTest, AboutPaneShowsTheInstallationsVersionRevisionAndNotices) {
    const fs::path notices = qa.scratch.path() / "ThirdPartyNotices.txt";
    base::fs::writeAtomically(notices, "First notice\n\n\nSecond notice\n");
    // Must be set before start(), which is when the runtime's options are put together.
    qa.adjustOptions = [notices](app::AppRuntimeOptions& options) {
        options.installedInfo =
            std::map<std::string, std::string>{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "212"}};
        options.noticesFile = notices;
    };
    start();
    auto* about = open<app::AboutSettingsPane>(app::SettingsPane::about);
    ASSERT_TRUE(about);
    EXPECT_EQ(shell->mainWindow()->windowTitle(), QStringLiteral("Vantoril — About"));
    // The short version comes first and the bundle version follows in brackets: "1.4" and "212"
    // give "Version 1.4 (212)".
    EXPECT_EQ(about->versionLabel()->text(), "Version 1.4 (212)");
    // The revision is matched as any eight lowercase hex digits, so the test need not change with
    // each new runtime revision. The closing newline requires the caption to go on after its first
    // line.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Ossavin [0-9a-f]{8} \u00b7 Apache-2.0 runtime\n"))
                    .match(about->runtimeCaption()->text())
                    .hasMatch())
        << about->runtimeCaption()->text().toStdString();
    about->noticesButton()->click();
    ASSERT_TRUE(about->noticesDialog());
    // The run of three newlines in the file is shown as two, one blank line between notices, and
    // the newline at the end is dropped.
    EXPECT_EQ(about->noticesDialog()->textView()->toPlainText(), "First notice\n\nSecond notice");
    // Shown again, the pane starts with its sheet closed.
    open<app::MicrophoneSettingsPane>(app::SettingsPane::microphone);
    about = open<app::AboutSettingsPane>(app::SettingsPane::about);
    ASSERT_TRUE(about);
    EXPECT_FALSE(about->noticesDialog());
}

// Leaves adjustOptions unset, so no version, build number or notices file is given by the test.
// The label then reads "Development" and "local" in their places, and the notices sheet still
// opens, with a sentence instead of the notices.
TEST_F(SettingsPanesShellTest, AboutWithoutAnInstallationReadsDevelopmentAndItsNoticesFallBack) {
    start();
    auto* about = open<app::AboutSettingsPane>(app::SettingsPane::about);
    ASSERT_TRUE(about);
    EXPECT_EQ(about->versionLabel()->text(), "Version Development (local)");
    about->noticesButton()->click();
    ASSERT_TRUE(about->noticesDialog());
    EXPECT_EQ(about->noticesDialog()->textView()->toPlainText(),
              "The third-party notices ship with packaged builds of Vantoril.");
}

}  // namespace
