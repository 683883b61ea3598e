// The settings panes and the first-run page widgets on Qt's offscreen
// platform, over real preferences in a private file and a stand-in for the
// store's actions that records what the panes ask for.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QTest>
#include <QWheelEvent>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/stores/app_preferences.h"
#include "base/json/parse.h"
#include "app/views/general_settings_view.h"
#include "app/views/onboarding_view.h"
#include "app/views/privacy_settings_view.h"
#include "app/views/settings_controls.h"
#include "app/views/settings_pane_registry.h"
#include "app/views/vant_card.h"
#include "support/common/temp_dir.h"
#include "support/qt/clipped_texts.h"
#include "support/qt/recording_shortcut_store.h"
#include "support/qt/test_application.h"

namespace vantoril::app {
namespace {

// Drives the general and privacy settings panes, the pane registry and the first-run pages through
// their widgets, and checks what reaches the preferences, the pages' texts and this recorder. The
// recorder answers for the settings and first-run interfaces at once: getters return a public
// field or a stored preference, and actions append a short string to calls or write through to the
// preferences. A test sets fields, builds a pane or view, clicks, then compares. A field changed
// after the build shows once refresh() runs, so most tests pair the two. Expected strings are
// exact, so a reworded caption has to change here too.
class RecordingSettingsActions : public SettingsActions, public OnboardingHost, public OnboardingActions {
public:
    explicit RecordingSettingsActions(AppPreferences& preferences) : prefs(preferences) {}

    AppPreferences& preferences() override { return prefs; }
    void openPage(const Destination& destination) override { pages.push_back(destination); }
    // Two setNotice overrides exist because the base interfaces declare it with different
    // parameter types, here a const reference and further down a value. Both feed the same list. A
    // call through a base picks its own, while a direct call on this class with a std::string
    // would be ambiguous.
    void setNotice(const std::string& notice) override { notices.push_back(notice); }
    LaunchAtLoginStatus launchAtLoginStatus() const override { return launchStatus; }
    // Writes the preference as well as recording the call, so the toggle stays checked after a
    // refresh. launchStatus does not follow: it keeps its value until a test changes it, which
    // lets preference and status disagree on purpose.
    void setLaunchAtLogin(bool enabled) override {
        calls.push_back(enabled ? "launch on" : "launch off");
        prefs.setLaunchAtLogin(enabled);
    }
    // Leaves no entry in calls; the stored preference is the evidence that this was reached.
    void setHideDockIcon(bool hidden) override { prefs.setHideDockIcon(hidden); }
    void runOnboardingAgain() override { calls.push_back("onboarding again"); }
    // Several profiles are needed so that the mode picker has a choice other than the selected
    // one. The choice is kept in selectedProfile, outside the preferences file, so a mode change
    // must leave that file as it was.
    std::vector<CaptureModeProfile> modeProfiles() const override {
        return {{"builtin.dictation", "Dictation"},
                {"builtin.meeting", "Meeting", core::TranscriptionMode::meeting},
                {"custom.a", "Custom"}};
    }
    std::string selectedModeProfileID() const override { return selectedProfile; }
    void selectModeProfile(const std::string& id) override { selectedProfile = id; }
    std::optional<std::string> cleanerUnavailableMessage() const override { return cleanerMessage; }
    CLICommandInstallationStatus cliCommandStatus() const override { return cliStatus; }
    bool isCLICommandChangeInProgress() const override { return cliBusy; }
    std::optional<std::string> cliCommandError() const override { return cliError; }
    void refreshCLICommand() override { calls.push_back("cli refresh"); }
    void installCLICommand() override { calls.push_back("cli install"); }
    void removeCLICommand() override { calls.push_back("cli remove"); }
    std::size_t historyEntryCount() const override { return historyEntries; }
    void resetSupportID() override { calls.push_back("reset id"); }
    // Keeps the callback instead of running it, so the export stays in progress until the test
    // calls exportFinished. That gap is what makes the busy state observable. No file is written.
    void exportDiagnostics(const std::filesystem::path& destination, std::function<void()> finished) override {
        exports.push_back(destination);
        exportFinished = std::move(finished);
    }
    PermissionState permission(PermissionKind kind) const override {
        switch (kind) {
            case PermissionKind::microphone: return microphone;
            case PermissionKind::accessibility: return accessibility;
            case PermissionKind::systemAudio: return systemAudio;
        }
        // The switch has no default, so this return covers a value that matches none of its cases
        // and keeps every path returning.
        return accessibility;
    }
    AccessibilityGrantDiagnosis accessibilityDiagnosis() const override { return diagnosis; }
    GlobalShortcutStatus globalShortcutStatus() const override { return shortcutStatus; }
    // Tells the microphone apart from the rest and no further: any other kind is recorded as
    // "request other". A test that needs to know which other kind was asked for must extend this
    // string.
    void requestPermission(PermissionKind kind) override {
        calls.push_back(kind == PermissionKind::microphone ? "request microphone" : "request other");
    }
    void openPermissionSettings(PermissionKind kind) override {
        calls.push_back(kind == PermissionKind::microphone ? "settings microphone" : "settings other");
    }
    void repairAccessibility() override { calls.push_back("repair"); }
    std::string keyDraft() const override { return draft; }
    void setKeyDraft(const std::string& value) override { draft = value; }
    bool hasStoredKey() const override { return hasKey; }
    CredentialCheck credentialCheck() const override { return check; }
    // The quotes make blanks at either end of the draft visible in the recorded call, as in "save
    // key '   sk-test'".
    void saveKeyDraft() override { calls.push_back("save key '" + draft + "'"); }
    void removeStoredKey() override { calls.push_back("remove key"); }
    void checkStoredKey() override { calls.push_back("check key"); }

