// The Models and Modes pages as widgets on the offscreen platform, over
// small in-memory stand-ins of the store's page interfaces that behave as
// the store does (the store itself drives them in the download test).

#include <gtest/gtest.h>

#include <QLabel>
#include <cmath>
#include <unordered_map>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include "app/views/focus_wheel_combo_box.h"
#include "app/views/models_page.h"
#include "app/views/modes_page.h"
#include "core/catalog/vantoril_models.h"
#include "support/modes/memory_modes.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;
using test_support::MemoryModes;
using vantoril::capture::AudioCaptureSource;
using vantoril::core::SpeechModelID;
using vantoril::core::TranscriptionMode;
using vantoril::core::VantorilModels;
using Kind = ModelCardStatus::Kind;

// Builds a state with zero progress and no detail text. Leaving out bytes means the size is
// unknown, which is different from a size of zero.
ModelCardState stateOf(Kind kind, std::optional<std::int64_t> bytes = std::nullopt) {
    return ModelCardState{ModelCardStatus{kind, 0, ""}, bytes};
}

// Writes down each command as a verb and model ID in calls, so tests can check what a click asked
// for. Download and use also change the state, as far as the cards need it to redraw.
class MemoryModelsPage final : public ModelsPageActions {
public:
    // A model without an entry has no known state yet, which is what makes its card show a
    // spinner.
    std::optional<ModelCardState> modelState(const SpeechModelID& id) const override {
        auto found = states.find(id);
        if (found == states.end()) return std::nullopt;
        return found->second;
    }
    bool usesAutomaticModel() const override { return automatic; }
    SpeechModelID selectedModelID() const override { return selected; }
    bool isBusy() const override { return busy; }
    bool isCheckingCloudKey() const override { return false; }
    // The state is replaced before changed() runs, since the handler may read it back at once.
    void download(const SpeechModelID& id) override {
        calls.push_back("download " + id.rawValue);
        states[id] = {{Kind::downloading, 0, "Starting"}, {}};
        changed();
    }
    void pauseDownload(const SpeechModelID& id) override { calls.push_back("pause " + id.rawValue); }
    // Does not call changed(). The test that clicks Use still expects the card to say "In use", so
    // the page has to redraw after its own command.
    void useModel(const SpeechModelID& id) override {
        calls.push_back("use " + id.rawValue);
        selected = id;
        automatic = false;
    }
    void remove(const SpeechModelID& id) override { calls.push_back("remove " + id.rawValue); }
    void verifyCloudKey() override { calls.push_back("verify"); }
    void openCloudSettings() override { calls.push_back("configure"); }
    void refreshModelStates() override { ++refreshes; }
    void cancelModelRefresh() override { ++cancels; }
    void setChangeHandler(std::function<void()> handler) override { onChange = std::move(handler); }
    void changed() {
        // The check matters when no handler is set, because calling an empty std::function throws.
        if (onChange) onChange();
    }

    std::unordered_map<SpeechModelID, ModelCardState> states;
    bool automatic = true;
    SpeechModelID selected;
    bool busy = false;
    std::vector<std::string> calls;
    int refreshes = 0;
    int cancels = 0;
    std::function<void()> onChange;
};

// Cards and details may replace their widgets with deleteLater, and processEvents alone does not
// carry out those deletions here. They are sent explicitly, so later searches do not find old
// widgets, and the last pass handles the events this causes.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Expands the card and waits for its detail to open fully.
void expand(ModelCardView* card) {
    card->setExpanded(true);
    // QWIDGETSIZE_MAX is Qt's value for no height limit. The card lifts its limit when the opening
    // animation ends, so reaching this value marks the end.
    EXPECT_TRUE(QTest::qWaitFor([&] { return card->detailArea()->maximumHeight() == QWIDGETSIZE_MAX; }));
    settle();
}

// Returns the first button with exactly this text that is not hidden below root, or null. Several
// tests click the result unchecked, so a null there means the expected button was missing.
QPushButton* buttonIn(QWidget* root, const QString& text) {
    for (auto* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text && button->isVisibleTo(root)) return button;
    }
    return nullptr;
}

// The pages are locals of the tests and hold on to actions, which as a fixture member outlives
// them.
class ModelsPageTest : public ::testing::Test {
protected:
    QApplication& application = vantoril::testing::testApplication();
    MemoryModelsPage actions;
    const SpeechModelID model = VantorilModels::parakeetUnifiedEnglish640;
};

