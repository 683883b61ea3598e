/*
 * Drives a Home page, and the rule editor it opens, with real widgets and checks what the user
 * would see. Fixture tests build the page over a hand-made source and an actions recorder, change
 * a plain field of the source, call the matching change method on the page, then read the widgets
 * back. That order matters, because the change calls carry no data. Work the page starts comes
 * back as recorded calls, and a rule save stays open until the test runs its stored completion.
 * The last two tests build the editor alone and read the finished rule from its save callback.
 */
#include "base/concurrency/manual_executor.h"
#include "app/views/home_page.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <fstream>

#include "app/views/app_rule_editor_view.h"
#include "app/views/capture_header_view.h"
#include "app/views/home_cards_view.h"
#include "app/views/live_level_waveform_view.h"
#include "app/views/shell_colors.h"
#include "support/common/temp_dir.h"
#include "support/home/home_actions_recorder.h"
#include "support/qt/clipped_texts.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;
using MenuPhase = MenuCapturePhase;

// The store's side of the page, as plain fields; the work it starts is
// written down, and rule saves wait for the test to answer them.
struct HomeTestSource : HomePageSource {
    MenuCapturePhase phase() const override { return currentPhase; }
    std::string failureMessage() const override { return failure; }
    // Phase and failure text are laid over the header fields on each call, so a test sets them in
    // one place and the header cannot disagree with phase().
    CaptureHeaderInput captureHeader() const override {
        CaptureHeaderInput input = header;
        input.phase = currentPhase;
        input.failureMessage = failure;
        return input;
    }
    // Fixed, so the tint check can compute the expected colour from this same call.
    AccentStyle accent() const override { return AccentStyle::theme(AccentTheme::evergreen); }
    float rmsLevel() const override { return 0.2f; }
    HomeCards cards() const override { return homeCards; }
    SetupBarState setupBar() const override {
        SetupBarState state;
        state.profile = CaptureModeProfile::builtIns(vantoril::capture::AudioCaptureSource::microphone).front();
        return state;
    }
    SetupBarMenus setupBarMenus() const override { return {}; }
    std::vector<CaptureModeProfile> modeProfiles() const override {
        return CaptureModeProfile::builtIns(vantoril::capture::AudioCaptureSource::microphone);
    }
    std::vector<vantoril::core::SpeechModelDescriptor> modelCatalogue() const override { return {}; }
    void transcribeFile(const std::filesystem::path& file) override { transcribed.push_back(file); }
    // There is one slot for the completion: a second save replaces the first one's callback, so a
    // test answers a save before it starts another.
    void saveRule(const AppRule& rule, std::function<void(std::optional<std::string>)> finished) override {
        savedRules.push_back(rule);
        pendingSave = std::move(finished);
    }

    // Changing this alone does not tell the page; the fixture's setPhase does both steps.
    MenuCapturePhase currentPhase = MenuPhase::idle;
    std::string failure;
    CaptureHeaderInput header;
    HomeCards homeCards;
    std::vector<std::filesystem::path> transcribed;
    std::vector<AppRule> savedRules;
    std::function<void(std::optional<std::string>)> pendingSave;
};

// Members are built in declaration order and destroyed in reverse. The application comes first
// because widgets need it, the temporary folder precedes the stores that work in it, and the page
// comes last so that it goes before the source, model and actions it was given.
class HomePageTest : public ::testing::Test {
protected:
    // Called by the test rather than by SetUp, so a test can fill the source or the model before
    // the page exists. A failed ASSERT in here leaves this function only, not the test that called
    // it.
    void build() {
        // The clock is pinned to 15:00 UTC on 12 December 2025 and the locale data is fixed too,
        // so the dashboard does not depend on the day or the machine.
        HomeDashboardView::Sources sources{model_,
                                           actions_,
                                           formatting_,
                                           [] { return std::string("Super Space"); },
                                           [] { return *base::parseISO8601("2025-12-12T15:00:00Z"); },
                                           dir_.path() / "Recordings",
                                           [](const std::string&) {}};
        // The file picker is a lambda that counts its calls and returns picked_ as it stands at
        // that moment, so no dialog opens and a test can change the answer between clicks.
        page_ = std::make_unique<HomePage>(source_, std::move(sources), actions_, actions_,
                                           [this](QWidget*) -> std::optional<std::filesystem::path> {
                                               ++pickerShown_;
                                               return picked_;
                                           });
        page_->resize(1000, 900);
        page_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    }
    // The field is set before the call because phaseChanged passes no phase; in the other order
    // the page would be told while the source still held the old one.
    void setPhase(MenuPhase phase) {
        source_.currentPhase = phase;
        page_->phaseChanged();
    }
    std::filesystem::path writeFile(const char* name, const std::string& bytes) {
        auto path = dir_.path() / name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // disk before the path is returned. Binary mode keeps them unchanged.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    AppRule mailRule() {
        AppRule rule;
        rule.id = *base::UUID::fromString("00000000-0000-4000-8000-000000000001");
        rule.bundleIdentifier = "org.gnome.Evolution";
        rule.applicationName = "Evolution";
        rule.keywords = {"Quarterly"};
        return rule;
    }

