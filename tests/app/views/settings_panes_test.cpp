// The Shortcuts, Microphone, Apps, Appearance and About panes on the
// offscreen platform over real preferences in a private folder: each
// control changes exactly its preference, and captions follow.

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTest>
#include <fstream>
#include <set>

#include "app/presenters/preferences_microphone_settings.h"
#include "app/presenters/settings_pane_texts.h"
#include "app/views/application_icon.h"
#include "app/views/focus_wheel_combo_box.h"
#include "app/views/microphone_picker_view.h"
#include "app/views/settings_panes.h"
#include "app/views/shell_colors.h"
#include "base/json/parse.h"
#include "platform/defaults/user_defaults.h"
#include "support/common/temp_dir.h"
#include "support/qt/large_notices.h"
#include "support/qt/recording_shortcut_store.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;

// Microphone settings over the real preferences, with the device list and the refresh replaced by
// plain members. Neither override calls the base class, so a test decides which inputs exist and
// does not depend on the machine's audio hardware.
class PanePreferences : public vantoril::app::PreferencesMicrophoneSettings {
public:
    using PreferencesMicrophoneSettings::PreferencesMicrophoneSettings;
    const std::vector<vantoril::capture::AudioInputDevice>& inputDevices() const override { return devices; }
    // Counts the request and leaves `devices` alone, so the list the pane sees stays as the test
    // set it.
    void refreshInputDevices() override { ++refreshes; }
    std::vector<vantoril::capture::AudioInputDevice> devices;
    int refreshes = 0;
};

// Members are built in declaration order and destroyed in reverse: the folder must exist before
// the defaults file is named in it, and the defaults before the preferences built on them. Keep
// that order when adding members.
class SettingsPanesTest : public ::testing::Test {
protected:
    // Comes first because Qt needs an application object before the first widget is created.
    QApplication& application = vantoril::testing::testApplication();
    test_support::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    AppPreferences preferences{defaults};
    int interactionChanges = 0;

    // The count rises once for each onInteractionChange callback, so a test can tell a change that
    // reports itself from one that is merely stored.
    SettingsPanesTest() {
        preferences.onInteractionChange = [this] { ++interactionChanges; };
    }
    // The stored values as the next launch reads them.
    std::unique_ptr<AppPreferences> reread() {
        // A second store opened on the same file gives what was written there, not what the first
        // store holds in memory. The fixture keeps it alive for the returned preferences. Another
        // call replaces it, so finish with one result before asking for the next.
        rereadDefaults = std::make_unique<platform::UserDefaults>(dir / "defaults.json");
        return std::make_unique<AppPreferences>(*rereadDefaults);
    }
    std::unique_ptr<platform::UserDefaults> rereadDefaults;

