/*
 * Runs the preferences over a real defaults file in a scratch folder, checking what they read,
 * what they write and which callbacks they fire. A test seeds raw keys through defaults_, builds
 * AppPreferences on top, and then compares the typed getters with the raw keys or with the JSON
 * parsed from disk. To check that a value lasts, relaunch() opens the same file through a new
 * defaults object and new preferences are built over it. The preferences write through the
 * defaults object they were given, so a test ends its use of them before relaunching.
 */
#include "app/stores/app_preferences.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/common/temp_dir.h"
#include "base/fs/files.h"
#include "base/value/uuid.h"
#include "core/catalog/model_router.h"

namespace {

using vantoril::app::AppPreferences;
using vantoril::app::GlobalShortcut;
using vantoril::app::HistoryEntryLimit;
namespace core = vantoril::core;

class AppPreferencesTest : public ::testing::Test {
protected:
    test_support::TempDir scratch_;
    // Inside the scratch folder and not made yet, as a first run finds it.
    const std::filesystem::path folder_ = scratch_ / "store";
    std::filesystem::path file() const { return folder_ / "defaults.json"; }
    std::unique_ptr<platform::UserDefaults> defaults_ = std::make_unique<platform::UserDefaults>(file());

    // A fresh store over the same file, as a new launch sees it.
    platform::UserDefaults& relaunch() {
        // The assignment destroys the earlier defaults object, so references to it, including one
        // returned by an earlier call, must not be used afterwards.
        defaults_ = std::make_unique<platform::UserDefaults>(file());
        return *defaults_;
    }
    // Reads the disk and not defaults_, so a value held only in memory would not pass as stored.
    base::json::Value stored() const { return base::json::parse(base::fs::readTextFile(file())); }
};

// Reading a default must not store it: a stored default would look like the user's choice and
// would stay even if the default later changed.
TEST_F(AppPreferencesTest, EmptyStoreGivesEveryDefaultAndWritesOnlyANewSupportID) {
    AppPreferences prefs(*defaults_);
    EXPECT_EQ(prefs.language(), core::SpeechLanguage::automatic);
    EXPECT_EQ(prefs.mode(), core::TranscriptionMode::dictation);
    EXPECT_EQ(prefs.selectedModeProfileID(), "builtin.dictation");
    EXPECT_EQ(prefs.timing(), core::TranscriptionTiming::afterRecording);
    EXPECT_EQ(prefs.meetingAudioSource(), vantoril::capture::AudioCaptureSource::microphoneAndSystem);
    EXPECT_EQ(prefs.selectedModelID().rawValue, "local.parakeet-tdt-v3-es-batch");
    EXPECT_TRUE(prefs.usesAutomaticModel() && prefs.automaticallyInsert() && prefs.captureAppContext());
    EXPECT_TRUE(prefs.showActivationIndicator() && prefs.playsRecordingCue() && prefs.launchAtLogin() &&
                prefs.redRecordingIndicator());
    EXPECT_FALSE(prefs.cleanDictation() || prefs.keepRecordings() || prefs.unlimitedHistory() ||
                 prefs.shareDiagnostics() || prefs.diagnosticsChoiceMade() || prefs.hideDockIcon());
    EXPECT_EQ(prefs.historyEntryLimit(), HistoryEntryLimit::fiveHundred);
    EXPECT_EQ(prefs.cloudSessionLimit(), vantoril::app::CloudSessionLimit::twoHours);
    EXPECT_EQ(prefs.openAIRealtimeDelay(), vantoril::app::RealtimeDelay::low);
    EXPECT_EQ(prefs.globalShortcut(), GlobalShortcut::defaultShortcut());
    EXPECT_EQ(prefs.activationBehavior(), vantoril::app::CaptureActivationBehavior::hold);
    EXPECT_EQ(prefs.quickAccessPlacement(), (vantoril::app::QuickAccessPlacement{std::nullopt, {2, 0}}));
    EXPECT_EQ(prefs.onboardingStep(), vantoril::app::OnboardingStep::welcome);
    EXPECT_FALSE(prefs.inputDeviceUID() || prefs.lastLaunchedBuild() || prefs.lastLaunchedOS());

    // Parsing accepts either letter case, so the id is also compared with its own canonical text
    // to prove that a new one is made in upper case.
    auto id = base::UUID::fromString(prefs.supportID());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), prefs.supportID()) << "canonical upper-case form";
    // One key in the whole file shows that none of the getters above wrote its default.
    base::json::Value file = stored();
    EXPECT_EQ(file.size(), 1u);
    ASSERT_TRUE(file.find("diagnostics.supportID"));
    EXPECT_EQ(file.find("diagnostics.supportID")->asString(), prefs.supportID());
    EXPECT_EQ(AppPreferences(relaunch()).supportID(), prefs.supportID());
}

