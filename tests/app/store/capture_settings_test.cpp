// Mode profiles, the current application's rule and how one capture's
// settings are combined from them and the preferences.

#include <gtest/gtest.h>

#include "core/catalog/vantoril_models.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using Mode = core::TranscriptionMode;
using Source = vantoril::capture::AudioCaptureSource;

// The text effectivePrompt is expected to put first for Mode::code. The prompt tests below compare
// whole strings, so a change to that mode's base text has to be repeated here character for
// character.
const std::string kCodeBase =
    "Preserve code identifiers, product names, acronyms, commands, paths, and spoken symbols exactly.";

// A custom mode with the microphone as its source. The prompt is empty unless given, so a test
// that does not care about prompts adds nothing to the effective prompt.
app::CaptureModeProfile customProfile(std::string id, Mode mode, std::string prompt = "") {
    app::CaptureModeProfile profile;
    profile.id = std::move(id);
    // Reads profile.id because id was moved from two lines above. With "custom.a" the name becomes
    // "Custom custom.a".
    profile.name = "Custom " + profile.id;
    profile.baseMode = mode;
    profile.captureSource = Source::microphone;
    profile.prompt = std::move(prompt);
    return profile;
}

// A rule with a fresh id and no more than its application set. Mode, profile, language, timing,
// model and prompt keep their defaults until a test sets them.
app::AppRule ruleFor(std::string bundle) {
    app::AppRule rule;
    rule.id = base::UUID::random();
    rule.bundleIdentifier = std::move(bundle);
    rule.applicationName = "Editor";
    return rule;
}

class CaptureSettingsTest : public ::testing::Test {
protected:
    // Must stay declared before store: members are initialised in order, and the initialiser of
    // store calls h.build and keeps a reference to the result.
    StoreHarness h;
    app::AppStore& store =
        h.build([](app::AppStoreDependencies& deps) { deps.ownBundleIdentifier = "org.vantoril.Vantoril"; });
};

TEST_F(CaptureSettingsTest, AStoredIdOfADeletedModeFallsBackToTheBuiltInOfTheCurrentMode) {
    // The mode is set beside the stale id, because the fallback is chosen from the current mode:
    // notes leads to "builtin.notes".
    h.preferences.setMode(Mode::notes);
    h.preferences.setSelectedModeProfileID("custom.deleted");
    // With no custom modes stored, the five built-ins are the whole list.
    EXPECT_EQ(store.modeProfiles().size(), 5u);
    EXPECT_EQ(store.selectedModeProfileID(), "builtin.notes");
    EXPECT_EQ(store.selectedModeProfile().baseMode, Mode::notes);
    // Falling back happens on reading alone. The stored id stays as it was.
    EXPECT_EQ(h.preferences.selectedModeProfileID(), "custom.deleted");
}

TEST_F(CaptureSettingsTest, BuiltInsWinOverACustomModeReusingTheirId) {
    // One custom mode takes the id of a built-in but has another base mode, so the lookup below
    // shows by its mode which of the two it found.
    store.setCustomModes({customProfile("builtin.code", Mode::verbatim), customProfile("custom.a", Mode::meeting)});
    auto profiles = store.modeProfiles();
    // Five built-ins come first and the custom modes follow in their own order: 5 + 2 = 7, with
    // the first custom one at index 5. The duplicate id is listed, not dropped.
    ASSERT_EQ(profiles.size(), 7u);
    EXPECT_EQ(profiles[5].id, "builtin.code");
    auto found = store.modeProfile(std::string("builtin.code"));
    ASSERT_TRUE(found.has_value());
    // Mode::code belongs to the built-in; the custom mode with the same id would have given
    // Mode::verbatim.
    EXPECT_EQ(found->baseMode, Mode::code);
    // Ids are compared with their case, so "CUSTOM.A" does not find "custom.a".
    EXPECT_FALSE(store.modeProfile(std::string("CUSTOM.A")).has_value());
    EXPECT_FALSE(store.modeProfile(std::nullopt).has_value());
}

TEST_F(CaptureSettingsTest, SelectingAProfileSetsIdAndModeAndAnUnknownIdChangesNothing) {
    store.setCustomModes({customProfile("custom.a", Mode::meeting)});
    store.selectModeProfile("custom.missing");
    // Both preferences still hold the values they had before the unknown id was selected, so
    // neither half of the selection is written for it.
    EXPECT_EQ(h.preferences.selectedModeProfileID(), "builtin.dictation");
    EXPECT_EQ(h.preferences.mode(), Mode::dictation);
    store.selectModeProfile("custom.a");
    EXPECT_EQ(h.preferences.selectedModeProfileID(), "custom.a");
    EXPECT_EQ(h.preferences.mode(), Mode::meeting);
    EXPECT_EQ(store.selectedModeProfile().id, "custom.a");
}