    // Onboarding host and pages.
    OnboardingStep step() const override { return prefs.onboardingStep(); }
    // The step lives in the preferences, so a test opens the first run at a chosen step by storing
    // it before building the view, and reads the same preference to see where a click led.
    void setStep(OnboardingStep value) override { prefs.setOnboardingStep(value); }
    bool diagnosticsChoiceMade() const override { return prefs.diagnosticsChoiceMade(); }
    bool diagnosticsCanSend() const override { return canSend; }
    OnboardingModelStatus modelStatus() const override { return model.status; }
    bool shortcutVerified() const override { return prefs.onboardingShortcutVerified(); }
    // Derived from the same field that permission() returns, so the settings rows and the
    // first-run pages see one state. Both denied and notDetermined count as not granted here.
    bool microphoneGranted() const override { return microphone == PermissionState::granted; }
    bool accessibilityGranted() const override { return accessibility == PermissionState::granted; }
    bool practiceComplete() const override { return prefs.onboardingPracticeComplete(); }
    // Without X11 just the shortcut and accessibility requirements get a reason. For any other
    // requirement the answer is nullopt, even with noX11 set.
    std::optional<std::string> unavailableReason(OnboardingRequirement requirement) const override {
        if (noX11 &&
            (requirement == OnboardingRequirement::shortcut || requirement == OnboardingRequirement::accessibility))
            return std::string("No X11 display.");
        return std::nullopt;
    }
    bool launchAtLogin() const override { return prefs.launchAtLogin(); }
    void markComplete() override { prefs.setOnboardingComplete(true); }
    void applyInteractionPreferences() override {}
    // Reports success without recording anything, so a test cannot tell from calls whether this
    // ran.
    bool applyLaunchAtLogin(bool) override { return true; }
    void setNotice(std::string notice) override { notices.push_back(std::move(notice)); }
    ShortcutRecordingStore& shortcutRecorder() override { return recorder; }
    OnboardingModelCard modelCard() const override { return model; }
    void downloadModel() override { calls.push_back("download"); }
    void pauseModelDownload() override { calls.push_back("pause"); }
    // Counted apart from calls, so a model refresh never becomes the last entry that a check on
    // calls.back() reads.
    void refreshModelState() override { ++modelRefreshes; }
    void recheckSetup() override { calls.push_back("recheck"); }
    PracticePhase practicePhase() const override { return phase; }
    std::string lastTranscript() const override { return transcript; }
    float inputLevel() const override { return 0; }
    void togglePracticeDictation() override { calls.push_back("dictate"); }
    void onboardingFinished() override { calls.push_back("finished"); }

    // A reference, not a copy: the panes, the recorder and the test's own assertions all work on
    // the same preferences, which must outlive this object.
    AppPreferences& prefs;
    LaunchAtLoginStatus launchStatus = LaunchAtLoginStatus::disabled;
    std::string selectedProfile = "builtin.dictation";
    std::optional<std::string> cleanerMessage;
    CLICommandInstallationStatus cliStatus = CLICommandInstallationStatus::notInstalled;
    bool cliBusy = false;
    std::optional<std::string> cliError;
    std::size_t historyEntries = 0;
    PermissionState microphone = PermissionState::notDetermined;
    // Denied from the start, so a test that needs the learning toggle unlocked, or the repair
    // button gone, has to set this to granted first.
    PermissionState accessibility = PermissionState::denied;
    PermissionState systemAudio = PermissionState::notDetermined;
    bool canSend = true;
    AccessibilityGrantDiagnosis diagnosis = AccessibilityGrantDiagnosis::neverGranted;
    GlobalShortcutStatus shortcutStatus = GlobalShortcutStatus::active();
    std::string draft;
    bool hasKey = false;
    CredentialCheck check = CredentialCheck::unchecked;
    bool noX11 = false;
    OnboardingModelCard model;
    PracticePhase phase = PracticePhase::idle;
    std::string transcript;
    int modelRefreshes = 0;
    testing::RecordingShortcutStore recorder;
    std::vector<std::string> calls;
    std::vector<std::string> notices;
    std::vector<Destination> pages;
    std::vector<std::filesystem::path> exports;
    // Empty until exportDiagnostics has run. Calling an empty std::function throws, so a test
    // should first assert that an export was recorded.
    std::function<void()> exportFinished;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own folder,
// preferences file and empty recorder, and the order of the tests does not matter.
class SettingsViewsTest : public ::testing::Test {
protected:
    // Qt needs a QApplication before the first widget is constructed. SetUp runs before the test
    // body, which is where the panes are built.
    void SetUp() override { vantoril::testing::testApplication(); }

    // Searches the whole history of calls, for checks where something else may have been recorded
    // since, or where a call must not have happened at all. Checks on calls.back() are stricter
    // about order.
    bool calledWith(const std::string& call) const {
        return std::find(actions.calls.begin(), actions.calls.end(), call) != actions.calls.end();
    }