TEST_F(ModelsPageTest, ListsTheCatalogueInSectionOrderAndRefreshesEachTimeItShows) {
    auto page = std::make_unique<ModelsPage>(actions);
    page->resize(1000, 700);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    // One refresh after the first show: building the page does not add another.
    EXPECT_EQ(actions.refreshes, 1);
    std::vector<QString> sections;
    for (auto* label : page->findChildren<QLabel*>(QStringLiteral("section"))) sections.push_back(label->text());
    EXPECT_EQ(sections, (std::vector<QString>{"Recommended local", "Quality and research", "OpenAI cloud"}));
    ASSERT_EQ(page->cards().size(), VantorilModels::all().size());
    // Cards start collapsed; with no state they show a spinner.
    for (auto* card : page->cards()) {
        EXPECT_FALSE(card->isExpanded());
        // The states map is empty in this test, so every card is in its unknown state and has
        // nothing to offer in its menu either.
        EXPECT_TRUE(card->compactColumn()->findChild<QProgressBar*>(QStringLiteral("spinner")));
        EXPECT_TRUE(card->menuItems().empty());
    }
    page->hide();
    // Hiding the page stops a refresh that may still be running, and showing it again starts a new
    // one.
    EXPECT_EQ(actions.cancels, 1);
    page->show();
    EXPECT_EQ(actions.refreshes, 2);
}

TEST_F(ModelsPageTest, DownloadFromTheCardShowsProgressWithoutAPercentage) {
    // Set before the page is built so that the card starts out with its Download button.
    actions.states[model] = stateOf(Kind::notInstalled);
    ModelsPage page(actions);
    page.resize(1000, 700);
    page.show();
    ModelCardView* card = page.card(model);
    ASSERT_TRUE(card);
    QPushButton* download = buttonIn(card->compactColumn(), "Download");
    ASSERT_TRUE(download);
    QTest::mouseClick(download, Qt::LeftButton);
    settle();
    // Comparing the whole list also proves that one click sent one command.
    EXPECT_EQ(actions.calls, std::vector<std::string>{"download " + model.rawValue});
    auto* bar = card->compactColumn()->findChild<QProgressBar*>(QStringLiteral("progress"));
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->width(), 78);
    EXPECT_FALSE(bar->isTextVisible());
    EXPECT_FALSE(card->isExpanded());  // the button's click is not the row's

    // Expanding shows the wide bar, the detail and Pause.
    QTest::mouseClick(card->summaryRow(), Qt::LeftButton, {}, QPoint(20, 19));
    ASSERT_TRUE(card->isExpanded());
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->detailArea()->maximumHeight() == QWIDGETSIZE_MAX; }));
    // Progress that is not a number stands for a download whose share is unknown; the bar must
    // cope with it instead of converting it to an arbitrary value.
    actions.states[model] = {{Kind::downloading, std::nan(""), "Fetching encoder"}, {}};
    actions.changed();
    settle();
    auto* wide = card->actionColumn()->findChild<QProgressBar*>(QStringLiteral("progress"));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->width(), 108);
    EXPECT_EQ(wide->value(), 0);  // not a number shows as empty
    // The label's object name is "control." followed by its text, so finding it also checks the
    // wording.
    EXPECT_TRUE(card->actionColumn()->findChild<QLabel*>(QStringLiteral("control.Fetching encoder")));
    QTest::mouseClick(buttonIn(card->actionColumn(), "Pause"), Qt::LeftButton);
    EXPECT_EQ(actions.calls.back(), "pause " + model.rawValue);
}

