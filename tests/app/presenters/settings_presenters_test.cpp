/*
 * Pins the exact wording and row contents that the settings pages show, by calling presenter
 * functions with plain values and comparing what comes back. Each test builds its own inputs, and
 * the only shared pieces are two locale helpers. Where a state decides several things at once, a
 * table of cases runs through one loop, so a new state needs a new table row. The command and
 * permission rows come from static make functions whose result carries text, tint, buttons and
 * actions together. Expected strings are written out in full, so a change of wording has to be
 * made here too.
 */
#include <gtest/gtest.h>

#include "app/presenters/locale_formatting.h"
#include "app/presenters/settings_texts.h"
#include "app/presenters/system_settings_rows.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::app {
namespace {

// Locale and time zone are passed in explicitly, so the expected strings do not follow the
// settings of the machine running the tests.
LocaleFormatting settingsEnglish() { return LocaleFormatting("en_US", DayCalendar::inZone("UTC"), "UTC"); }
LocaleFormatting settingsGerman() { return LocaleFormatting("de_DE", DayCalendar::inZone("UTC"), "UTC"); }

TEST(GeneralSettingsTexts, LaunchAtLoginDetailFollowsStatusThenPreference) {
    struct Case {
        LaunchAtLoginStatus status;
        bool preference;
        std::string_view expected;
    };
    // The preference decides the text only while the status is unknown or disabled. The other rows
    // pair the status with a preference that points the other way, such as enabled with false, so
    // a text chosen from the preference alone would fail.
    const Case cases[] = {
        {LaunchAtLoginStatus::unknown, true, "Launch at login will be enabled when onboarding finishes."},
        {LaunchAtLoginStatus::disabled, true, "Launch at login will be enabled when onboarding finishes."},
        {LaunchAtLoginStatus::disabled, false, "Vantoril will start only when you open it."},
        {LaunchAtLoginStatus::unknown, false, "Vantoril will start only when you open it."},
        {LaunchAtLoginStatus::enabled, false, "Vantoril will be available after you log in."},
        {LaunchAtLoginStatus::requiresApproval, false,
         "Your desktop requires approval before Vantoril starts at login."},
        {LaunchAtLoginStatus::unavailable, true, "Launch at login is unavailable for this build."},
        {LaunchAtLoginStatus::failed, true,
         "The setting could not be updated. Check that your autostart folder is writable, then try again."},
    };
    for (const auto& c : cases) EXPECT_EQ(launchAtLoginDetail(c.status, c.preference), c.expected);
}

TEST(GeneralSettingsTexts, FixedModelOptionsListCloudModelsAndNeverResearchOnlyOnes) {
    const auto options = fixedModelOptions();
    std::vector<std::string> ids;
    for (const auto& option : options) ids.push_back(option.id.rawValue);
    // The catalogue constant is compared by its raw value because the options were reduced to
    // plain strings above.
    EXPECT_NE(std::find(ids.begin(), ids.end(), core::VantorilModels::openAITranscribe.rawValue), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "local.canary-1b-v2-int4-benchmark"), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "local.cohere-transcribe-03-2026-q8"), ids.end());
    // The options keep the catalogue's first model in first place, so reordering the catalogue
    // also moves the head of this list.
    EXPECT_EQ(ids.front(), core::VantorilModels::all().front().id.rawValue);
    // Exactly two catalogue models are held back. Hiding a third one, or adding a visible model
    // that the options miss, breaks this count even if the two ids above stay absent.
    EXPECT_EQ(options.size(), core::VantorilModels::all().size() - 2);
}