    // The order of these members matters: each is built from the one before it. Destruction runs
    // in reverse, so the recorder goes before the preferences it refers to, and the folder goes
    // last, after everything that uses the file in it.
    test_support::TempDir folder;
    platform::UserDefaults defaults{folder.path() / "suite.json"};
    AppPreferences preferences{defaults};
    RecordingSettingsActions actions{preferences};
};

// Compares the whole button text, so "Uninstall" would not find "Uninstall Command". The search
// goes through all descendants, hidden ones included, and gives the first match or null.
QPushButton* settingsButtonTitled(QWidget* root, const QString& title) {
    for (auto* button : root->findChildren<QPushButton*>())
        if (button->text() == title) return button;
    return nullptr;
}

// The same search over check boxes, again by the full label. A label reworded in a pane makes this
// return null.
QCheckBox* settingsToggleTitled(QWidget* root, const QString& title) {
    for (auto* toggle : root->findChildren<QCheckBox*>())
        if (toggle->text() == title) return toggle;
    return nullptr;
}

// The checkbox and the caption have different sources. The checkbox shows the stored preference,
// while the caption combines it with the status, so it can speak of a pending or failed change
// beside a checked box.
TEST_F(SettingsViewsTest, LaunchAtLoginToggleCallsTheApplicationAndItsCaptionFollowsTheStatus) {
    GeneralSettingsView pane(actions);
    preferences.setLaunchAtLogin(false);
    // The pane was built before the preference was written, so it has to read it again before its
    // caption is compared.
    pane.refresh();
    EXPECT_EQ(pane.launchAtLoginDetailLabel()->text(), "Vantoril will start only when you open it.");
    pane.launchAtLoginToggle()->click();
    EXPECT_EQ(actions.calls.back(), "launch on");
    pane.refresh();
    EXPECT_EQ(pane.launchAtLoginDetailLabel()->text(), "Launch at login will be enabled when onboarding finishes.");
    // A failed status must not uncheck the box: the preference is still on, and the caption alone
    // carries the failure.
    actions.launchStatus = LaunchAtLoginStatus::failed;
    pane.refresh();
    EXPECT_TRUE(pane.launchAtLoginToggle()->isChecked());
    EXPECT_TRUE(pane.launchAtLoginDetailLabel()->text().startsWith("The setting could not be updated."));
}

// Two independent conditions lock the smart cleanup toggle: filler cleanup being off, and a
// cleaner that reports a message. Neither may clear the stored choice, or it would be lost once
// the condition is lifted.
TEST_F(SettingsViewsTest, SmartCleanupIsDisabledWithoutFillerCleanupOrACleanerAndKeepsItsValue) {
    preferences.setCleanDictation(true);
    preferences.setSmartDictationCleanup(true);
    GeneralSettingsView pane(actions);
    EXPECT_TRUE(pane.smartCleanupToggle()->isEnabled());
    // Filler cleanup was stored as on, so this click turns it off. The smart toggle must then be
    // disabled yet still checked.
    pane.cleanFillersToggle()->click();
    pane.refresh();
    EXPECT_FALSE(preferences.cleanDictation());
    EXPECT_FALSE(pane.smartCleanupToggle()->isEnabled());
    EXPECT_TRUE(preferences.smartDictationCleanup());
    EXPECT_TRUE(pane.smartCleanupToggle()->isChecked());
    // Turns filler cleanup back on, so that the cleaner's message is the one remaining reason for
    // the toggle to be disabled.
    pane.cleanFillersToggle()->click();
    actions.cleanerMessage = "Smart cleanup is not available on this system.";
    pane.refresh();
    EXPECT_FALSE(pane.smartCleanupToggle()->isEnabled());
    EXPECT_TRUE(pane.cleanupStatusLabel()->text().endsWith("Smart cleanup is not available on this system."));
}

TEST_F(SettingsViewsTest, AutomaticRoutingLocksTheFixedModelWhichListsCloudModels) {
    GeneralSettingsView pane(actions);
    preferences.setUsesAutomaticModel(true);
    pane.refresh();
    EXPECT_FALSE(pane.fixedModelPicker()->isEnabled());
    pane.automaticModelToggle()->click();
    EXPECT_FALSE(preferences.usesAutomaticModel());
    pane.refresh();
    ASSERT_TRUE(pane.fixedModelPicker()->isEnabled());
    // Items are looked up by the model ID in their data, not by label or position. findData gives
    // -1 for an ID that is not listed, which is the result expected for the benchmark model below.
    const int cloud = pane.fixedModelPicker()->findData(QStringLiteral("cloud.openai.gpt-transcribe"));
    ASSERT_GE(cloud, 0);
    EXPECT_EQ(pane.fixedModelPicker()->findData(QStringLiteral("local.canary-1b-v2-int4-benchmark")), -1);
    // Emits the signal Qt sends when a person picks an entry. Setting the index from code does not
    // send activated, so a pane that writes on this signal would store nothing. The emission
    // itself does not move the picker's index.
    pane.fixedModelPicker()->activated(cloud);
    EXPECT_EQ(preferences.selectedModelID().rawValue, "cloud.openai.gpt-transcribe");
}

// A pane is scrolled with the wheel, and a picker under the pointer must not change its setting on
// the way. With the focus, the same turn does change it and the new value is stored.
TEST_F(SettingsViewsTest, AWheelTurnChangesAPickerOnlyWhileItHasTheFocus) {
    preferences.setTiming(core::TranscriptionTiming::live);
    GeneralSettingsView pane(actions);
    pane.resize(700, 900);
    pane.show();
    auto* picker = pane.timingPicker();
    const int before = picker->currentIndex();
    auto turn = [&] {
        // One notch of a common wheel is 120 units of angle delta. The negative vertical value
        // turns it towards the user, which moves a combo box to its next entry, here from live to
        // afterRecording.
        QWheelEvent wheel(QPointF(5, 5), picker->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent delivers the event to the picker before it returns, so the index can be
        // compared right after the turn without waiting.
        QApplication::sendEvent(picker, &wheel);
    };
    turn();
    EXPECT_EQ(picker->currentIndex(), before);
    EXPECT_EQ(preferences.timing(), core::TranscriptionTiming::live);
    // A widget has the keyboard focus only while its window is active, and activation comes
    // through the event loop. Hence the wait below, which fails the test after 5 seconds instead
    // of turning the wheel too early.
    pane.activateWindow();
    picker->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->hasFocus(); }, 5000));
    turn();
    EXPECT_NE(picker->currentIndex(), before);
    EXPECT_EQ(preferences.timing(), core::TranscriptionTiming::afterRecording);
}

// Walks one command row through installed, relocated and busy, then not installed with an error.
// The buttons are fetched again for each state, because their number and texts depend on it: one
// when installed, two when relocated.
TEST_F(SettingsViewsTest, CommandRowConfirmsBeforeUninstallingAndShowsProgressAndErrors) {
    actions.cliStatus = CLICommandInstallationStatus::installed;
    GeneralSettingsView pane(actions);
    // Building the pane already asks for the command's status, with no click and no refresh() from
    // the test.
    EXPECT_TRUE(calledWith("cli refresh"));
    auto* row = pane.commandRow();
    ASSERT_EQ(row->buttons().size(), 1u);
    EXPECT_EQ(row->buttons()[0]->text(), QString::fromUtf8("Uninstall\u2026"));
    // The first click opens a confirmation and must not remove anything yet. The removal is
    // recorded only after the button inside the confirmation is clicked.
    row->buttons()[0]->click();
    ASSERT_TRUE(row->confirmation());
    EXPECT_FALSE(calledWith("cli remove"));
    settingsButtonTitled(row->confirmation(), "Cancel")->click();
    // The confirmation is not gone as soon as Cancel is clicked, so the event loop has to run
    // until the row reports none. Only then does the next click test a new confirmation rather
    // than the old one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row->confirmation() == nullptr; }, 5000));
    EXPECT_FALSE(calledWith("cli remove"));
    row->buttons()[0]->click();
    settingsButtonTitled(row->confirmation(), "Uninstall Command")->click();
    EXPECT_TRUE(calledWith("cli remove"));

    actions.cliStatus = CLICommandInstallationStatus::relocated;
    actions.cliBusy = true;
    pane.refresh();
    ASSERT_EQ(row->buttons().size(), 2u);
    EXPECT_EQ(row->buttons()[0]->text(), QString::fromUtf8("Repair\u2026"));
    EXPECT_FALSE(row->buttons()[0]->isEnabled());
    EXPECT_FALSE(row->buttons()[1]->isEnabled());
    // The pane is never shown in this test, so isVisible() would be false for everything in it.
    // isVisibleTo(row) asks whether the widget would be visible if the row were, which is what the
    // pane controls.
    EXPECT_TRUE(row->spinner()->isVisibleTo(row));
    EXPECT_FALSE(row->statusLabel()->isVisibleTo(row));

    actions.cliBusy = false;
    actions.cliStatus = CLICommandInstallationStatus::notInstalled;
    actions.cliError = "CLI installation was canceled or could not be authorized";
    pane.refresh();
    EXPECT_TRUE(row->errorLabel()->isVisibleTo(row));
    EXPECT_EQ(row->errorLabel()->accessibleName(),
              "Command-line error: CLI installation was canceled or could not be authorized");
    // Installing needs no confirmation: the call is recorded directly by the click, unlike the
    // removal above.
    row->buttons()[0]->click();
    EXPECT_EQ(actions.calls.back(), "cli install");
}

// A limit is applied at once when it deletes nothing, and held back for confirmation when it
// would. With 300 entries, a limit of 100 would delete 300 - 100 = 200, so it asks, while 1000
// leaves them all and does not.
TEST_F(SettingsViewsTest, ASmallerHistoryLimitThatDeletesEntriesWaitsForConfirmation) {
    actions.historyEntries = 300;
    // A fixed locale and time zone keep formatted text the same on every machine, so the captions
    // can be compared as whole strings.
    PrivacySettingsView pane(actions, LocaleFormatting("en_US", DayCalendar::inZone("UTC"), "UTC"));
    auto* picker = pane.historyLimitPicker();
    const int oneHundred = picker->findData(100);
    picker->activated(oneHundred);
    // 500 is the limit in force before anything was chosen. It must stay stored while the question
    // is open.
    EXPECT_EQ(preferences.historyEntryLimit(), HistoryEntryLimit::fiveHundred);
    EXPECT_TRUE(pane.historyConfirmation()->isVisibleTo(&pane));
    EXPECT_EQ(pane.historyConfirmationText()->text(),
              "Keep only the newest 100 entries? 200 older entries will be deleted.");
    pane.historyCancelButton()->click();
    EXPECT_EQ(preferences.historyEntryLimit(), HistoryEntryLimit::fiveHundred);
    // After Cancel the picker has to show the limit still in force, not the refused one.
    EXPECT_EQ(picker->currentData().toInt(), 500);
    EXPECT_FALSE(pane.historyConfirmation()->isVisibleTo(&pane));

    picker->activated(oneHundred);
    pane.historyConfirmButton()->click();
    EXPECT_EQ(preferences.historyEntryLimit(), HistoryEntryLimit::oneHundred);
    EXPECT_TRUE(pane.historyDetail()->text().startsWith("Vantoril keeps the newest 100 entries"));

    // Leaving "No limit" would apply the limit at once: it asks too.
    preferences.setUnlimitedHistory(true);
    pane.refresh();
    EXPECT_FALSE(picker->isEnabled());
    // The click asks to turn "No limit" off. The stored limit is 100 by now and the recorder still
    // reports 300 entries, so the preference has to stay on until the confirm button is clicked.
    pane.unlimitedToggle()->click();
    EXPECT_TRUE(preferences.unlimitedHistory());
    EXPECT_TRUE(pane.historyConfirmation()->isVisibleTo(&pane));
    pane.historyConfirmButton()->click();
    EXPECT_FALSE(preferences.unlimitedHistory());

    // A limit above the stored count applies at once.
    picker->activated(picker->findData(1000));
    EXPECT_EQ(preferences.historyEntryLimit(), HistoryEntryLimit::oneThousand);
    EXPECT_FALSE(pane.historyConfirmation()->isVisibleTo(&pane));
}

// A toggle that depends on something else is locked when that is missing, but its stored value is
// kept. The learning toggle differs: while it is on, it stays usable without the permission, so
// that it can still be switched off.
TEST_F(SettingsViewsTest, ContextAndLearningTogglesFollowWhatTheyDependOn) {
    preferences.setCaptureSelectedText(true);
    PrivacySettingsView pane(actions, LocaleFormatting::current());
    // Turns the reading of the app name off, which the selected text toggle depends on.
    settingsToggleTitled(&pane, "Read the active app name for routing")->click();
    pane.refresh();
    EXPECT_FALSE(pane.selectedTextToggle()->isEnabled());
    EXPECT_TRUE(preferences.captureSelectedText());

    // Without Accessibility: on can be switched off, off stays off.
    preferences.setLearnFromEdits(true);
    pane.refresh();
    EXPECT_TRUE(pane.learnToggle()->isEnabled());
    EXPECT_TRUE(pane.learnPermissionCaption()->isVisibleTo(&pane));
    // Accessibility is still denied here, so this is a one-way click: once off, the toggle is
    // disabled until the permission is granted.
    pane.learnToggle()->click();
    pane.refresh();
    EXPECT_FALSE(preferences.learnFromEdits());
    EXPECT_FALSE(pane.learnToggle()->isEnabled());
    actions.accessibility = PermissionState::granted;
    pane.refresh();
    EXPECT_TRUE(pane.learnToggle()->isEnabled());
    EXPECT_FALSE(pane.learnPermissionCaption()->isVisibleTo(&pane));
}

// The stored preferences as the file holds them, key by key.
std::map<std::string, base::json::Value> storedPreferences(const std::filesystem::path& file) {
    std::ifstream in(file);
    // A file that does not exist yet counts as no preferences. Every key in the first file written
    // then shows up as changed.
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    const base::json::Value document = base::json::parse(text.str());
    return {document.asObject().begin(), document.asObject().end()};
}

// Collects keys that were added, changed or removed. For example, {a:1, b:2} against {a:1, b:3,
// c:4} gives b and c, and {a:1, b:2} against {a:1} gives b from the second loop.
std::set<std::string> changedKeys(const std::map<std::string, base::json::Value>& before,
                                  const std::map<std::string, base::json::Value>& after) {
    std::set<std::string> keys;
    for (const auto& [key, value] : after) {
        auto old = before.find(key);
        if (old == before.end() || !(old->second == value)) keys.insert(key);
    }
    for (const auto& [key, value] : before)
        if (!after.contains(key)) keys.insert(key);
    return keys;
}

// A combo box has no title text of its own, so it is found by its accessible name, compared in
// full.
QComboBox* settingsPickerNamed(QWidget* root, const QString& name) {
    for (auto* picker : root->findChildren<QComboBox*>())
        if (picker->accessibleName() == name) return picker;
    return nullptr;
}

// Every control of the General and Privacy panes, used as a person would:
// each writes its own preference and no other, and the pane shows the new
// value when it reads the preferences again.
TEST_F(SettingsViewsTest, EachGeneralAndPrivacyControlWritesItsOwnPreference) {
    // Every control enabled: context read, filler cleanup on, a fixed model,
    // the accessibility bus there, cloud transcription allowed.
    preferences.setCaptureAppContext(true);
    // Smart cleanup depends on this one, so with it off that row of the table would fail on a
    // disabled toggle.
    preferences.setCleanDictation(true);
    preferences.setUsesAutomaticModel(false);
    preferences.setCloudAllowed(true);
    // Stored as they are, so a control that writes them unchanged shows.
    preferences.setUnlimitedHistory(false);
    actions.accessibility = PermissionState::granted;
    GeneralSettingsView general(actions);
    PrivacySettingsView privacy(actions, LocaleFormatting("en_US", DayCalendar::inZone("UTC"), "UTC"));

    enum class Kind { toggle, picker };
    struct Control {
        QWidget* pane;
        Kind kind;
        const char* title;
        // The preference it writes; none where the pane hands the choice to
        // the application (the mode list lives beside the preferences).
        const char* key;
    };
    // The order of the rows matters, since each control keeps the value it was given. Controls
    // that others depend on come after them: smart cleanup before the filler toggle, the fixed
    // model before automatic choice, the entry limit before "No limit", selected text before the
    // app name, and the cloud options before cloud permission. Moved up, such a row would disable
    // a later one and fail its isEnabled check.
    const Control controls[] = {
        {&general, Kind::toggle, "Keep Vantoril ready when I log in", "preferences.launchAtLogin"},
        {&general, Kind::toggle, "Hide from the taskbar", "preferences.hideDockIcon"},
        {&general, Kind::picker, "Default mode", nullptr},
        {&general, Kind::picker, "Default language", "preferences.language"},
        {&general, Kind::picker, "Transcription timing", "preferences.timing"},
        {&general, Kind::picker, "Meeting audio", "preferences.meetingAudioSource"},
        {&general, Kind::toggle, "Review long local meetings (experimental)", "preferences.reviewLongMeetings"},
        {&general, Kind::toggle, "Preserve separate meeting channels (experimental)",
         "preferences.preserveMeetingLanes"},
        {&general, Kind::toggle, "Insert transcript automatically", "preferences.automaticallyInsert"},
        {&general, Kind::toggle, "Keep audio recordings", "preferences.keepRecordings"},
        {&general, Kind::toggle, "Smart cleanup for repetitions and false starts", "preferences.smartDictationCleanup"},
        {&general, Kind::toggle, "Clean fillers instantly", "preferences.cleanDictation"},
        {&general, Kind::picker, "Fixed model", "preferences.selectedModel"},
        {&general, Kind::toggle, "Choose the fastest recommended model automatically", "preferences.automaticModel"},
        {&privacy, Kind::picker, "Entries to keep", "preferences.historyEntryLimit"},
        {&privacy, Kind::toggle, "No limit", "preferences.unlimitedHistory"},
        {&privacy, Kind::toggle, "Share diagnostics", "preferences.shareDiagnostics"},
        {&privacy, Kind::toggle, "Allow selected text in the active app", "preferences.captureSelectedText"},
        {&privacy, Kind::toggle, "Read the active app name for routing", "preferences.captureAppContext"},
        {&privacy, Kind::toggle, "Suggest words from my edits", "preferences.learnFromEdits"},
        {&privacy, Kind::picker, "Live transcript delay", "preferences.openAIRealtimeDelay"},
        {&privacy, Kind::picker, "Per-session safety limit", "preferences.cloudSessionLimit"},
        {&privacy, Kind::toggle, "Allow explicit cloud transcription", "preferences.cloudAllowed"},
    };
    // The recorder reports no history entries, so neither history control stops to ask for
    // confirmation and each row needs a single click or choice.
    for (const Control& control : controls) {
        SCOPED_TRACE(control.title);
        general.refresh();
        privacy.refresh();
        // Taken after both refreshes and read from the file itself, so the difference found later
        // comes from this one control. A stray write to another key shows too, which comparing a
        // single getter would miss.
        const auto before = storedPreferences(defaults.file());
        const std::string modeBefore = actions.selectedProfile;
        if (control.kind == Kind::toggle) {
            QCheckBox* toggle = settingsToggleTitled(control.pane, control.title);
            ASSERT_TRUE(toggle);
            ASSERT_TRUE(toggle->isEnabled());
            const bool wanted = !toggle->isChecked();
            toggle->click();
            // Reading the preferences again would undo a click that changed the checkbox but
            // stored nothing, so the comparison below covers the way there and back.
            general.refresh();
            privacy.refresh();
            EXPECT_EQ(toggle->isChecked(), wanted) << "the pane does not show what was chosen";
        } else {
            QComboBox* picker = settingsPickerNamed(control.pane, control.title);
            ASSERT_TRUE(picker);
            ASSERT_TRUE(picker->isEnabled());
            // Finds the first entry that is not the current one: index 1 when the current is 0,
            // otherwise index 0. With a single entry the loop ends at 1, which equals count(), and
            // the assertion below stops the test.
            int choice = 0;
            while (choice < picker->count() && choice == picker->currentIndex()) ++choice;
            ASSERT_LT(choice, picker->count()) << "a picker with one choice";
            // The choice is remembered by its data rather than its index, so the comparison does
            // not depend on positions staying the same across the refresh.
            const QVariant wanted = picker->itemData(choice);
            picker->activated(choice);
            general.refresh();
            privacy.refresh();
            EXPECT_EQ(picker->currentData(), wanted) << "the pane does not show what was chosen";
        }
        const auto written = changedKeys(before, storedPreferences(defaults.file()));
        if (control.key) {
            // Requires exactly this key. A control that stored nothing gives an empty set, and one
            // that also wrote a neighbour gives a larger one; both fail.
            EXPECT_EQ(written, std::set<std::string>{control.key});
        } else {
            // The streamed message is evaluated only when the check fails, and then the set has at
            // least one element, so begin() can be dereferenced.
            EXPECT_TRUE(written.empty()) << *written.begin();
            EXPECT_NE(actions.selectedProfile, modeBefore);
        }
    }
}

// A store change makes the panes re-read their controls. Setting a toggle
// announces it like a click, so without the refresh guard every refresh
// would write each shown value back (and ask the application to change
// launch at login again).
TEST_F(SettingsViewsTest, ARefreshAfterAStoreChangeWritesNoPreference) {
    GeneralSettingsView general(actions);
    PrivacySettingsView privacy(actions, LocaleFormatting::current());
    // Building the general pane already records a call for the command's status. Clearing the list
    // lets the later check demand that the refreshes add nothing.
    actions.calls.clear();

    // Pairs a getter with its setter as member pointers, so one loop can flip every preference in
    // the table without naming each twice.
    struct Toggle {
        bool (AppPreferences::*value)() const;
        void (AppPreferences::*set)(bool);
    };
    const Toggle toggles[] = {
        {&AppPreferences::launchAtLogin, &AppPreferences::setLaunchAtLogin},
        {&AppPreferences::hideDockIcon, &AppPreferences::setHideDockIcon},
        {&AppPreferences::reviewLongMeetings, &AppPreferences::setReviewLongMeetings},
        {&AppPreferences::preserveMeetingLanes, &AppPreferences::setPreserveMeetingLanes},
        {&AppPreferences::automaticallyInsert, &AppPreferences::setAutomaticallyInsert},
        {&AppPreferences::keepRecordings, &AppPreferences::setKeepRecordings},
        {&AppPreferences::cleanDictation, &AppPreferences::setCleanDictation},
        {&AppPreferences::smartDictationCleanup, &AppPreferences::setSmartDictationCleanup},
        {&AppPreferences::usesAutomaticModel, &AppPreferences::setUsesAutomaticModel},
        {&AppPreferences::unlimitedHistory, &AppPreferences::setUnlimitedHistory},
        {&AppPreferences::shareDiagnostics, &AppPreferences::setShareDiagnostics},
        {&AppPreferences::captureAppContext, &AppPreferences::setCaptureAppContext},
        {&AppPreferences::captureSelectedText, &AppPreferences::setCaptureSelectedText},
        {&AppPreferences::learnFromEdits, &AppPreferences::setLearnFromEdits},
    };
    // Flips each value behind the panes' backs, so that every one of these toggles has to change
    // during the refresh. The parentheses around the member access are required, because a call
    // binds tighter than the .* operator.
    for (const Toggle& toggle : toggles) (preferences.*toggle.set)(!(preferences.*toggle.value)());

    // Any write of the preferences rewrites the whole file from what they
    // hold, which drops a key stored beside them.
    platform::UserDefaults(defaults.file()).setBool("test.untouched", true);
    general.refresh();
    privacy.refresh();

    // Reads the file through a new object, since the fixture's own defaults never learned of this
    // key. Had a refresh written any preference, the file would have been rewritten without it and
    // this would be false.
    EXPECT_TRUE(platform::UserDefaults(defaults.file()).boolean("test.untouched"));
    EXPECT_TRUE(actions.calls.empty()) << actions.calls.front();
    // The refresh did show the changed values.
    EXPECT_EQ(general.launchAtLoginToggle()->isChecked(), preferences.launchAtLogin());
    EXPECT_EQ(general.cleanFillersToggle()->isChecked(), preferences.cleanDictation());
    EXPECT_EQ(general.automaticModelToggle()->isChecked(), preferences.usesAutomaticModel());
    EXPECT_EQ(privacy.unlimitedToggle()->isChecked(), preferences.unlimitedHistory());
    EXPECT_EQ(privacy.learnToggle()->isChecked(), preferences.learnFromEdits());
}

// Saving needs more than blanks, but what is saved is the draft exactly as typed. The recorder
// neither stores a key nor clears the draft, so the test sets the state after a save by hand.
TEST_F(SettingsViewsTest, OnlyAKeyWithTextCanBeSavedAndRemovalIsItsOwnAction) {
    PrivacySettingsView pane(actions, LocaleFormatting::current());
    EXPECT_EQ(pane.keyFieldTitle()->text(), "OpenAI API key");
    EXPECT_FALSE(pane.saveKeyButton()->isEnabled());
    EXPECT_FALSE(pane.removeKeyButton()->isVisibleTo(&pane));
    // Three blanks reach the draft unchanged, yet the save button stays disabled.
    QTest::keyClicks(pane.keyField(), "   ");
    EXPECT_EQ(actions.draft, "   ");
    EXPECT_FALSE(pane.saveKeyButton()->isEnabled());
    QTest::keyClicks(pane.keyField(), "sk-test");
    ASSERT_TRUE(pane.saveKeyButton()->isEnabled());
    pane.saveKeyButton()->click();
    // The leading blanks are still there: the pane ignores them when it decides whether to enable
    // the button but does not strip them from the draft.
    EXPECT_EQ(actions.calls.back(), "save key '   sk-test'");

    actions.hasKey = true;
    actions.draft.clear();
    // While a check is running, the test button is disabled so that a second one cannot be started
    // from it.
    actions.check = CredentialCheck::checking;
    pane.refresh();
    EXPECT_EQ(pane.keyFieldTitle()->text(), "Replace stored API key");
    EXPECT_TRUE(pane.keyField()->text().isEmpty());
    EXPECT_FALSE(pane.testKeyButton()->isEnabled());
    pane.removeKeyButton()->click();
    EXPECT_EQ(actions.calls.back(), "remove key");
    actions.check = CredentialCheck::invalid;
    pane.refresh();
    EXPECT_EQ(pane.credentialStatus()->text(), "Rejected");
}

TEST_F(SettingsViewsTest, SupportIDCopyAndExportWithItsBusyState) {
    PrivacySettingsView pane(actions, LocaleFormatting::current());
    // Puts other text on the clipboard first, so the comparison below cannot pass on an ID left
    // there earlier.
    QGuiApplication::clipboard()->setText("something else");
    pane.copySupportIDButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), preferences.supportID());
    EXPECT_EQ(actions.notices.back(), "Support ID copied");
    pane.resetSupportIDButton()->click();
    EXPECT_EQ(actions.calls.back(), "reset id");

    pane.exportButton()->click();
    ASSERT_TRUE(pane.exportDialog());
    // The suggested file name ends in the first eight characters of the Support ID without its
    // hyphens. An ID starting "12ab-34cd-56" gives "12ab34cd.json". remove() moves the kept
    // characters forward and erase() cuts off the rest.
    std::string compact = preferences.supportID();
    compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
    EXPECT_TRUE(
        pane.exportDialog()->selectedFiles().value(0).endsWith(QString::fromStdString(compact.substr(0, 8) + ".json")));
    const auto chosen = folder.path() / "report.json";
    // Emits the dialog's own signal in place of a person choosing a file, so the test does not
    // depend on how the dialog looks or works inside.
    pane.exportDialog()->fileSelected(QString::fromStdString(chosen.string()));
    pane.exportDialog()->close();
    ASSERT_EQ(actions.exports, std::vector<std::filesystem::path>{chosen});
    EXPECT_TRUE(pane.isExportingDiagnostics());
    EXPECT_FALSE(pane.exportButton()->isEnabled());
    EXPECT_TRUE(pane.exportSpinner()->isVisibleTo(&pane));
    // Runs the callback the pane handed over, which is what ends the busy state; closing the
    // dialog did not.
    actions.exportFinished();
    EXPECT_TRUE(pane.exportButton()->isEnabled());
    EXPECT_FALSE(pane.exportSpinner()->isVisibleTo(&pane));
}