    QApplication& application_ = vantoril::testing::testApplication();
    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    // The model shares this store, and it lives in the folder of dir_, which therefore has to be
    // declared earlier.
    std::shared_ptr<HistoryStore> store_ = std::make_shared<HistoryStore>(dir_.path());
    vantoril::capture::RecordingFileStore files_{dir_.path()};
    RecordingFolder recordings_{files_};
    HistoryModel model_{store_, recordings_, executor_};
    LocaleFormatting formatting_{"en_US", DayCalendar::inZone("UTC"), "UTC"};
    HomeTestSource source_;
    test_support::HomeActionsRecorder actions_;
    std::optional<std::filesystem::path> picked_;
    int pickerShown_ = 0;
    std::unique_ptr<HomePage> page_;
};

// Walks the page through four capture phases and two resting ones with one page instance, so each
// row also tests the change from the row before.
TEST_F(HomePageTest, HeaderAndFileCommandFollowThePhase) {
    build();
    struct Case {
        MenuPhase phase;
        bool captureHeader;
        bool canTranscribe;
    };
    const Case cases[] = {{MenuPhase::recording, true, false},  {MenuPhase::preparing, true, false},
                          {MenuPhase::finalizing, true, false}, {MenuPhase::transcribingFile, true, false},
                          {MenuPhase::failed, false, true},     {MenuPhase::idle, false, true}};
    // The text stays set through the whole test. That makes the last check meaningful: in idle the
    // failure line is hidden because of the phase, not because the text is empty.
    source_.failure = "The microphone is busy.";
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        setPhase(c.phase);
        EXPECT_EQ(page_->captureHeader()->isVisible(), c.captureHeader);
        EXPECT_EQ(page_->dashboard()->dayHeader()->isVisible(), !c.captureHeader);
        EXPECT_EQ(page_->transcribeFileButton()->isEnabled(), c.canTranscribe);
        // The waveform's timer has to stop when the header goes away, or a hidden view would keep
        // asking for frames.
        EXPECT_EQ(page_->captureHeader()->waveform()->isFrameTimerRunning(), c.captureHeader);
    }
    // A failed capture shows the day header with its failure line.
    setPhase(MenuPhase::failed);
    EXPECT_TRUE(page_->dashboard()->failureLabel()->isVisible());
    EXPECT_TRUE(page_->dashboard()->failureLabel()->text().contains("The microphone is busy."));
    setPhase(MenuPhase::idle);
    EXPECT_FALSE(page_->dashboard()->failureLabel()->isVisible());
}

TEST_F(HomePageTest, CaptureHeaderRowsAndTint) {
    build();
    source_.header.shortcutLabel = "Super Space";
    source_.header.redRecordingIndicator = true;
    setPhase(MenuPhase::recording);
    // The pointer is kept across the phase changes below, which relies on the page reusing one
    // header view.
    CaptureHeaderView* header = page_->captureHeader();
    EXPECT_EQ(header->title()->text(), "Listening in your language");
    EXPECT_FALSE(header->partialTranscript()->isVisible());
    EXPECT_EQ(header->hint()->text(), "Release Super Space to insert");
    // The red indicator flag selects the recording colour; with the flag off, the check at the end
    // expects the accent colour.
    EXPECT_EQ(header->waveform()->tint(), resolve(Palette::recording, page_->palette()));

    source_.header.partialTranscript = "quarterly numbers";
    // New partial text arrives within one phase, so it is announced by captureChanged instead of
    // phaseChanged.
    page_->captureChanged();
    EXPECT_TRUE(header->partialTranscript()->isVisible());
    EXPECT_EQ(header->partialTranscript()->text(), "quarterly numbers");

    source_.header.redRecordingIndicator = false;
    setPhase(MenuPhase::transcribingFile);
    // The shortcut label is still set here, so the hint disappears because of the phase: there is
    // no key to release while a file is transcribed.
    EXPECT_FALSE(header->hint()->isVisible());
    EXPECT_EQ(header->waveform()->mode(), WaveformMode::processing);
    EXPECT_EQ(header->waveform()->tint(), accentColor(source_.accent(), page_->palette()));
}