    // The stored keys and values as the defaults file holds them now.
    base::json::Value::Object stored() const {
        // A file that does not exist yet yields no characters, and empty text becomes an empty
        // object instead of going to the parser. Tests call this straight after a change without
        // waiting, so they need a preference to be in the file once its setter returns.
        std::ifstream in(dir / "defaults.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.empty()) return {};
        return base::json::parse(text).asObject();
    }
    // The keys whose stored value differs from before.
    std::set<std::string> changedSince(const base::json::Value::Object& before) const {
        // Compares in both directions: the first loop finds added and altered keys, the second
        // finds removed ones. With {a:1, b:2} before and {a:1, c:3} now, the first loop adds c,
        // the second adds b, and a is left out.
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
    // Taken after the pane is built and shown, so the comparison at the end covers what the
    // controls write.
    const auto before = stored();
    EXPECT_EQ(pane.activationPicker()->currentText(), "Hold to record");
    EXPECT_EQ(pane.activationCaption()->text(), "Recording stops when the shortcut is released.");
    EXPECT_TRUE(pane.indicatorToggle()->isChecked());
    EXPECT_TRUE(pane.cueToggle()->isChecked());

    // Emitting the signal runs the pane's handler as a user's choice would, without opening the
    // popup. It does not move the combo box's own current index, so the checks look at the
    // preference and the caption.
    pane.activationPicker()->activated(1);
    EXPECT_EQ(preferences.activationBehavior(), CaptureActivationBehavior::toggle);
    EXPECT_EQ(pane.activationCaption()->text(), "Press once to start, then press the same shortcut again to finish.");
    EXPECT_EQ(interactionChanges, 1);
    pane.activationPicker()->activated(1);  // the same option again
    // Qt emits activated even when the user picks the item already chosen, so this happens in real
    // use. The count staying at 1 shows that an unchanged value is not announced again.
    EXPECT_EQ(interactionChanges, 1);

    pane.indicatorToggle()->click();
    EXPECT_FALSE(preferences.showActivationIndicator());
    EXPECT_EQ(interactionChanges, 2);
    pane.cueToggle()->click();
    EXPECT_FALSE(preferences.playsRecordingCue());
    // The cue is stored but is not an interaction change, so the count stays at 2 although the
    // preference has just changed.
    EXPECT_EQ(interactionChanges, 2);

    EXPECT_EQ(changedSince(before),
              (std::set<std::string>{"preferences.activationBehavior", "preferences.showActivationIndicator",
                                     "preferences.playsRecordingCue"}));
    auto next = reread();
    EXPECT_EQ(next->activationBehavior(), CaptureActivationBehavior::toggle);
    EXPECT_FALSE(next->showActivationIndicator());
    EXPECT_FALSE(next->playsRecordingCue());
    // A pane built on the reread preferences must take its first state from them: the picker and
    // the toggle show the earlier choices without any signal being sent.
    ShortcutSettingsPane again(*next, recorder);
    EXPECT_EQ(again.activationPicker()->currentText(), "Press to start or stop");
    EXPECT_FALSE(again.indicatorToggle()->isChecked());
}

TEST_F(SettingsPanesTest, MicrophonePaneRefreshesInputsAndWritesThePlaybackBehaviour) {
    PanePreferences microphones(preferences);
    // The long name is there for the width check below: the picker must stay 260 wide whatever the
    // device is called.
    microphones.devices = {{"usb-1", "A microphone with a very long name that would not fit in the picker", false}};
    preferences.setInputDeviceUID(std::string("usb-1"));
    MicrophoneSettingsPane pane(preferences, microphones);
    pane.show();
    // Taken after the input device is set, so that key does not count as a change made by the
    // pane.
    const auto before = stored();
    EXPECT_EQ(pane.picker()->width(), 260);
    EXPECT_EQ(pane.playbackPicker()->currentText(), "Pause");
    EXPECT_EQ(pane.playbackCaption()->text(),
              "Pauses current music and video. If no media player reports what is playing, Vantoril mutes output "
              "instead. Applies only to microphone-only recording.");
    QTest::mouseClick(pane.refreshButton(), Qt::LeftButton);
    // The count starts at 0 and is not reset after show(), so 1 also means that building and
    // showing the pane asked for no refresh.
    EXPECT_EQ(microphones.refreshes, 1);

    const std::pair<PlaybackBehavior, const char*> options[] = {
        {PlaybackBehavior::lowerVolume, "Keeps playback running quietly while the microphone records."},
        {PlaybackBehavior::mute, "Keeps playback running silently while the microphone records."},
        {PlaybackBehavior::keepPlaying, "Leaves computer playback unchanged."},
    };
    for (const auto& [behavior, help] : options) {
        // The enum value serves as the row number, so the picker's rows must keep the order of
        // PlaybackBehavior. Reordering one without the other stores the wrong behaviour and fails
        // here.
        pane.playbackPicker()->activated(static_cast<int>(behavior));
        EXPECT_EQ(preferences.playbackBehavior(), behavior);
        EXPECT_EQ(pane.playbackCaption()->text(),
                  QString::fromUtf8(help) + " Applies only to microphone-only recording.");
    }
    EXPECT_EQ(changedSince(before), std::set<std::string>{"preferences.playbackBehavior"});
    // keepPlaying is the last option in the loop, so it is the value left in the file.
    EXPECT_EQ(reread()->playbackBehavior(), PlaybackBehavior::keepPlaying);
    EXPECT_EQ(preferences.inputDeviceUID(), std::optional<std::string>("usb-1"));
}

// Rules held in memory. Saves and deletions are recorded but not applied to `list`, and neither
// calls the change handler. A test that wants the pane to see new rules sets `list` and calls
// onChange itself.
class MemoryRules final : public AppRulesActions {
public:
    std::vector<AppRule> rules() const override { return list; }
    // One id has a name; any other gives nullopt, which is how a rule can point to a mode that no
    // longer exists.
    std::optional<std::string> modeName(const std::string& id) const override {
        if (id == "custom.calls") return "Calls";
        return std::nullopt;
    }
    std::optional<AppRule> currentAppRule() const override { return current; }
    void saveRule(const AppRule& rule) override { saved.push_back(rule); }
    void deleteRule(const base::UUID& id) override { deleted.push_back(id); }
    // Kept so the test can play the part of a store announcing a change. Calling onChange before a
    // pane has set it would throw, because an empty std::function cannot be called.
    void setChangeHandler(std::function<void()> handler) override { onChange = std::move(handler); }
    std::vector<AppRule> list;
    std::optional<AppRule> current;
    std::vector<AppRule> saved;
    std::vector<base::UUID> deleted;
    std::function<void()> onChange;
};

// Builds a rule with a fresh id, so two rules never match by accident. rule("beta") gets the
// bundle identifier "org.example.beta". Fields not set here keep their defaults, which the row
// summaries show as "Global timing" and "Automatic model".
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
    // Stands in for the rule editor: it notes which rule was opened and keeps the save callback,
    // so the test ends an edit by calling saveFromEditor instead of driving a dialog. The callback
    // is empty until a rule has been opened.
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
    // processEvents() called outside an event loop does not carry out deleteLater(). Delivering
    // those events here removes widgets the pane has replaced, so the lookups below find the new
    // rows and no empty state.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto rows = pane.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(pane.emptyState());
    EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("name"))->text(), "Alpha");
    // Alpha's mode "custom.gone" has no name in modeName(), so its summary falls back to
    // "Dictation", while beta's "custom.calls" reads "Calls".
    EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("summary"))->text(),
              "Dictation \u00b7 Global timing \u00b7 English \u00b7 Automatic model");
    EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("summary"))->text(),
              "Calls \u00b7 Global timing \u00b7 English \u00b7 Automatic model");

    // The last active application already has a rule: that one opens.
    rules.current = alpha;
    QTest::mouseClick(pane.addButton(), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].id, alpha.id);
    // Calling the callback takes the place of pressing Save in the editor; the rule must arrive in
    // saveRule with its id unchanged, or it would become a second rule for the application.
    saveFromEditor(opened[0]);
    ASSERT_EQ(rules.saved.size(), 1u);
    EXPECT_EQ(rules.saved[0].id, alpha.id);

    // `rows` was fetched before the save. Its pointers are still good because MemoryRules
    // announces neither saves nor deletions, so the pane is not told to rebuild. If the fake
    // called onChange, the rows would have to be fetched again.
    QTest::mouseClick(rows[1]->findChild<QPushButton*>(QStringLiteral("edit")), Qt::LeftButton);
    EXPECT_EQ(opened.back().applicationName, "beta");
    QTest::mouseClick(rows[0]->findChild<QPushButton*>(QStringLiteral("delete")), Qt::LeftButton);
    // One click on delete reaches deleteRule directly, with no confirmation step in between.
    EXPECT_EQ(rules.deleted, std::vector<base::UUID>{alpha.id});
}