// Sharing diagnostics is offered only by a build that can send them; the
// Support ID and the export stay either way.
TEST_F(SettingsViewsTest, PrivacyOffersSharingOnlyWhereItCanSend) {
    for (bool canSend : {true, false}) {
        SCOPED_TRACE(canSend);
        actions.canSend = canSend;
        // A new pane for each value, since this test looks at what a pane offers when it is built.
        PrivacySettingsView pane(actions, LocaleFormatting::current());
        std::vector<QString> offers;
        for (QWidget* widget : pane.widget()->findChildren<QWidget*>()) {
            // Reads the text through the property system, so labels, checkboxes and buttons are
            // covered by one loop. A widget without a text property gives an invalid variant,
            // which becomes an empty string and does not match.
            const QString text = widget->property("text").toString();
            if (widget->isVisibleTo(&pane) && text.startsWith("Share diagnostics")) offers.push_back(text);
        }
        EXPECT_EQ(offers.size(), canSend ? 1u : 0u);
        EXPECT_TRUE(pane.exportButton()->isVisibleTo(&pane));
    }
}

// The rows decide at the moment of the click whether to ask for the permission or open the
// settings, and the repair button appears when accessibility was lost, not when it is granted.
TEST_F(SettingsViewsTest, PermissionRowsAskOrOpenSettingsByTheStateWhenClicked) {
    actions.diagnosis = AccessibilityGrantDiagnosis::lost;
    actions.shortcutStatus = GlobalShortcutStatus::inactive(AccessibilityGrantDiagnosis::lost);
    PrivacySettingsView pane(actions, LocaleFormatting::current());
    auto* microphone = pane.permissionRow(PermissionKind::microphone);
    EXPECT_EQ(microphone->pill()->text(), "Not requested");
    EXPECT_EQ(microphone->mainButton()->text(), "Request");
    microphone->mainButton()->click();
    EXPECT_EQ(actions.calls.back(), "request microphone");
    // There is deliberately no refresh after this change. The second click on the same button must
    // go to the settings, which shows that the row reads the state anew rather than keeping the
    // one it was drawn with.
    actions.microphone = PermissionState::denied;
    microphone->mainButton()->click();
    EXPECT_EQ(actions.calls.back(), "settings microphone");

    auto* accessibility = pane.permissionRow(PermissionKind::accessibility);
    EXPECT_TRUE(accessibility->repairButton()->isVisibleTo(accessibility));
    EXPECT_EQ(accessibility->detailLabel()->text(),
              "Vantoril lost the X server's key events. Repair connects to them again.");
    accessibility->repairButton()->click();
    EXPECT_EQ(actions.calls.back(), "repair");
    // The diagnosis still says lost, but a granted permission outweighs it: the repair button and
    // the detail text both go.
    actions.accessibility = PermissionState::granted;
    pane.refresh();
    EXPECT_FALSE(accessibility->repairButton()->isVisibleTo(accessibility));
    EXPECT_FALSE(accessibility->detailLabel()->isVisibleTo(accessibility));
    EXPECT_EQ(accessibility->pill()->text(), "Granted");

    // Nothing is asked for system audio: the row says what is recorded and
    // when, before and after a first meeting, and has nothing to click.
    auto* systemAudio = pane.permissionRow(PermissionKind::systemAudio);
    for (const PermissionState state : {PermissionState::notDetermined, PermissionState::granted}) {
        actions.systemAudio = state;
        pane.refresh();
        EXPECT_EQ(systemAudio->pill()->text(), "Meetings only");
        EXPECT_FALSE(systemAudio->mainButton()->isVisibleTo(systemAudio));
        EXPECT_TRUE(systemAudio->detailLabel()->isVisibleTo(systemAudio));
        EXPECT_TRUE(systemAudio->detailLabel()->text().contains("monitor of the default output"));
    }
}

