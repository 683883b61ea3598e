// The Shortcuts, Microphone, Apps, Appearance and About panes on the
// offscreen platform over real preferences in a private folder: each
// control changes exactly its preference, and captions follow.

#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QTest>
#include <fstream>
#include <set>

#include "app/presenters/preferences_microphone_settings.h"
#include "app/views/focus_wheel_combo_box.h"
#include "app/views/microphone_picker_view.h"
#include "app/views/settings_panes.h"
#include "app/views/shell_colors.h"
#include "base/json/parse.h"
#include "platform/defaults/user_defaults.h"
#include "support/common/temp_dir.h"
#include "support/qt/recording_shortcut_store.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;

class PanePreferences : public vantoril::app::PreferencesMicrophoneSettings {
public:
    using PreferencesMicrophoneSettings::PreferencesMicrophoneSettings;
    const std::vector<vantoril::capture::AudioInputDevice>& inputDevices() const override { return devices; }
    void refreshInputDevices() override { ++refreshes; }
    std::vector<vantoril::capture::AudioInputDevice> devices;
    int refreshes = 0;
};

class SettingsPanesTest : public ::testing::Test {
protected:
    QApplication& application = vantoril::testing::testApplication();
    test_support::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    AppPreferences preferences{defaults};
    int interactionChanges = 0;

    SettingsPanesTest() {
        preferences.onInteractionChange = [this] { ++interactionChanges; };
    }
    // The stored values as the next launch reads them.
    std::unique_ptr<AppPreferences> reread() {
        rereadDefaults = std::make_unique<platform::UserDefaults>(dir / "defaults.json");
        return std::make_unique<AppPreferences>(*rereadDefaults);
    }
    std::unique_ptr<platform::UserDefaults> rereadDefaults;