// Each swatch is drawn where it takes clicks: the centre of its button shows
// its colour, in the settings window's scrolled page at its default size.
TEST_F(SettingsPanesTest, AccentSwatchesAreDrawnWhereTheyTakeClicks) {
    QScrollArea page;
    page.setWidgetResizable(true);
    auto* pane = new AppearanceSettingsPane(preferences);
    // The scroll area takes ownership of the pane, so it is not deleted here.
    page.setWidget(pane);
    page.resize(660, 560);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // One picture, taken before the first click, serves all swatches, so the selection moving from
    // swatch to swatch cannot affect the colours compared.
    const QImage shot = page.grab().toImage();
    ASSERT_EQ(pane->swatches().size(), kAccentThemes.size());
    for (std::size_t i = 0; i < kAccentThemes.size(); ++i) {
        SCOPED_TRACE(i);
        QPushButton* swatch = pane->swatches()[i];
        const QColor colour = resolve(accentColor(kAccentThemes[i]), pane->palette());
        // mapTo gives logical coordinates, used here as pixel positions in the picture; the two
        // agree at a device pixel ratio of 1.
        const QColor drawn = shot.pixelColor(swatch->mapTo(&page, swatch->rect().center()));
        // Adds up the differences of the three channels and allows 6 in total for rounding while
        // drawing: 2 + 2 + 2 passes, 7 in a single channel does not.
        EXPECT_LE(std::abs(drawn.red() - colour.red()) + std::abs(drawn.green() - colour.green()) +
                      std::abs(drawn.blue() - colour.blue()),
                  6)
            << drawn.name().toStdString() << " where " << colour.name().toStdString() << " belongs";
        // And a click there picks it.
        QTest::mouseClick(swatch, Qt::LeftButton, {}, swatch->rect().center());
        EXPECT_EQ(preferences.accentTheme(), kAccentThemes[i]);
    }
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
    // With the red recording toggle on, the preview pill has the recording colour whatever the
    // accent is. The later steps turn it off and follow the pill through both accent sources.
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
    // Dimmed: drawn faint, where it was.
    {
        const QImage shot = pane.grab().toImage();
        const QColor claret = resolve(accentColor(AccentTheme::claret), pane.palette());
        // The swatch's centre is compared twice: it must differ from full claret, so it is faded,
        // and from a point 2 pixels inside the row's right edge, taken as background, so it has
        // not vanished.
        const QColor drawn = shot.pixelColor(pane.swatches()[4]->mapTo(&pane, pane.swatches()[4]->rect().center()));
        EXPECT_NE(drawn, claret);
        EXPECT_NE(drawn, shot.pixelColor(pane.swatchRow()->mapTo(&pane, QPoint(pane.swatchRow()->width() - 2, 2))));
    }
    EXPECT_EQ(pane.accentCaption()->text(), "Vantoril follows the accent colour of your desktop.");
    QTest::mouseClick(pane.swatches()[1], Qt::LeftButton);  // ignored while dimmed
    EXPECT_EQ(preferences.accentTheme(), AccentTheme::claret);
    EXPECT_TRUE(pane.swatches()[4]->isChecked());  // the ring stays on the stored theme

    pane.redRecordingToggle()->click();
    EXPECT_FALSE(preferences.redRecordingIndicator());
    // With red off the pill follows the accent: the system's while that toggle is on, and the
    // stored theme once it is off again. Claret returns there because using the system accent did
    // not overwrite the chosen theme.
    EXPECT_EQ(pane.previewPillColor(), accentColor(AccentStyle::system(), pane.palette()));
    pane.systemAccentToggle()->click();
    EXPECT_EQ(pane.previewPillColor(), accentColor(AccentStyle::theme(AccentTheme::claret), pane.palette()));
    EXPECT_TRUE(pane.swatchRow()->isEnabled());

    // The system accent was switched on and off again and ends at false, as it began, yet it
    // counts as changed: its key was not in the file before and is now stored there explicitly.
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
    // A path with no file behind it yet, so the first opening below meets a missing file and the
    // second one a real file.
    const auto notices = dir / "ThirdPartyNotices.txt";
    int checks = 0;
    AboutSettingsPane pane(AboutInformation{"1.4", std::nullopt, "0123456789abcdef", notices, [&] { ++checks; }});
    pane.show();
    // The absent second value is shown as "(local)", and the runtime's 0123456789abcdef is cut to
    // its first eight characters, 01234567.
    EXPECT_EQ(pane.versionLabel()->text(), "Version 1.4 (local)");
    EXPECT_TRUE(pane.runtimeCaption()->text().startsWith("Ossavin 01234567 \u00b7 Apache-2.0 runtime\n"));
    QTest::mouseClick(pane.updateButton(), Qt::LeftButton);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(pane.updatesCaption(), nullptr);
    // Without an update controller nothing is offered that would do nothing.
    AboutSettingsPane packaged(AboutInformation{"1.4", std::nullopt, "0123456789abcdef", notices, {}});
    // The empty callback decides this: the button is not created at all and a caption takes its
    // place, whereas the pane above has the button and no caption.
    EXPECT_EQ(packaged.updateButton(), nullptr);
    ASSERT_NE(packaged.updatesCaption(), nullptr);
    EXPECT_EQ(packaged.updatesCaption()->text(), "Updates come from your package manager.");

    // Opens the sheet, reads its text and closes it with Done, so each call is a complete opening.
    // It uses EXPECT and an explicit return because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    auto openText = [&] {
        QTest::mouseClick(pane.noticesButton(), Qt::LeftButton);
        NoticesDialog* dialog = pane.noticesDialog();
        EXPECT_TRUE(dialog);
        if (!dialog) return QString();
        QString text = dialog->textView()->toPlainText();
        QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_FALSE(pane.noticesDialog());
        return text;
    };
    EXPECT_EQ(openText(), "The third-party notices ship with packaged builds of Vantoril.");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the sheet opens. The same pane then shows the new text, so nothing is kept from
    // the first opening. The tags appear literally, and the run of three line breaks comes out as
    // one blank line.
    std::ofstream(notices) << "libA <b>MIT</b>\n\n\nlibB";
    EXPECT_EQ(openText(), "libA <b>MIT</b>\n\nlibB");
}