TEST_F(ModelsPageTest, ReadyCardsOfferUseAndRemoveAndTheSelectedOneSaysInUse) {
    actions.states[model] = stateOf(Kind::ready, 2'000'000'000);
    actions.states[VantorilModels::parakeetUnifiedEnglishBatch] = stateOf(Kind::ready);
    // Automatic choice is turned off and the other model selected, so this card starts with an
    // active Use button.
    actions.automatic = false;
    actions.selected = VantorilModels::parakeetUnifiedEnglishBatch;
    ModelsPage page(actions);
    page.resize(1000, 700);
    page.show();
    ModelCardView* card = page.card(model);
    // Sizes use decimal units: 2,000,000,000 bytes divided by 1,000,000,000 is 2 GB, where binary
    // units would give about 1.86.
    EXPECT_EQ(card->sizeLabel()->text(), "2 GB");
    QTest::mouseClick(buttonIn(card->compactColumn(), "Use"), Qt::LeftButton);
    settle();
    EXPECT_EQ(actions.calls.back(), "use " + model.rawValue);
    EXPECT_TRUE(card->compactColumn()->findChild<QLabel*>(QStringLiteral("control.In use")));
    ModelCardView* other = page.card(VantorilModels::parakeetUnifiedEnglishBatch);
    // The selection has moved, so the card that was in use offers Use again.
    EXPECT_TRUE(buttonIn(other->compactColumn(), "Use"));

    expand(card);
    QPushButton* selected = buttonIn(card->actionColumn(), "Selected");
    ASSERT_TRUE(selected);
    // The open card shows the selection as a disabled button, unlike the compact row with its
    // label.
    EXPECT_FALSE(selected->isEnabled());
    QTest::mouseClick(buttonIn(card->actionColumn(), "Remove"), Qt::LeftButton);
    EXPECT_EQ(actions.calls.back(), "remove " + model.rawValue);
    // While a capture runs Remove and Use are off.
    actions.busy = true;
    // The busy flag is a plain field, so the page learns of it only through this call.
    actions.changed();
    settle();
    EXPECT_FALSE(buttonIn(card->actionColumn(), "Remove")->isEnabled());
    EXPECT_FALSE(buttonIn(other->compactColumn(), "Use")->isEnabled());
    // Collapsing closes the detail once its height has run down.
    card->setExpanded(false);
    // Waits because the area is hidden at the end of the closing animation, not when it starts.
    EXPECT_TRUE(QTest::qWaitFor([&] { return card->detailArea()->isHidden(); }));
    EXPECT_FALSE(other->detailArea()->isVisible());
}

TEST_F(ModelsPageTest, ACloudCardWithoutAKeyOpensTheCloudSettings) {
    // For a cloud model, not installed leads to Configure in place of Download, and the size
    // column reads Cloud because nothing is stored locally.
    actions.states[VantorilModels::openAITranscribe] = stateOf(Kind::notInstalled);
    ModelsPage page(actions);
    page.show();
    ModelCardView* card = page.card(VantorilModels::openAITranscribe);
    EXPECT_EQ(card->sizeLabel()->text(), "Cloud");
    QTest::mouseClick(buttonIn(card->compactColumn(), "Configure"), Qt::LeftButton);
    EXPECT_EQ(actions.calls.back(), "configure");
}

// MARK: - Modes

class ModesPageTest : public ::testing::Test {
protected:
    QApplication& application = vantoril::testing::testApplication();
    MemoryModes modes;
};

// Starts with no custom modes and the built-in dictation mode both selected and active, then moves
// to another built-in and makes it current.
TEST_F(ModesPageTest, BuiltInsAreProtectedAndTheCustomHintShowsWithoutCustomModes) {
    ModesPage page(modes);
    page.resize(1000, 700);
    page.show();
    EXPECT_TRUE(page.listColumn()->findChild<QLabel*>(QStringLiteral("customHint")));
    EXPECT_TRUE(page.detailColumn()->findChild<QLabel*>(QStringLiteral("protected")));
    EXPECT_EQ(page.detailColumn()->findChild<QLabel*>(QStringLiteral("instruction"))->text(),
              "Uses the built-in dictation instruction.");
    EXPECT_FALSE(page.button("Current mode")->isEnabled());
    EXPECT_TRUE(page.button("Duplicate"));
    // button() gives null when there is no such button, so these checks say that Edit and Delete
    // are absent, not merely disabled.
    EXPECT_FALSE(page.button("Edit"));
    EXPECT_FALSE(page.button("Delete"));

    // Rows are named "row." plus the mode's ID. The click selects the mode for viewing; it becomes
    // active only with the button below.
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("row.builtin.meeting")), Qt::LeftButton);
    settle();
    EXPECT_EQ(page.detailColumn()->findChild<QLabel*>(QStringLiteral("detailName"))->text(), "Meeting");
    QTest::mouseClick(page.button("Use this mode"), Qt::LeftButton);
    settle();
    EXPECT_EQ(modes.active, "builtin.meeting");
    EXPECT_FALSE(page.button("Current mode")->isEnabled());
}