TEST_F(HomePageTest, DashboardOrderWithAndWithoutCards) {
    build();
    // With the shortcut active and the choice made no card shows.
    EXPECT_FALSE(page_->cards()->healthCard()->isVisible());
    EXPECT_FALSE(page_->cards()->consentCard()->isVisible());
    source_.homeCards.showsConsent = true;
    page_->cardsChanged();
    EXPECT_TRUE(page_->cards()->consentCard()->isVisible());
    // Showing the card only requests a new layout. The events must run before positions are read,
    // or the old ones would be compared.
    QApplication::processEvents();
    // The widgets have different parents, so their own y values are not comparable; mapping each
    // top left corner into the dashboard gives them one origin.
    auto top = [&](QWidget* widget) { return widget->mapTo(page_->dashboard(), QPoint(0, 0)).y(); };
    // Top to bottom: day header, cards, tiles, setup bar, recent dictations.
    const std::vector<int> tops = {top(page_->dashboard()->dayHeader()), top(page_->cards()->consentCard()),
                                   top(page_->dashboard()->tiles().front()), top(page_->setupBar()),
                                   top(page_->dashboard()->recentTitle())};
    // Five positions give four neighbouring pairs. The comparison is strict, so two widgets at the
    // same height fail as well, and the index tells which pair it was.
    for (std::size_t i = 1; i < tops.size(); ++i) EXPECT_LT(tops[i - 1], tops[i]) << i;
    // The capture header takes the day header's place.
    setPhase(MenuPhase::recording);
    QApplication::processEvents();
    EXPECT_LT(top(page_->captureHeader()), top(page_->cards()->consentCard()));
}

// The window's default size less the sidebar: the room the Home page has
// when Vantoril opens.
constexpr QSize kDefaultPageSize(1080 - 232, 740);

// Fills the page with long texts and both cards, then measures it at 848 by 740, the narrowest
// layout used in these tests.
TEST_F(HomePageTest, AtTheDefaultWindowSizeNothingIsCutAndNothingScrollsSideways) {
    for (int i = 0; i < 3; ++i) {
        HistoryEntry e;
        // The text holds eleven digits of the last group and i + 1 supplies the twelfth, giving
        // IDs ending in 1, 2 and 3. A loop past nine entries would make the ID too long to parse.
        e.id = *base::UUID::fromString("00000000-0000-4000-8000-00000000000" + std::to_string(i + 1));
        // Gives 10:00, 11:00 and 12:00 UTC, the same day as the fixture's clock and before its
        // 15:00.
        e.createdAt = *base::parseISO8601("2025-12-12T1" + std::to_string(i) + ":00:00Z");
        e.text = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen";
        e.rawText = e.text;
        e.modelID = "local.parakeet-tdt-v3";
        e.languages = {vantoril::core::SpeechLanguage::english};
        e.detectedLanguages = {vantoril::core::SpeechLanguage::english};
        e.audioDuration = 24;
        model_.add(std::move(e), std::nullopt);
    }
    // Both cards, as on a first launch without the global shortcut.
    source_.homeCards.showsConsent = true;
    source_.homeCards.health = GlobalShortcutStatusPresentation::make(
        GlobalShortcutStatus::inactive(AccessibilityGrantDiagnosis::neverGranted), "Super+Space");
    build();
    page_->cardsChanged();
    // Comes after build, which sizes the page to 1000 by 900 itself and would undo an earlier
    // resize.
    page_->resize(kDefaultPageSize);
    QApplication::processEvents();
    EXPECT_EQ(page_->horizontalScrollBar()->maximum(), 0) << "the page scrolls sideways";
    const auto clipped = vantoril::testing::clippedTexts(page_->widget());
    // The message after the check is evaluated only on failure, when the list has an entry, so
    // front() is not reached on an empty list.
    EXPECT_TRUE(clipped.empty()) << clipped.size() << " cut, first: " << clipped.front();
    for (StatTileView* tile : page_->dashboard()->tiles()) EXPECT_FALSE(tile->accessibleName().isEmpty());
}