    // The stored keys and values as the defaults file holds them now.
    base::json::Value::Object stored() const {
        std::ifstream in(dir / "defaults.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.empty()) return {};
        return base::json::parse(text).asObject();
    }
    // The keys whose stored value differs from before.
    std::set<std::string> changedSince(const base::json::Value::Object& before) const {
        std::set<std::string> changed;
        const auto after = stored();
        for (const auto& [key, value] : after) {
            auto found = before.find(key);
            if (found == before.end() || !(found->second == value)) changed.insert(key);
        }
        for (const auto& [key, value] : before) {
            if (after.count(key) == 0) changed.insert(key);
        }
        return changed;
    }
};

TEST_F(SettingsPanesTest, ShortcutsPaneWritesTheActivationAndFeedbackPreferences) {
    vantoril::testing::RecordingShortcutStore recorder;
    ShortcutSettingsPane pane(preferences, recorder);
    pane.show();
    const auto before = stored();
    EXPECT_EQ(pane.activationPicker()->currentText(), "Hold to record");
    EXPECT_EQ(pane.activationCaption()->text(), "Recording stops when the shortcut is released.");
    EXPECT_TRUE(pane.indicatorToggle()->isChecked());
    EXPECT_TRUE(pane.cueToggle()->isChecked());

    pane.activationPicker()->activated(1);
    EXPECT_EQ(preferences.activationBehavior(), CaptureActivationBehavior::toggle);
    EXPECT_EQ(pane.activationCaption()->text(), "Press once to start, then press the same shortcut again to finish.");
    EXPECT_EQ(interactionChanges, 1);
    pane.activationPicker()->activated(1);  // the same option again
    EXPECT_EQ(interactionChanges, 1);

    pane.indicatorToggle()->click();
    EXPECT_FALSE(preferences.showActivationIndicator());
    EXPECT_EQ(interactionChanges, 2);
    pane.cueToggle()->click();
    EXPECT_FALSE(preferences.playsRecordingCue());
    EXPECT_EQ(interactionChanges, 2);

    EXPECT_EQ(changedSince(before),
              (std::set<std::string>{"preferences.activationBehavior", "preferences.showActivationIndicator",
                                     "preferences.playsRecordingCue"}));
    auto next = reread();
    EXPECT_EQ(next->activationBehavior(), CaptureActivationBehavior::toggle);
    EXPECT_FALSE(next->showActivationIndicator());
    EXPECT_FALSE(next->playsRecordingCue());
    ShortcutSettingsPane again(*next, recorder);
    EXPECT_EQ(again.activationPicker()->currentText(), "Press to start or stop");
    EXPECT_FALSE(again.indicatorToggle()->isChecked());
}

TEST_F(SettingsPanesTest, MicrophonePaneRefreshesInputsAndWritesThePlaybackBehaviour) {
    PanePreferences microphones(preferences);
    microphones.devices = {{"usb-1", "A microphone with a very long name that would not fit in the picker", false}};
    preferences.setInputDeviceUID(std::string("usb-1"));
    MicrophoneSettingsPane pane(preferences, microphones);
    pane.show();
    const auto before = stored();
    EXPECT_EQ(pane.picker()->width(), 260);
    EXPECT_EQ(pane.playbackPicker()->currentText(), "Pause");
    EXPECT_EQ(pane.playbackCaption()->text(),
              "Pauses current music and video. If no media player reports what is playing, Vantoril mutes output "
              "instead. Applies only to microphone-only recording.");
    QTest::mouseClick(pane.refreshButton(), Qt::LeftButton);
    EXPECT_EQ(microphones.refreshes, 1);

    const std::pair<PlaybackBehavior, const char*> options[] = {
        {PlaybackBehavior::lowerVolume, "Keeps playback running quietly while the microphone records."},
        {PlaybackBehavior::mute, "Keeps playback running silently while the microphone records."},
        {PlaybackBehavior::keepPlaying, "Leaves computer playback unchanged."},
    };
    for (const auto& [behavior, help] : options) {
        pane.playbackPicker()->activated(static_cast<int>(behavior));
        EXPECT_EQ(preferences.playbackBehavior(), behavior);
        EXPECT_EQ(pane.playbackCaption()->text(),
                  QString::fromUtf8(help) + " Applies only to microphone-only recording.");
    }
    EXPECT_EQ(changedSince(before), std::set<std::string>{"preferences.playbackBehavior"});
    EXPECT_EQ(reread()->playbackBehavior(), PlaybackBehavior::keepPlaying);
    EXPECT_EQ(preferences.inputDeviceUID(), std::optional<std::string>("usb-1"));
}

class MemoryRules final : public AppRulesActions {
public:
    std::vector<AppRule> rules() const override { return list; }
    std::optional<std::string> modeName(const std::string& id) const override {
        if (id == "custom.calls") return "Calls";
        return std::nullopt;
    }
    std::optional<AppRule> currentAppRule() const override { return current; }
    void saveRule(const AppRule& rule) override { saved.push_back(rule); }
    void deleteRule(const base::UUID& id) override { deleted.push_back(id); }
    void setChangeHandler(std::function<void()> handler) override { onChange = std::move(handler); }
    std::vector<AppRule> list;
    std::optional<AppRule> current;
    std::vector<AppRule> saved;
    std::vector<base::UUID> deleted;
    std::function<void()> onChange;
};

AppRule rule(std::string name, std::optional<std::string> profile = std::nullopt) {
    AppRule r;
    r.id = base::UUID::random();
    r.applicationName = name;
    r.bundleIdentifier = "org.example." + name;
    r.modeProfileID = std::move(profile);
    r.language = vantoril::core::SpeechLanguage::english;
    return r;
}

TEST_F(SettingsPanesTest, AppsPaneListsEditsAndDeletesRules) {
    MemoryRules rules;
    std::vector<AppRule> opened;
    std::function<void(const AppRule&)> saveFromEditor;
    AppRulesSettingsPane pane(rules, [&](QWidget*, const AppRule& r, std::function<void(const AppRule&)> save) {
        opened.push_back(r);
        saveFromEditor = std::move(save);
    });
    pane.show();
    ASSERT_TRUE(pane.emptyState());
    EXPECT_EQ(pane.emptyState()->findChild<QLabel*>(QStringLiteral("title"))->text(), "No app rules");
    QTest::mouseClick(pane.addButton(), Qt::LeftButton);  // no contextual application
    EXPECT_TRUE(opened.empty());

    const AppRule alpha = rule("Alpha", "custom.gone");
    rules.list = {alpha, rule("beta", "custom.calls")};
    rules.onChange();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto rows = pane.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(pane.emptyState());
    EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("name"))->text(), "Alpha");
    EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("summary"))->text(),
              "Dictation \u00b7 Global timing \u00b7 English \u00b7 Automatic model");
    EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("summary"))->text(),
              "Calls \u00b7 Global timing \u00b7 English \u00b7 Automatic model");

    // The last active application already has a rule: that one opens.
    rules.current = alpha;
    QTest::mouseClick(pane.addButton(), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].id, alpha.id);
    saveFromEditor(opened[0]);
    ASSERT_EQ(rules.saved.size(), 1u);
    EXPECT_EQ(rules.saved[0].id, alpha.id);

    QTest::mouseClick(rows[1]->findChild<QPushButton*>(QStringLiteral("edit")), Qt::LeftButton);
    EXPECT_EQ(opened.back().applicationName, "beta");
    QTest::mouseClick(rows[0]->findChild<QPushButton*>(QStringLiteral("delete")), Qt::LeftButton);
    EXPECT_EQ(rules.deleted, std::vector<base::UUID>{alpha.id});
}