TEST_F(CaptureSettingsTest, TheCurrentRuleIsTheStoredOneAFreshOneOrNoneForThisApplication) {
    // No application has been named yet, so there is nothing to make a rule for.
    EXPECT_FALSE(store.currentAppRule().has_value());
    auto own = ruleFor("org.vantoril.Vantoril");
    auto editor = ruleFor("org.example.editor");
    editor.prompt = "Stored";
    // A rule for this application is stored as well, so the next check shows that even a stored
    // rule is not used for it.
    store.setRules({own, editor});

    store.setContextualApplication(app::ExternalApplicationIdentity{"Vantoril", "org.vantoril.Vantoril"});
    EXPECT_FALSE(store.currentAppRule().has_value());

    store.setContextualApplication(app::ExternalApplicationIdentity{"Editor", "org.example.editor"});
    ASSERT_TRUE(store.currentAppRule().has_value());
    EXPECT_EQ(store.currentAppRule()->prompt, "Stored");
    EXPECT_TRUE(store.hasRule("org.example.editor"));
    EXPECT_FALSE(store.hasRule("ORG.EXAMPLE.EDITOR"));

    // Set before the switch to the terminal, to values the fresh rule can be told by: it takes
    // over the mode, that mode's built-in profile and the insertion setting from the preferences.
    h.preferences.setMode(Mode::code);
    h.preferences.setAutomaticallyInsert(false);
    store.setContextualApplication(app::ExternalApplicationIdentity{"Terminal", "org.example.terminal"});
    auto fresh = store.currentAppRule();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->bundleIdentifier, "org.example.terminal");
    EXPECT_EQ(fresh->applicationName, "Terminal");
    EXPECT_EQ(fresh->mode, Mode::code);
    EXPECT_EQ(fresh->modeProfileID, std::optional<std::string>("builtin.code"));
    EXPECT_FALSE(fresh->automaticallyInsert);
    // Left unset in a fresh rule, unlike the mode, which is copied from the preferences.
    EXPECT_FALSE(fresh->timing.has_value());
    // Asking for the current rule made one for the terminal but did not store it.
    EXPECT_FALSE(store.hasRule("org.example.terminal"));
}

TEST(EffectivePromptTest, JoinsNonEmptyPartsWithLineFeedsWithoutTrimming) {
    auto profile = [](std::string prompt) { return customProfile("custom.p", Mode::code, std::move(prompt)); };
    auto rule = [](std::string prompt) {
        auto r = ruleFor("org.example.editor");
        r.prompt = std::move(prompt);
        return r;
    };
    // The expected prompt is the base, then the profile's text, then the rule's, each after one
    // line feed. An empty part adds no line feed, while " " counts as text and gives "\n ". With
    // "T" and "R" the result ends in "\nT\nR".
    struct Case {
        std::optional<app::CaptureModeProfile> profile;
        std::optional<app::AppRule> rule;
        std::string prompt;
    } cases[] = {
        {std::nullopt, std::nullopt, kCodeBase},         {profile("T"), rule(""), kCodeBase + "\nT"},
        {profile(" "), std::nullopt, kCodeBase + "\n "}, {profile(""), rule("R"), kCodeBase + "\nR"},
        {profile("T"), rule("R"), kCodeBase + "\nT\nR"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::AppStore::effectivePrompt(Mode::code, c.profile, c.rule), c.prompt);
}

TEST_F(CaptureSettingsTest, ACaptureTakesTheRuleFirstThenTheProfileThenThePreferences) {
    // Unlike the plain microphone, so the meeting below shows that its source came from this
    // preference.
    h.preferences.setMeetingAudioSource(Source::microphoneAndSystem);
    h.preferences.setLanguage(core::SpeechLanguage::german);
    h.preferences.setTiming(core::TranscriptionTiming::afterRecording);

    // Without a rule: the selected profile and the preferences.
    store.setCustomModes({customProfile("custom.notes", Mode::notes, "Profile")});
    store.selectModeProfile("custom.notes");
    auto plain = store.resolveCaptureSettings(std::nullopt);
    ASSERT_TRUE(plain.profile.has_value());
    EXPECT_EQ(plain.mode, Mode::notes);
    EXPECT_EQ(plain.language, core::SpeechLanguage::german);
    // The expected model is asked of the preferences with the language, mode and timing the
    // capture should have, so the test does not depend on which model they pick.
    EXPECT_EQ(plain.model, h.preferences.resolvedModel(core::SpeechLanguage::german, Mode::notes,
                                                       core::TranscriptionTiming::afterRecording));
    EXPECT_EQ(plain.prompt, app::AppStore::effectivePrompt(Mode::notes, plain.profile, std::nullopt));

    // A rule whose profile is gone: no profile, the rule's mode, and the
    // meeting source preference for a meeting.
    auto rule = ruleFor("org.example.call");
    // No profile has this id. The selected "custom.notes" must not step in for it, or its prompt
    // "Profile" would show up in the rule's settings.
    rule.modeProfileID = "custom.gone";
    rule.mode = Mode::meeting;
    rule.language = core::SpeechLanguage::english;
    rule.timing = core::TranscriptionTiming::live;
    rule.modelID = core::VantorilModels::openAILiveTranscribe;
    rule.prompt = "Rule";
    auto settings = store.resolveCaptureSettings(rule);
    EXPECT_FALSE(settings.profile.has_value());
    EXPECT_EQ(settings.mode, Mode::meeting);
    EXPECT_EQ(settings.captureSource, Source::microphoneAndSystem);
    EXPECT_EQ(settings.language, core::SpeechLanguage::english);
    EXPECT_EQ(settings.timing, core::TranscriptionTiming::live);
    EXPECT_EQ(settings.model, core::VantorilModels::openAILiveTranscribe);
    EXPECT_TRUE(settings.usesStreaming);
    EXPECT_EQ(settings.prompt, app::AppStore::effectivePrompt(Mode::meeting, std::nullopt, rule));

    // A rule naming a profile takes the profile's mode and source.
    rule.modeProfileID = "builtin.dictation";
    // The rule's own mode is still meeting, yet dictation is expected: a profile that exists
    // outranks the rule's mode. The source becomes the microphone, so the meeting preference no
    // longer applies.
    auto withProfile = store.resolveCaptureSettings(rule);
    EXPECT_EQ(withProfile.mode, Mode::dictation);
    EXPECT_EQ(withProfile.captureSource, Source::microphone);
}

}  // namespace