// A registered factory runs on every call to make(), so a pane visited twice is built twice. A
// pane without a factory still gets a titled widget instead of null.
TEST_F(SettingsViewsTest, RegistryMakesAFreshViewPerVisitAndPlaceholdersForTheRest) {
    SettingsPaneRegistry registry;
    int made = 0;
    registry.add(SettingsPane::general, [&] {
        ++made;
        return new QWidget;
    });
    // The test takes ownership of what make() returns. Both widgets are kept alive together, so
    // different addresses really mean two objects and not a reused one.
    std::unique_ptr<QWidget> first(registry.make(SettingsPane::general));
    std::unique_ptr<QWidget> second(registry.make(SettingsPane::general));
    EXPECT_EQ(made, 2);
    EXPECT_NE(first.get(), second.get());
    // The factory returns a bare QWidget, so the title and the object name must come from the
    // registry.
    EXPECT_EQ(first->windowTitle(), "General");
    EXPECT_EQ(first->objectName(), "settings.general");
    std::unique_ptr<QWidget> about(registry.make(SettingsPane::about));
    EXPECT_EQ(about->windowTitle(), "About");
}

// Every step of the first run at the window's default size: no caption or
// button is cut.
TEST_F(SettingsViewsTest, EveryOnboardingStepShowsItsTextsWholeAtTheDefaultSize) {
    // Set once for all the steps, so the pages are measured with a model that is ready, not with
    // the texts of a download or a failure.
    actions.model.status = OnboardingModelStatus::ready;
    for (OnboardingStep step :
         {OnboardingStep::welcome, OnboardingStep::diagnostics, OnboardingStep::model, OnboardingStep::shortcut,
          OnboardingStep::practice, OnboardingStep::modes, OnboardingStep::ready}) {
        SCOPED_TRACE(static_cast<int>(step));
        // Stored before the flow and the view are built, so that the view opens on this step.
        preferences.setOnboardingStep(step);
        OnboardingFlow flow(actions);
        OnboardingView view(flow, actions);
        view.resize(1080, 740);  // the first run hides the sidebar
        view.show();
        // Text can be judged as cut only once the layout has its final sizes, so the window is
        // exposed and pending events are handled before anything is measured.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        QApplication::processEvents();
        const auto clipped = vantoril::testing::clippedTexts(&view);
        EXPECT_TRUE(clipped.empty()) << clipped.size() << " cut, first: " << clipped.front();
    }
}