// The seeds are unusable in different ways: numbers that are not among the choices (300, 45, 7),
// text in the wrong letter case, a value of the wrong type, and an object with no fields. Each
// setting must fall back by itself without upsetting the others.
TEST_F(AppPreferencesTest, UnreadableStoredValuesGiveTheirDefaults) {
    auto& d = *defaults_;
    d.setInteger("preferences.historyEntryLimit", 300);
    d.setInteger("preferences.cloudSessionLimit", 45);
    d.setString("preferences.timing", "Live");
    d.setInteger("preferences.onboardingStep", 7);
    // The two texts mean the opposite of their defaults: launchAtLogin is on by default and gets
    // "no", keepRecordings is off and gets "yes". A loader that turned text into a boolean would
    // therefore fail the checks below.
    d.setString("preferences.launchAtLogin", "no");
    d.setString("preferences.keepRecordings", "yes");
    d.setInteger("preferences.activationBehavior", 1);
    d.setString("preferences.globalShortcut", "{}");
    d.setData("preferences.quickAccessPlacement", {'{', '}'});
    AppPreferences prefs(d);
    EXPECT_EQ(prefs.historyEntryLimit(), HistoryEntryLimit::fiveHundred);
    EXPECT_EQ(prefs.cloudSessionLimit(), vantoril::app::CloudSessionLimit::twoHours);
    EXPECT_EQ(prefs.timing(), core::TranscriptionTiming::afterRecording);
    EXPECT_EQ(prefs.onboardingStep(), vantoril::app::OnboardingStep::welcome);
    EXPECT_TRUE(prefs.launchAtLogin());
    EXPECT_FALSE(prefs.keepRecordings());
    EXPECT_EQ(prefs.activationBehavior(), vantoril::app::CaptureActivationBehavior::hold);
    EXPECT_EQ(prefs.globalShortcut(), GlobalShortcut::defaultShortcut());
    EXPECT_EQ(d.string("preferences.globalShortcut"), "{}") << "bad data stays until the setting is assigned";
    // Loading falls back in memory only; the odd 300 is still in the store after the getter has
    // answered 500.
    EXPECT_EQ(d.integer("preferences.historyEntryLimit"), 300);
}

// The default moved from Alt+Space to Ctrl+Alt+Space; a saved Alt+Space is
// the user's choice and stays.
TEST_F(AppPreferencesTest, ASavedShortcutOutlivesTheDefault) {
    // The shortcut is stored as JSON bytes, with the modifiers packed into one number; 2 reads
    // back as Alt alone.
    const std::string saved = R"({"keyCode":49,"keyLabel":"Space","modifiers":2})";
    defaults_->setData("preferences.globalShortcut", std::vector<std::uint8_t>(saved.begin(), saved.end()));
    AppPreferences prefs(*defaults_);
    EXPECT_EQ(prefs.globalShortcut().displayText(), "Alt+Space");
    EXPECT_EQ(GlobalShortcut::defaultShortcut().displayText(), "Ctrl+Alt+Space");
}