TEST(GeneralSettingsTexts, SmartCleanupCaptionAndStatus) {
    // The 1200 characters and 2.0 seconds are literals here, so changing either limit in the
    // caption means changing this text as well.
    EXPECT_EQ(smartCleanupCaption(),
              "Optional on-device cleanup runs only after Clean fillers, for text up to 1200 characters. It falls "
              "back to the deterministic text after 2.0 seconds, on a safety rejection, or on any error.");
    // No reason given means ready. A reason makes the line not ready and is shown word for word.
    EXPECT_TRUE(cleanupStatusLine(std::nullopt).ready);
    const auto unavailable = cleanupStatusLine(std::string("The on-device language model is not ready yet."));
    EXPECT_FALSE(unavailable.ready);
    EXPECT_EQ(unavailable.text, "The on-device language model is not ready yet.");
    // Both arguments must be true; either one being false is enough to switch the cleanup off.
    EXPECT_FALSE(smartCleanupEnabled(false, true));
    EXPECT_FALSE(smartCleanupEnabled(true, false));
    EXPECT_TRUE(smartCleanupEnabled(true, true));
}

TEST(PrivacySettingsTexts, HistoryTitlesAndDetailFollowTheLocaleGrouping) {
    const auto english = settingsEnglish();
    EXPECT_EQ(historyLimitTitle(HistoryEntryLimit::tenThousand, english), "10,000");
    EXPECT_EQ(historyLimitTitle(HistoryEntryLimit::oneHundred, english), "100");
    // The same number groups with a dot in German and a comma in English, so the separator has to
    // come from the locale passed in.
    EXPECT_EQ(historyLimitTitle(HistoryEntryLimit::twoThousandFiveHundred, settingsGerman()), "2.500");
    EXPECT_EQ(historyRetentionDetail(false, HistoryEntryLimit::oneThousand, english),
              "Vantoril keeps the newest 1,000 entries and deletes older entries automatically. The default is 500.");
    // With the first argument true the limit is ignored: 1,000 is still passed but does not appear
    // in the text.
    EXPECT_EQ(historyRetentionDetail(true, HistoryEntryLimit::oneThousand, english),
              "Vantoril keeps all History entries on this computer until you delete them.");
}

TEST(PrivacySettingsTexts, ASmallerLimitAsksOnlyWhenItWouldDeleteEntries) {
    const auto english = settingsEnglish();
    // The boundary case: 100 entries under a limit of 100 delete nothing, so there is no question
    // to ask. Asking at equality would announce 0 deletions.
    EXPECT_EQ(historyLimitConfirmation(100, HistoryEntryLimit::oneHundred, english), std::nullopt);
    EXPECT_EQ(historyLimitConfirmation(0, HistoryEntryLimit::oneHundred, english), std::nullopt);
    // One past the limit, 101 - 100 = 1, which also needs the singular "entry" and "will be
    // deleted" without an s.
    EXPECT_EQ(historyLimitConfirmation(101, HistoryEntryLimit::oneHundred, english),
              "Keep only the newest 100 entries? 1 older entry will be deleted.");
    // 3600 - 250 = 3350, so the plural is used and the count is grouped like the limit.
    EXPECT_EQ(historyLimitConfirmation(3600, HistoryEntryLimit::twoHundredFifty, english),
              "Keep only the newest 250 entries? 3,350 older entries will be deleted.");
}

TEST(CloudSettingsTexts, DelayTitlesKeepTheCapitalH) {
    EXPECT_EQ(title(RealtimeDelay::minimal), "Minimal");
    // Raising just the first letter would give "Xhigh", which is why this title is checked on its
    // own.
    EXPECT_EQ(title(RealtimeDelay::xhigh), "XHigh");
    EXPECT_EQ(description(RealtimeDelay::low), "Low-latency live captions. This is Vantoril's default.");
}