// The shortcut step's microphone card says what is true on Linux: there is
// no permission prompt to confirm, a microphone already allowed asks for no
// click, and a click it asks for is on a button the card shows.
TEST_F(SettingsViewsTest, TheMicrophoneCardAsksOnlyForClicksItOffers) {
    // One row per microphone state, with the button the page must both show and mention. Null
    // stands for a card that has nothing to click.
    const struct {
        PermissionState state;
        const char* button;  // the one the card shows, none beside "Allowed"
    } cases[] = {
        {PermissionState::granted, nullptr},
        {PermissionState::denied, "Open Settings"},
        {PermissionState::notDetermined, "Allow microphone"},
    };
    preferences.setOnboardingStep(OnboardingStep::shortcut);
    // The shortcut's card then shows no button of its own.
    actions.accessibility = PermissionState::granted;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        actions.microphone = c.state;
        OnboardingFlow flow(actions);
        OnboardingView view(flow, actions);
        // Gathers the labels a person would see into one string, so the checks for unwanted words
        // cover the whole page and not just one label.
        QStringList texts;
        for (QLabel* label : view.page()->findChildren<QLabel*>())
            if (label->isVisibleTo(view.page())) texts << label->text();
        const QString shown = texts.join(QLatin1Char('\n'));
        EXPECT_FALSE(shown.contains("confirm", Qt::CaseInsensitive)) << shown.toStdString();
        EXPECT_FALSE(shown.contains("will ask", Qt::CaseInsensitive)) << shown.toStdString();
        if (c.button) {
            EXPECT_TRUE(view.pageButton(c.button)) << c.button;
            // The text must name the button it sends the reader to, for example "click Allow
            // microphone", compared without regard to case. Renaming the button alone, or
            // rewording the text alone, fails here.
            EXPECT_TRUE(shown.contains(QStringLiteral("click %1").arg(c.button), Qt::CaseInsensitive))
                << shown.toStdString();
        } else {
            EXPECT_EQ(texts.count("Allowed"), 2);  // the microphone's and the shortcut's
            EXPECT_FALSE(shown.contains("click", Qt::CaseInsensitive)) << shown.toStdString();
        }
    }
}