TEST_F(HomePageTest, TranscribeFileHandsOnlyAPickedMediaFileToTheStore) {
    build();
    // The length is passed because the literal contains zero bytes: without it the string would
    // end after five characters. The 16 are RIFF, four size bytes, WAVE and "fmt " with its space.
    const std::string wavHeader = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> picked;
        bool handedOn;
    };
    const Case cases[] = {
        {"cancelled", std::nullopt, false},
        {"wave file", writeFile("memo.wav", wavHeader + std::string(40, '\0')), true},
        {"text file", writeFile("notes.txt", "just words\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that the count below belongs to this click alone.
        source_.transcribed.clear();
        picked_ = c.picked;
        QTest::mouseClick(page_->transcribeFileButton(), Qt::LeftButton);
        EXPECT_EQ(source_.transcribed.size(), c.handedOn ? 1u : 0u);
    }
    // Neither the cancelled picker nor the refused text file produced a notice.
    EXPECT_TRUE(actions_.notices.empty());
    // While a capture runs the command does nothing at all.
    setPhase(MenuPhase::recording);
    const int shown = pickerShown_;
    // Called directly because the button is disabled in this phase and a click would prove nothing
    // about the method's own check. An unchanged picker count shows that it returned before asking
    // for a file.
    page_->transcribeFile();
    EXPECT_EQ(pickerShown_, shown);
}

// Follows one sheet through a failed save and a second, successful one, with the test giving both
// answers.
TEST_F(HomePageTest, RuleSheetClosesOnlyAfterASuccessfulSave) {
    build();
    page_->openRuleEditor(mailRule());
    ASSERT_TRUE(page_->ruleSheet());
    EXPECT_EQ(page_->ruleSheet()->size(), QSize(600, 640));
    AppRuleEditorView* editor = page_->ruleEditor();
    editor->keywords()->setText("Quarterly, , Forecast ");
    // QLineEdit::setText does not emit textEdited, which is reserved for typing, so the signal is
    // sent by hand to make the editor take the text as user input.
    emit editor->keywords()->textEdited(editor->keywords()->text());
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_EQ(source_.savedRules.size(), 1u);
    // Splitting at the commas gives "Quarterly", a blank and " Forecast "; the blank is dropped
    // and the spaces are trimmed, which leaves two keywords.
    EXPECT_EQ(source_.savedRules[0].keywords, (std::vector<std::string>{"Quarterly", "Forecast"}));
    // Save is off while the answer is outstanding, so a second click cannot start another save.
    EXPECT_FALSE(editor->saveButton()->isEnabled());

    // The store could not write: the sheet stays with what was typed.
    source_.pendingSave(std::string("The rules file could not be saved."));
    ASSERT_TRUE(page_->ruleSheet());
    EXPECT_EQ(page_->ruleEditor(), editor);
    // The field keeps the raw text, not the cleaned list that went to the store.
    EXPECT_EQ(editor->keywords()->text(), "Quarterly, , Forecast ");
    EXPECT_TRUE(editor->saveError()->isVisible());
    EXPECT_EQ(editor->saveError()->text(), "The rules file could not be saved.");
    EXPECT_TRUE(editor->saveButton()->isEnabled());

    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_EQ(source_.savedRules.size(), 2u);
    // An empty optional means success; a string is the failure message.
    source_.pendingSave(std::nullopt);
    EXPECT_FALSE(page_->ruleSheet());
    EXPECT_FALSE(page_->ruleSheetState().isOpen());
    // The earlier failure was shown inside the open sheet, so it must not be reported a second
    // time as a notice.
    EXPECT_TRUE(actions_.notices.empty());
}

// Covers three ways a sheet can end without a normal answer: cancelled, closed during a save, and
// destroyed together with its page.
TEST_F(HomePageTest, CancelAndLateAnswers) {
    build();
    page_->openRuleEditor(mailRule());
    page_->ruleEditor()->prompt()->setPlainText("changed");
    QTest::mouseClick(page_->ruleEditor()->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(page_->ruleSheet());
    EXPECT_TRUE(source_.savedRules.empty());

    // Closed while its save ran: a failure still reaches the user.
    page_->openRuleEditor(mailRule());
    QTest::mouseClick(page_->ruleEditor()->saveButton(), Qt::LeftButton);
    // Closes the sheet while the completion is still held by the source, so the answer below
    // arrives with no editor to show it.
    page_->ruleSheet()->reject();
    EXPECT_FALSE(page_->ruleSheet());
    source_.pendingSave(std::string("Disk full."));
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Disk full."}));

    // An answer after the page is gone touches nothing.
    page_->openRuleEditor(mailRule());
    QTest::mouseClick(page_->ruleEditor()->saveButton(), Qt::LeftButton);
    page_.reset();
    source_.pendingSave(std::string("late"));
    // The count is still one from "Disk full."; the recorder belongs to the fixture and outlives
    // the page, so a notice from the late answer would show up here.
    EXPECT_EQ(actions_.notices.size(), 1u);
}

class AppRuleEditorViewTest : public ::testing::Test {
protected:
    QApplication& application_ = vantoril::testing::testApplication();
};

TEST_F(AppRuleEditorViewTest, PhraseCorrectionErrorsDisableSave) {
    AppRule rule;
    rule.applicationName = "Firefox";
    rule.bundleIdentifier = "org.mozilla.firefox";
    AppRuleEditorView editor(rule, CaptureModeProfile::builtIns(vantoril::capture::AudioCaptureSource::microphone), {});
    std::vector<AppRule> saved;
    editor.onSave = [&](const AppRule& finished) { saved.push_back(finished); };
    // The editor is never shown, so isVisible would be false for its children whatever their
    // state; isVisibleTo asks whether they would show along with the editor.
    EXPECT_FALSE(editor.aliasError()->isVisibleTo(&editor));
    EXPECT_TRUE(editor.saveButton()->isEnabled());

    editor.aliases()->setPlainText("fire fox => Firefox\n\nweb => ");
    EXPECT_TRUE(editor.aliasError()->isVisibleTo(&editor));
    EXPECT_EQ(editor.aliasError()->text(), "Line 3 needs a written term after =>.");
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    // Goes past the disabled button to check that save() itself refuses a rule with errors.
    editor.save();
    EXPECT_TRUE(saved.empty());

    editor.aliases()->setPlainText("fire fox => Firefox");
    EXPECT_TRUE(editor.saveButton()->isEnabled());
    editor.includeSelectedText()->setChecked(true);
    editor.timingPicker()->setCurrentIndex(2);
    // setCurrentIndex does not emit activated, the signal for a choice made by the user, so it is
    // sent by hand.
    emit editor.timingPicker()->activated(2);
    QTest::mouseClick(editor.saveButton(), Qt::LeftButton);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].aliases.size(), 1u);
    EXPECT_TRUE(saved[0].includeSelectedText);
    EXPECT_EQ(saved[0].timing, vantoril::core::TranscriptionTiming::afterRecording);
    EXPECT_EQ(saved[0].modeProfileID, "builtin.dictation");
}