TEST(CloudSettingsTexts, CostSummaryUsesTheWholeLimitForEveryModel) {
    // Both the descriptor and its pricing are dereferenced unchecked, so this helper is for
    // catalogue models that have a per-minute price.
    auto price = [](const core::SpeechModelID& id) {
        return core::VantorilModels::descriptor(id)->usagePricing->usdPerAudioMinute;
    };
    char expected[128];
    // The amounts are computed from catalogue prices, so a price change does not break the test,
    // but the wording and the three decimals are fixed. Two hours are 120 minutes: a price of 0.01
    // per minute would read $1.200.
    std::snprintf(expected, sizeof expected, "about $%.3f file, $%.3f live, or $%.3f diarization.",
                  120 * price(core::VantorilModels::openAITranscribe),
                  120 * price(core::VantorilModels::openAILiveTranscribe),
                  120 * price(core::VantorilModels::openAIDiarize));
    const auto summary = cloudCostSummary(CloudSessionLimit::twoHours);
    EXPECT_TRUE(summary.starts_with("The selected limit (2 hours) applies to each file request and live session."))
        << summary;
    EXPECT_NE(summary.find(expected), std::string::npos) << summary << "\n" << expected;
    // Limits below an hour are worded in minutes, where the two-hour limit above is worded in
    // hours.
    EXPECT_NE(cloudCostSummary(CloudSessionLimit::fifteenMinutes).find("(15 minutes)"), std::string::npos);
}

TEST(CloudSettingsTexts, OnlyADraftWithTextEnablesSave) {
    struct Case {
        std::string_view draft;
        bool enabled;
    };
    // Spaces, tabs and line breaks alone do not count as text, while blanks around a key do not
    // stop it from being saved.
    const Case cases[] = {{"", false}, {"   ", false}, {"\t\n ", false}, {" sk-1 ", true}, {"sk-1", true}};
    for (const auto& c : cases) EXPECT_EQ(canSaveKeyDraft(c.draft), c.enabled) << "'" << c.draft << "'";
    EXPECT_EQ(keyFieldTitle(false), "OpenAI API key");
    EXPECT_EQ(keyFieldTitle(true), "Replace stored API key");
}

TEST(CommandRowPresentation, EachStatusOffersItsOwnActions) {
    using S = CLICommandInstallationStatus;
    struct Case {
        S status;
        std::string_view symbol;
        RowTint tint;
        std::vector<CLIRowButton> buttons;
    };
    // Shared by the three statuses that can be uninstalled: installed, relocated and broken.
    const CLIRowButton uninstall{"Uninstall\u2026", CLIRowAction::confirmUninstall};
    // Install, Move and Repair differ in title but run the same install action. The button lists
    // are compared in order, so Repair has to come before Uninstall.
    const Case cases[] = {
        {S::unknown, "clock", RowTint::secondary, {}},
        {S::notInstalled, "terminal", RowTint::secondary, {{"Install\u2026", CLIRowAction::install}}},
        {S::legacyInstalled, "arrow.right.circle.fill", RowTint::warning, {{"Move\u2026", CLIRowAction::install}}},
        {S::installed, "checkmark.circle.fill", RowTint::success, {uninstall}},
        {S::relocated,
         "arrow.triangle.2.circlepath.circle.fill",
         RowTint::warning,
         {{"Repair\u2026", CLIRowAction::install}, uninstall}},
        {S::broken, "exclamationmark.triangle.fill", RowTint::warning, {uninstall}},
        {S::conflict, "exclamationmark.triangle.fill", RowTint::warning, {{"Check Again", CLIRowAction::refresh}}},
        {S::bundledCLIUnavailable, "exclamationmark.triangle.fill", RowTint::warning, {}},
        {S::installationUnavailable, "lock.fill", RowTint::secondary, {}},
        {S::appLocationUnavailable, "lock.fill", RowTint::secondary, {}},
    };
    for (const auto& c : cases) {
        const auto row = CLICommandRowPresentation::make(c.status, false, std::nullopt);
        EXPECT_EQ(row.symbol, c.symbol) << row.label;
        EXPECT_EQ(row.tint, c.tint) << row.label;
        EXPECT_EQ(row.buttons, c.buttons) << row.label;
        // The row must reuse the shared label function, so that the status reads the same wherever
        // that function is used.
        EXPECT_EQ(row.label, label(c.status));
    }
    EXPECT_EQ(CLICommandRowPresentation::make(S::unknown, false, std::nullopt).detail,
              "The CLI installation status is not available yet.");
}