TEST_F(ModesPageTest, TheEditorValidatesAndSavesACopy) {
    ModesPage page(modes);
    page.show();
    QTest::mouseClick(page.newModeButton(), Qt::LeftButton);
    ModeEditorDialog* editor = page.editor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->titleLabel()->text(), "Create a mode");
    // A new mode opens with a name that is already valid, so it could be saved unchanged.
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    editor->nameField()->clear();
    // Three spaces are text but not a name: the check ignores surrounding blanks, while " Calls "
    // below passes with its spaces kept.
    QTest::keyClicks(editor->nameField(), "   ");
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    // The title is not fixed on opening: the same unsaved mode reads "Create a mode" first and
    // "Edit mode" after its name was changed.
    EXPECT_EQ(editor->titleLabel()->text(), "Edit mode");
    editor->nameField()->clear();
    QTest::keyClicks(editor->nameField(), " Calls ");
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    EXPECT_TRUE(editor->systemAudioNote()->isHidden());
    // Index 2 is microphone and system audio together, as the saved mode confirms. Setting the
    // index is enough here to update the note and the caption.
    editor->sourceBox()->setCurrentIndex(2);
    EXPECT_FALSE(editor->systemAudioNote()->isHidden());
    EXPECT_EQ(editor->sourceCaption()->text(), "Mix timestamp-aligned microphone and system playback for meetings.");
    editor->styleBox()->setCurrentIndex(1);
    EXPECT_EQ(editor->styleCaption()->text(), "Long-form transcript with speaker-aware options");
    QTest::keyClicks(editor->instructionField(), "Names of speakers");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(modes.saved.size(), 1u);
    EXPECT_EQ(modes.saved[0].name, " Calls ");  // the store trims
    EXPECT_EQ(modes.saved[0].baseMode, TranscriptionMode::meeting);
    EXPECT_EQ(modes.saved[0].captureSource, AudioCaptureSource::microphoneAndSystem);
    EXPECT_EQ(modes.saved[0].prompt, "Names of speakers");
    // After a save the page selects the new mode, so the user sees what was stored.
    EXPECT_EQ(page.presenter().selectedModeID(), modes.saved[0].id);
    EXPECT_FALSE(page.editor());

    // Cancel stores nothing.
    QTest::mouseClick(page.newModeButton(), Qt::LeftButton);
    QTest::mouseClick(page.editor()->cancelButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(modes.saved.size(), 1u);
    EXPECT_FALSE(page.editor());
}

TEST_F(ModesPageTest, DeleteAsksOnceAndEscapeKeepsTheMode) {
    // Seeded and made active before the page is built, so the page opens on this mode and offers
    // Edit and Delete at once.
    modes.custom = {{"custom.x", "Interviews", TranscriptionMode::notes, AudioCaptureSource::microphone, ""}};
    modes.active = "custom.x";
    ModesPage page(modes);
    page.show();
    EXPECT_TRUE(page.button("Edit"));
    // The click returns with the confirmation still open, so the dialog must not block; otherwise
    // the test could not go on to inspect it.
    QTest::mouseClick(page.button("Delete"), Qt::LeftButton);
    QDialog* dialog = page.deleteConfirmation();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("title"))->text(), "Delete Interviews?");
    QTest::keyClick(dialog, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(modes.deleted.empty());
    EXPECT_FALSE(page.deleteConfirmation());

    QTest::mouseClick(page.button("Delete"), Qt::LeftButton);
    QTest::mouseClick(buttonIn(page.deleteConfirmation(), "Delete mode"), Qt::LeftButton);
    settle();
    ASSERT_EQ(modes.deleted.size(), 1u);
    // With the custom mode gone, the selection falls back to the built-in notes mode, which
    // matches the deleted mode's base.
    EXPECT_EQ(page.presenter().selectedModeID(), "builtin.notes");
}

// A combo box inside a scrolling page must not change its value when the user merely scrolls past
// it, so the wheel counts only after the box has focus.
TEST(FocusWheelComboBoxTest, TurnsWithTheWheelOnlyWhileFocused) {
    // No fixture is used here, and Qt needs its application object before the first widget is
    // created.
    vantoril::testing::testApplication();
    QWidget window;
    auto* other = new QPushButton("x", &window);
    auto* box = new FocusWheelComboBox(&window);
    box->addItems({"a", "b", "c"});
    box->move(0, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Sends one wheel notch downwards straight to the box: Qt counts in eighths of a degree, so 15
    // degrees are 120. One notch down moves to the next entry.
    auto turn = [&] {
        QWheelEvent wheel(QPointF(5, 5), box->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(box, &wheel);
    };
    // Focus is put on the button explicitly, because showing the window might otherwise have given
    // it to the box.
    other->setFocus();
    turn();
    EXPECT_EQ(box->currentIndex(), 0);
    box->setFocus();
    // Stops here if focus was not granted, since the step below would then fail for a reason
    // unrelated to the wheel.
    ASSERT_TRUE(box->hasFocus());
    turn();
    EXPECT_EQ(box->currentIndex(), 1);
}

}  // namespace