// Follows the practice step on a system without X11: the page says why, practice works from its
// own button, and the primary button stays a reminder until a dictation is done and then goes on
// with copy-only.
TEST_F(SettingsViewsTest, PracticeWithoutX11OffersDictationHereAndCopyOnly) {
    preferences.setOnboardingStep(OnboardingStep::practice);
    actions.model.status = OnboardingModelStatus::ready;
    actions.microphone = PermissionState::granted;
    actions.noX11 = true;
    OnboardingFlow flow(actions);
    OnboardingView view(flow, actions);
    EXPECT_EQ(view.primaryButton()->text(), "Complete a dictation first");
    // Found by object name, because the reason's wording is not what this test checks.
    auto* reason = view.page()->findChild<QLabel*>("onboarding.unavailable");
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->isVisibleTo(view.page()));
    view.pageButton("Dictate here")->click();
    EXPECT_EQ(actions.calls.back(), "dictate");

    actions.transcript = "typed by voice";
    // Clicking the dictation button only records a call in the recorder, so the finished practice
    // is set here by hand and the view told to read it.
    preferences.setOnboardingPracticeComplete(true);
    view.refresh();
    EXPECT_EQ(view.primaryButton()->text(), "Continue with copy-only");
    EXPECT_TRUE(view.primaryButton()->isEnabled());
    EXPECT_EQ(view.page()->findChild<QLabel*>("onboarding.transcript")->text(), "typed by voice");
    // Pasting hands the user's own clipboard back: the page says so rather
    // than that the dictation stays on it.
    std::vector<QString> captions;
    for (QLabel* label : view.page()->findChildren<QLabel*>())
        if (label->isVisibleTo(view.page()) && label->text().contains("appears at your cursor"))
            captions.push_back(label->text());
    ASSERT_EQ(captions.size(), 1u);
    EXPECT_TRUE(captions[0].contains("what you had copied comes back to your clipboard")) << captions[0].toStdString();
    view.primaryButton()->click();
    EXPECT_EQ(preferences.onboardingStep(), OnboardingStep::modes);
}