// A rule may name a mode or model that is no longer in the lists. Opening and saving it must not
// swap those values for the first entry.
TEST_F(AppRuleEditorViewTest, ValuesNotOfferedShowNoSelectionAndAreKept) {
    AppRule rule;
    rule.modeProfileID = "custom.deleted";
    rule.mode = vantoril::core::TranscriptionMode::notes;
    rule.modelID = vantoril::core::SpeechModelID("local.research-only");
    vantoril::core::SpeechModelDescriptor offered;
    offered.id = vantoril::core::SpeechModelID("local.offered");
    offered.name = "Offered";
    AppRuleEditorView editor(rule, CaptureModeProfile::builtIns(vantoril::capture::AudioCaptureSource::microphone),
                             {offered});
    EXPECT_EQ(editor.modePicker()->currentIndex(), -1);
    EXPECT_EQ(editor.modelPicker()->currentIndex(), -1);
    // One model is offered, yet the picker has two entries, so one is the picker's own. The
    // missing model matches neither, hence the index of -1 above.
    EXPECT_EQ(editor.modelPicker()->count(), 2);
    std::optional<AppRule> saved;
    editor.onSave = [&](const AppRule& finished) { saved = finished; };
    editor.save();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->modeProfileID, "custom.deleted");
    EXPECT_EQ(saved->mode, vantoril::core::TranscriptionMode::notes);
    EXPECT_EQ(saved->modelID, vantoril::core::SpeechModelID("local.research-only"));
}

}  // namespace