TEST_F(SettingsPanesTest, NoticesSheetShowsAFileTheSizeOfTheInstalledOneInOneReadOnlyView) {
    const auto notices = dir / "ThirdPartyNotices.txt";
    const std::string text = vantoril::testing::largeNoticesText();
    // Guards the test's purpose: if the generated text ever shrank, the checks below would no
    // longer cover a large file.
    ASSERT_GT(text.size(), 400'000u);
    std::ofstream(notices, std::ios::binary) << text;
    AboutSettingsPane pane(AboutInformation{std::nullopt, std::nullopt, "0123456789abcdef", notices, {}});
    pane.show();
    QTest::mouseClick(pane.noticesButton(), Qt::LeftButton);
    NoticesDialog* dialog = pane.noticesDialog();
    ASSERT_TRUE(dialog);

    // Every paragraph, in order and as often as it occurs, in the one view;
    // the only labels left are the title and the crash-reporting caption.
    const auto expected = noticeParagraphs(text);
    // Fixes the number of paragraphs, so the loop below cannot pass by comparing two empty lists.
    ASSERT_EQ(expected.size(), 900u);
    // The view separates paragraphs with one blank line, so splitting there gives them back one by
    // one. The sizes are checked before the loop because it indexes `shown` by positions in
    // `expected`.
    const QStringList shown = dialog->textView()->toPlainText().split(QStringLiteral("\n\n"));
    ASSERT_EQ(shown.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(shown[static_cast<qsizetype>(i)].toStdString(), expected[i]) << "paragraph " << i;
    }
    EXPECT_EQ(dialog->findChildren<QPlainTextEdit*>().size(), 1);
    EXPECT_EQ(dialog->findChildren<QLabel*>().size(), 2);
    EXPECT_TRUE(dialog->textView()->isReadOnly());
    EXPECT_TRUE(dialog->textView()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    // The one document finds text anywhere in the notices.
    EXPECT_TRUE(dialog->textView()->find(QStringLiteral("Indented licence line 898")));

    // Return, even with the text focused, is the default action: Done.
    dialog->textView()->setFocus();
    // Sent to the text view, not to the button: the read-only view must let Return through to the
    // dialog for the sheet to close.
    QTest::keyClick(dialog->textView(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(pane.noticesDialog());
}

TEST_F(SettingsPanesTest, NoticesSheetFallsBackOnlyForAMissingOrUnreadableFile) {
    const std::string fallback = "The third-party notices ship with packaged builds of Vantoril.";
    // The bytes 0xFF and 0xFE never occur in UTF-8, and one bad paragraph rejects the whole file:
    // even the valid "libA" is not shown. An empty file is readable, so it shows nothing instead
    // of the fallback.
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // absent: no file
        std::string shown;
    } cases[] = {
        {"missing", std::nullopt, fallback},
        {"invalid UTF-8", std::string("libA\n\n\xff\xfe licence"), fallback},
        {"empty", std::string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto notices = dir / (std::string(c.name) + ".txt");
        // Absent contents create no file, while an empty string creates one of zero bytes; that
        // difference separates the first case from the last.
        if (c.contents) std::ofstream(notices, std::ios::binary) << *c.contents;
        AboutSettingsPane pane(AboutInformation{std::nullopt, std::nullopt, "0123456789abcdef", notices, {}});
        QTest::mouseClick(pane.noticesButton(), Qt::LeftButton);
        ASSERT_TRUE(pane.noticesDialog());
        EXPECT_EQ(pane.noticesDialog()->textView()->toPlainText().toStdString(), c.shown);
    }
}

// A private icon theme search path for one test; Qt's theme lookup is the
// process's, so the previous one comes back afterwards.
class AboutIconThemeTest : public SettingsPanesTest {
protected:
    // Read while the fixture is being built, before a test body can call useTheme, so these are
    // the values from before the test.
    const QStringList previousPaths = QIcon::themeSearchPaths();
    const QString previousTheme = QIcon::themeName();

    // A destructor runs even when an ASSERT ends the test early, so the process-wide theme is put
    // back for the tests that follow.
    ~AboutIconThemeTest() override {
        QIcon::setThemeSearchPaths(previousPaths);
        QIcon::setThemeName(previousTheme);
    }
    // A hicolor theme under the test folder, holding the application's icon
    // as a solid square of `color` when `color` is valid, in one size
    // smaller than the pane shows.
    void useTheme(const QColor& color) {
        const auto hicolor = dir / "icons" / "hicolor";
        std::filesystem::create_directories(hicolor / "48x48" / "apps");
        // Qt takes a folder as an icon theme by its index.theme, and looks in the directories
        // listed there. It is written even when no icon is, so the theme then exists but lacks the
        // application's icon.
        std::ofstream(hicolor / "index.theme")
            << "[Icon Theme]\nName=hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n";
        if (color.isValid()) {
            QImage square(48, 48, QImage::Format_ARGB32);
            square.fill(color);
            ASSERT_TRUE(square.save(
                QString::fromStdString((hicolor / "48x48" / "apps" / "app.vantoril.Vantoril.png").string())));
        }
        // Replaces the search path instead of adding to it, so icon themes installed on the
        // machine are not searched.
        QIcon::setThemeSearchPaths({QString::fromStdString((dir / "icons").string())});
        QIcon::setThemeName(QStringLiteral("hicolor"));
    }
    // Checks the label's name and size, then returns its picture. The size is 96 x 96 in logical
    // units, and the picture may have more pixels on a scaled screen, so callers measure from
    // image.width(). A missing label gives a null image, which callers check first.
    QImage shownIcon(const AboutSettingsPane& pane) const {
        auto* icon = pane.findChild<QLabel*>(QStringLiteral("appIcon"));
        EXPECT_TRUE(icon);
        if (!icon) return {};
        EXPECT_EQ(icon->accessibleName(), "Vantoril app icon");
        EXPECT_EQ(icon->size(), QSize(96, 96));
        EXPECT_EQ(icon->pixmap().deviceIndependentSize(), QSizeF(96, 96));
        return icon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    }
};

TEST_F(AboutIconThemeTest, AboutPaneShowsTheThemesApplicationIcon) {
    useTheme(QColor(0x20, 0xa0, 0x40));
    AboutSettingsPane pane(AboutInformation{std::nullopt, std::nullopt, "0123456789abcdef", {}, {}});
    const QImage image = shownIcon(pane);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(0x20, 0xa0, 0x40));
    // The corner shows that the 48-pixel icon was enlarged to fill the label. Merely centred in 96
    // pixels it would cover 24 to 71 and leave (1, 1) empty.
    EXPECT_EQ(image.pixelColor(1, 1), QColor(0x20, 0xa0, 0x40));
}

TEST_F(AboutIconThemeTest, WithoutAThemeIconTheAboutPaneDrawsTheTrayGlyphInTheIconsColour) {
    // An invalid colour leaves the theme without an icon, which forces the drawn glyph.
    useTheme(QColor());
    AboutSettingsPane pane(AboutInformation{std::nullopt, std::nullopt, "0123456789abcdef", {}, {}});
    const QImage image = shownIcon(pane);
    ASSERT_FALSE(image.isNull());
    // In 18-point glyph units: the middle bar at x 9 is cut out of the disc,
    // the disc shows between the bars, the square's corners stay clear.
    const double unit = image.width() / 18.0;
    // Turns glyph units into a pixel, rounding down. At 96 pixels a unit is 5.33, so (9, 9) reads
    // pixel (48, 48), (0.3, 0.3) reads (1, 1) and (17.7, 17.7) reads (94, 94), still inside the
    // picture.
    auto at = [&](double x, double y) { return image.pixelColor(int(x * unit), int(y * unit)); };
    EXPECT_EQ(at(9, 9).alpha(), 0);
    EXPECT_EQ(at(2.5, 9), kApplicationIconColor);
    EXPECT_EQ(at(9, 2.5), kApplicationIconColor);
    EXPECT_EQ(at(0.3, 0.3).alpha(), 0);
    EXPECT_EQ(at(17.7, 17.7).alpha(), 0);
}

}  // namespace