TEST(CommandRowPresentation, ProgressDisablesButtonsAndAnErrorIsReadWithItsPrefix) {
    // Relocated is chosen because it has two buttons: while work is running they stay in the row
    // and are merely disabled, so the count remains 2.
    const auto running = CLICommandRowPresentation::make(CLICommandInstallationStatus::relocated, true, std::nullopt);
    EXPECT_TRUE(running.showsProgress);
    EXPECT_FALSE(running.buttonsEnabled);
    EXPECT_EQ(running.buttons.size(), 2u);
    const auto failed = CLICommandRowPresentation::make(CLICommandInstallationStatus::notInstalled, false,
                                                        std::string("CLI installation could not be changed"));
    EXPECT_EQ(failed.error, "CLI installation could not be changed");
    // The visible error stays as it was passed in; the prefix goes into the accessibility label
    // alone.
    EXPECT_EQ(failed.errorAccessibilityLabel, "Command-line error: CLI installation could not be changed");
    // A failure leaves the buttons usable, so the user can try again.
    EXPECT_TRUE(failed.buttonsEnabled);
}

TEST(PermissionRowPresentation, StateDecidesPillButtonRepairAndDetail) {
    struct Case {
        PermissionState state;
        bool repair;
        std::string_view pill;
        RowTint tint;
        std::string_view button;
        PermissionRowAction action;
        bool showsRepair;
        bool showsDetail;
    };
    // The repair flag is a request, not a decision: denied with true shows Repair, granted with
    // true does not. Granted also drops the detail, although every case passes one in.
    const Case cases[] = {
        {PermissionState::notDetermined, false, "Not requested", RowTint::warning, "Request",
         PermissionRowAction::request, false, true},
        {PermissionState::denied, true, "Required", RowTint::warning, "Settings", PermissionRowAction::openSettings,
         true, true},
        {PermissionState::granted, true, "Granted", RowTint::success, "Settings", PermissionRowAction::openSettings,
         false, false},
    };
    for (const auto& c : cases) {
        // The title passed here is used only while the permission is not determined; the other two
        // states replace it with "Settings".
        const auto row = PermissionRowPresentation::make(c.state, "Request", std::string("why"), c.repair);
        EXPECT_EQ(row.pillText, c.pill);
        EXPECT_EQ(row.pillTint, c.tint);
        EXPECT_EQ(row.mainButtonTitle, c.button);
        EXPECT_EQ(row.mainAction, c.action);
        EXPECT_EQ(row.showsRepair, c.showsRepair) << row.pillText;
        EXPECT_EQ(row.detail.has_value(), c.showsDetail) << row.pillText;
    }
}

TEST(PermissionRowPresentation, AccessibilityDetailAndRepairFollowTheShortcutStatus) {
    using D = AccessibilityGrantDiagnosis;
    // An active shortcut needs no explanation, so there is no detail at all rather than a blank
    // one.
    EXPECT_EQ(accessibilityDetail(GlobalShortcutStatus::active(), "Ctrl+Alt+Space"), std::nullopt);
    EXPECT_EQ(accessibilityDetail(GlobalShortcutStatus::inactive(D::neverGranted), "Ctrl+Alt+Space"),
              "Shortcuts in other applications need an X11 session. Until then the shortcut only works while Vantoril "
              "is the active app.");
    EXPECT_EQ(accessibilityDetail(GlobalShortcutStatus::inactive(D::lost), "Ctrl+Alt+Space"),
              "Vantoril lost the X server's key events. Repair connects to them again.");
    // Repair is offered for a grant that was lost, for either reason, and not for one that is
    // intact or was never given.
    EXPECT_FALSE(accessibilityRepairOffered(D::granted));
    EXPECT_FALSE(accessibilityRepairOffered(D::neverGranted));
    EXPECT_TRUE(accessibilityRepairOffered(D::lost));
    EXPECT_TRUE(accessibilityRepairOffered(D::lostAfterSigningChange));
}

}  // namespace
}  // namespace vantoril::app