// Entering a step asks for the model's state again, while an ordinary refresh of the view does
// not. The counter separates the two: 1 after the build, still 1 after refresh(), and 2 after
// moving on.
TEST_F(SettingsViewsTest, OnboardingRefreshesTheModelOnEveryStepChangeAndShowsTheModelAction) {
    preferences.setOnboardingStep(OnboardingStep::model);
    actions.model.status = OnboardingModelStatus::downloading;
    actions.model.fraction = 0.37;
    actions.model.message = "Downloading encoder";
    OnboardingFlow flow(actions);
    OnboardingView view(flow, actions);
    EXPECT_EQ(actions.modelRefreshes, 1);
    // The model step comes third, after welcome and diagnostics, in the seven steps of the first
    // run.
    EXPECT_EQ(view.progress()->accessibleName(), "Setup step 3 of 7");
    EXPECT_EQ(view.primaryButton()->text(), QString::fromUtf8("Downloading Parakeet\u2026"));
    EXPECT_FALSE(view.primaryButton()->isEnabled());
    // The fraction 0.37 is shown as a whole percentage.
    ASSERT_TRUE(view.pageLabel("37%"));
    view.pageButton("Pause")->click();
    EXPECT_EQ(actions.calls.back(), "pause");
    // The recorder does not react to Pause, so the end of the download is set by hand. Once the
    // model is ready, the Pause button must be gone and the primary button leads on.
    actions.model.status = OnboardingModelStatus::ready;
    view.refresh();
    EXPECT_EQ(actions.modelRefreshes, 1);
    EXPECT_FALSE(view.pageButton("Pause"));
    view.primaryButton()->click();
    EXPECT_EQ(preferences.onboardingStep(), OnboardingStep::shortcut);
    EXPECT_EQ(actions.modelRefreshes, 2);
    // Going back also stores the step, so the preference names the model page again.
    view.backButton()->click();
    EXPECT_EQ(preferences.onboardingStep(), OnboardingStep::model);
}

// A failed download says why next to its Retry, in the error's own words;
// the reason goes when a new download starts.
TEST_F(SettingsViewsTest, AFailedModelDownloadSaysWhyBesideRetry) {
    preferences.setOnboardingStep(OnboardingStep::model);
    actions.model.status = OnboardingModelStatus::failed;
    actions.model.message = "The Internet connection appears to be offline.";
    OnboardingFlow flow(actions);
    OnboardingView view(flow, actions);
    ASSERT_TRUE(view.pageButton("Retry"));
    // The pointer is used again after the refresh below, so this test relies on the page hiding
    // the label rather than deleting it while the step stays the same.
    auto* reason = view.page()->findChild<QLabel*>("onboarding.modelFailure");
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->isVisibleTo(view.page()));
    // The page adds "Failed: " and leaves the message itself as it was given.
    EXPECT_EQ(reason->text(), "Failed: The Internet connection appears to be offline.");

    // The message field is reused for progress text, so the status has to decide whether it is
    // shown as a failure.
    actions.model.status = OnboardingModelStatus::downloading;
    actions.model.message = "Downloading encoder";
    view.refresh();
    EXPECT_FALSE(reason->isVisibleTo(view.page()));
}

}  // namespace
}  // namespace vantoril::app