TEST_F(SettingsPanesTest, AppearancePaneWritesItsFourPreferencesAndDimsTheSwatches) {
    AppearanceSettingsPane pane(preferences);
    pane.show();
    const auto before = stored();
    ASSERT_EQ(pane.appearanceSegments().size(), 3u);
    EXPECT_TRUE(pane.appearanceSegments()[0]->isChecked());
    ASSERT_EQ(pane.swatches().size(), 6u);
    EXPECT_TRUE(pane.swatches()[0]->isChecked());
    EXPECT_EQ(pane.swatches()[0]->toolTip(), "Cobalt");
    EXPECT_EQ(pane.accentCaption()->text(), "Cobalt \u00b7 used for selection, links, and status.");
    EXPECT_FALSE(pane.systemAccentToggle()->isChecked());
    EXPECT_TRUE(pane.redRecordingToggle()->isChecked());
    EXPECT_EQ(pane.previewPillColor(), resolve(Palette::recording, pane.palette()));

    QTest::mouseClick(pane.appearanceSegments()[2], Qt::LeftButton);
    EXPECT_EQ(preferences.appearance(), AppearancePreference::dark);
    QTest::mouseClick(pane.swatches()[4], Qt::LeftButton);
    EXPECT_EQ(preferences.accentTheme(), AccentTheme::claret);
    EXPECT_TRUE(pane.swatches()[4]->isChecked());
    EXPECT_FALSE(pane.swatches()[0]->isChecked());
    EXPECT_EQ(pane.accentCaption()->text(), "Claret \u00b7 used for selection, links, and status.");

    pane.systemAccentToggle()->click();
    EXPECT_TRUE(preferences.usesSystemAccent());
    EXPECT_FALSE(pane.swatchRow()->isEnabled());
    EXPECT_DOUBLE_EQ(static_cast<QGraphicsOpacityEffect*>(pane.swatchRow()->graphicsEffect())->opacity(), 0.4);
    EXPECT_EQ(pane.accentCaption()->text(), "Vantoril follows the accent colour of your desktop.");
    QTest::mouseClick(pane.swatches()[1], Qt::LeftButton);  // ignored while dimmed
    EXPECT_EQ(preferences.accentTheme(), AccentTheme::claret);
    EXPECT_TRUE(pane.swatches()[4]->isChecked());  // the ring stays on the stored theme

    pane.redRecordingToggle()->click();
    EXPECT_FALSE(preferences.redRecordingIndicator());
    EXPECT_EQ(pane.previewPillColor(), accentColor(AccentStyle::system(), pane.palette()));
    pane.systemAccentToggle()->click();
    EXPECT_EQ(pane.previewPillColor(), accentColor(AccentStyle::theme(AccentTheme::claret), pane.palette()));
    EXPECT_DOUBLE_EQ(static_cast<QGraphicsOpacityEffect*>(pane.swatchRow()->graphicsEffect())->opacity(), 1.0);

    EXPECT_EQ(changedSince(before),
              (std::set<std::string>{"preferences.appearance", "preferences.accentTheme",
                                     "preferences.usesSystemAccent", "preferences.redRecordingIndicator"}));
    auto next = reread();
    EXPECT_EQ(next->appearance(), AppearancePreference::dark);
    EXPECT_EQ(next->accentTheme(), AccentTheme::claret);
    EXPECT_FALSE(next->usesSystemAccent());
    EXPECT_FALSE(next->redRecordingIndicator());
}

TEST_F(SettingsPanesTest, AboutPaneShowsTheVersionAndReadsTheNoticesEachTimeTheSheetOpens) {
    const auto notices = dir / "ThirdPartyNotices.txt";
    int checks = 0;
    AboutSettingsPane pane(AboutInformation{"1.4", std::nullopt, "0123456789abcdef", notices, [&] { ++checks; }});
    pane.show();
    EXPECT_EQ(pane.versionLabel()->text(), "Version 1.4 (local)");
    EXPECT_TRUE(pane.runtimeCaption()->text().startsWith("Ossavin 01234567 \u00b7 Apache-2.0 runtime\n"));
    QTest::mouseClick(pane.updateButton(), Qt::LeftButton);
    EXPECT_EQ(checks, 1);

    auto openParagraphs = [&] {
        QTest::mouseClick(pane.noticesButton(), Qt::LeftButton);
        NoticesDialog* dialog = pane.noticesDialog();
        EXPECT_TRUE(dialog);
        std::vector<QString> texts;
        if (!dialog) return texts;
        for (auto* label : dialog->paragraphLabels()) texts.push_back(label->text());
        QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_FALSE(pane.noticesDialog());
        return texts;
    };
    EXPECT_EQ(openParagraphs(), std::vector<QString>{"The third-party notices ship with packaged builds of Vantoril."});
    std::ofstream(notices) << "libA <b>MIT</b>\n\n\nlibB";
    EXPECT_EQ(openParagraphs(), (std::vector<QString>{"libA <b>MIT</b>", "libB"}));
}

}  // namespace