TEST_F(AppPreferencesTest, StoredValuesLoadAndAssignmentsSurviveARelaunch) {
    {
        // The values chosen differ from the defaults, so a setting that was not saved would show
        // after the relaunch. The inner scope ends these preferences before relaunch() replaces
        // the defaults object under them.
        AppPreferences prefs(*defaults_);
        prefs.setGlobalShortcut(GlobalShortcut{0, "A", {vantoril::app::ShortcutModifiers::shift}});
        prefs.setHistoryEntryLimit(HistoryEntryLimit::tenThousand);
        prefs.setCloudSessionLimit(vantoril::app::CloudSessionLimit::oneHour);
        prefs.setTiming(core::TranscriptionTiming::live);
        prefs.setOnboardingStep(vantoril::app::OnboardingStep::ready);
        prefs.setLastLaunchedBuild(42);
        prefs.setInputDeviceUID("mic-1");
        prefs.setFavoriteInputDeviceUIDs({"z", "a"});
        prefs.setQuickAccessPlacement({"display-2", {1, 3}});
    }
    base::json::Value file = stored();
    ASSERT_TRUE(file.find("preferences.favoriteInputDeviceUIDs") && file.find("preferences.historyEntryLimit"));
    // The favourites went in as z, a and are stored as a, z: they are kept as a set, so the file
    // does not depend on the order in which they were given.
    EXPECT_EQ(*file.find("preferences.favoriteInputDeviceUIDs"),
              (base::json::Value(base::json::Value::Array{"a", "z"})));
    // The limit is stored as the number itself, not as the name of the choice.
    EXPECT_EQ(file.find("preferences.historyEntryLimit")->numberText(), "10000");
    AppPreferences prefs(relaunch());
    EXPECT_EQ(prefs.globalShortcut().displayText(), "Shift+A");
    EXPECT_EQ(prefs.historyEntryLimit(), HistoryEntryLimit::tenThousand);
    EXPECT_EQ(prefs.cloudSessionLimit(), vantoril::app::CloudSessionLimit::oneHour);
    EXPECT_EQ(prefs.timing(), core::TranscriptionTiming::live);
    EXPECT_EQ(prefs.onboardingStep(), vantoril::app::OnboardingStep::ready);
    EXPECT_EQ(prefs.lastLaunchedBuild(), 42);
    EXPECT_EQ(prefs.quickAccessPlacement(), (vantoril::app::QuickAccessPlacement{"display-2", {1, 3}}));
    // Assigning nothing takes the key out of the file and leaves no null behind, so the next
    // launch finds the setting as if it had never been made.
    prefs.setInputDeviceUID(std::nullopt);
    prefs.setLastLaunchedBuild(std::nullopt);
    EXPECT_FALSE(stored().find("preferences.inputDeviceUID"));
    EXPECT_FALSE(stored().find("runtime.lastLaunchedBuild"));
}

TEST_F(AppPreferencesTest, SelectedModelOutsideTheCatalogueIsReplacedAndRewritten) {
    // The text is well formed but names no known model. Unlike the unreadable values tested above,
    // it is not left in the store: the replacement is written back over it.
    defaults_->setString("preferences.selectedModel", "local.no-such-model");
    AppPreferences prefs(*defaults_);
    EXPECT_EQ(prefs.selectedModelID().rawValue, "local.parakeet-tdt-v3-es-batch");
    EXPECT_EQ(defaults_->string("preferences.selectedModel"), "local.parakeet-tdt-v3-es-batch");
}

TEST_F(AppPreferencesTest, HistoryKeepsItsLimitAcrossLaunchesUntilTheUserChangesIt) {
    // Launches as the application makes them: preferences read, then the
    // runtime session marked as started.
    for (int launch = 1; launch <= 3; ++launch) {
        // Nothing marks an orderly shutdown between the rounds, so rounds two and three begin as
        // interrupted runs. Neither that nor the first launch may alter the history settings.
        AppPreferences prefs(relaunch());
        EXPECT_FALSE(prefs.unlimitedHistory()) << "launch " << launch;
        EXPECT_EQ(prefs.historyEntryLimit(), HistoryEntryLimit::fiveHundred) << "launch " << launch;
        prefs.beginRuntimeSession();
    }
    {
        AppPreferences prefs(relaunch());
        prefs.setUnlimitedHistory(true);
    }
    EXPECT_TRUE(AppPreferences(relaunch()).unlimitedHistory()) << "an explicit choice is kept";
}

TEST_F(AppPreferencesTest, ExclusionWinsOverFavouritesAndSelection) {
    // Device a is a favourite, excluded and selected at once. Exclusion wins, so loading drops a
    // from the favourites and clears the selection, and it writes both corrections back.
    defaults_->setStringArray("preferences.favoriteInputDeviceUIDs", {"b", "a"});
    defaults_->setStringArray("preferences.excludedInputDeviceUIDs", {"a"});
    defaults_->setString("preferences.inputDeviceUID", "a");
    AppPreferences prefs(*defaults_);
    EXPECT_EQ(prefs.favoriteInputDeviceUIDs(), (std::set<std::string>{"b"}));
    EXPECT_FALSE(prefs.inputDeviceUID());
    EXPECT_EQ(defaults_->stringArray("preferences.favoriteInputDeviceUIDs"), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(defaults_->object("preferences.inputDeviceUID"));

    // By now b is both the favourite and the selected device, so excluding it has to undo both.
    prefs.setInputDeviceUID("b");
    prefs.setInputDeviceExcluded("b", true);
    EXPECT_TRUE(prefs.favoriteInputDeviceUIDs().empty());
    EXPECT_FALSE(prefs.inputDeviceUID());
    // Between the two lists the latest call wins: making b a favourite again lifts its exclusion,
    // and only a stays excluded. The selection lost above is a separate setting.
    prefs.setInputDeviceFavorite("b", true);
    EXPECT_EQ(prefs.excludedInputDeviceUIDs(), (std::set<std::string>{"a"}));
    EXPECT_EQ(prefs.favoriteInputDeviceUIDs(), (std::set<std::string>{"b"}));
}

TEST_F(AppPreferencesTest, OnlyChangedValuesFireCallbacksButEveryAssignmentWrites) {
    AppPreferences prefs(*defaults_);
    // A new store has no mode key, and this assignment writes it. The routing callback below
    // compares that key with the getter even when it is the profile that changed, so the key has
    // to exist beforehand.
    prefs.setMode(core::TranscriptionMode::dictation);
    int cleanup = 0, routing = 0;
    std::vector<bool> sharing;
    prefs.onCleanupChange = [&] { ++cleanup; };
    prefs.onRoutingChange = [&] {
        ++routing;
        // A listener may read the store directly, so the new mode must already be written when the
        // callback runs.
        EXPECT_EQ(defaults_->string("preferences.mode"), core::toString(prefs.mode())) << "callback after the write";
    };
    prefs.onDiagnosticsSharingChange = [&](bool value) { sharing.push_back(value); };

    // Clean dictation is already off, so no callback fires, yet the key appears: an assignment
    // records the choice even when it equals the default.
    prefs.setCleanDictation(false);
    EXPECT_EQ(cleanup, 0);
    EXPECT_TRUE(defaults_->object("preferences.cleanDictation"));
    prefs.setCleanDictation(true);
    EXPECT_EQ(cleanup, 1);

    prefs.setSelectedModeProfileID("builtin.meeting");
    routing = 0;
    // A built-in profile follows the mode, so this one call changes two settings, the mode and the
    // profile, and the routing callback fires twice.
    prefs.setMode(core::TranscriptionMode::notes);
    EXPECT_EQ(prefs.selectedModeProfileID(), "builtin.notes");
    EXPECT_EQ(routing, 2);
    prefs.setSelectedModeProfileID("custom.abc");
    routing = 0;
    // A custom profile does not follow the mode. Only the mode changes, so the callback fires
    // once.
    prefs.setMode(core::TranscriptionMode::code);
    EXPECT_EQ(prefs.selectedModeProfileID(), "custom.abc");
    EXPECT_EQ(routing, 1);

    // Saying no counts as having answered, although the value was already false. Sharing has not
    // changed, so its callback stays silent until the value turns true.
    prefs.setShareDiagnostics(false);
    EXPECT_TRUE(prefs.diagnosticsChoiceMade());
    EXPECT_TRUE(sharing.empty());
    prefs.setShareDiagnostics(true);
    EXPECT_EQ(sharing, std::vector<bool>{true});
}

TEST_F(AppPreferencesTest, RuntimeMarkersTellFirstLaunchAndInterruptedRuns) {
    // An empty optional means that the key is absent, which is a different case from a stored
    // false. In the expected pair the first flag tells a first launch and the second an
    // interrupted run.
    struct Case {
        const char* name;
        std::optional<bool> hasStarted;
        std::optional<bool> cleanShutdown;
        AppPreferences::RuntimeSessionStart expected;
    };
    // Only a marker that says false, left by a run that had started, counts as interrupted. A
    // started run with no marker at all gives false for both flags.
    const Case cases[] = {
        {"empty", std::nullopt, std::nullopt, {true, false}},
        {"orderly shutdown", true, true, {false, false}},
        {"crash", true, false, {false, true}},
        {"started, no marker", true, std::nullopt, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& d = relaunch();
        // The cases share one file, and beginRuntimeSession() of the case before left both markers
        // in it. Without the removal the absent keys would not be absent.
        d.remove("runtime.hasStarted");
        d.remove("runtime.cleanShutdown");
        if (c.hasStarted) d.setBool("runtime.hasStarted", *c.hasStarted);
        if (c.cleanShutdown) d.setBool("runtime.cleanShutdown", *c.cleanShutdown);
        AppPreferences prefs(d);
        EXPECT_EQ(prefs.beginRuntimeSession(), c.expected);
        // The first call has stored that a run started and has not yet shut down cleanly, so
        // whatever the case began with, the second one reads the same state as the crash case.
        EXPECT_EQ(prefs.beginRuntimeSession(), (AppPreferences::RuntimeSessionStart{false, true}))
            << "a second call in one run sees the run in progress";
    }
}

TEST_F(AppPreferencesTest, SupportIdKeepsAnyValidCaseAndReplacesGarbage) {
    // A valid id is handed back letter for letter, not turned into upper case, so an id that the
    // user has already passed on stays the same.
    defaults_->setString("diagnostics.supportID", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(AppPreferences::launchSupportID(*defaults_), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    defaults_->setString("diagnostics.supportID", "not-a-uuid");
    // A replacement is stored at once. Otherwise the preferences built below would not find the
    // same id, and resetSupportID() could not return it as the previous one.
    std::string made = AppPreferences::launchSupportID(*defaults_);
    EXPECT_TRUE(base::UUID::fromString(made));
    EXPECT_EQ(defaults_->string("diagnostics.supportID"), made);

    AppPreferences prefs(*defaults_);
    std::string previous = prefs.resetSupportID();
    EXPECT_EQ(previous, made);
    EXPECT_NE(prefs.supportID(), made);
    EXPECT_EQ(defaults_->string("diagnostics.supportID"), prefs.supportID());
}

TEST_F(AppPreferencesTest, ResolvedModelFollowsTheSelectionWhenAutomaticRoutingIsOff) {
    AppPreferences prefs(*defaults_);
    prefs.setUsesAutomaticModel(false);
    // With automatic routing off, the language and mode passed in have no say: the answer is the
    // selected model.
    EXPECT_EQ(prefs.resolvedModel(core::SpeechLanguage::english, core::TranscriptionMode::code, std::nullopt),
              prefs.selectedModelID());
    prefs.setUsesAutomaticModel(true);
    prefs.setTiming(core::TranscriptionTiming::live);
    EXPECT_EQ(prefs.resolvedModel(core::SpeechLanguage::english, core::TranscriptionMode::dictation, std::nullopt),
              core::ModelRouter::recommendedModel(core::SpeechLanguage::english, core::TranscriptionMode::dictation,
                                                  false, true, false));
}

}  // namespace
