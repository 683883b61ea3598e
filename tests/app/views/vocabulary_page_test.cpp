#include "app/views/vocabulary_page.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <QToolButton>
#include <fstream>

#include "app/views/fix_word_sheet.h"
#include "app/views/vant_card.h"
#include "app/views/vocabulary_entry_editor.h"
#include "base/concurrency/manual_executor.h"
#include "core/vocabulary/vocabulary_test_support.h"
#include "support/common/temp_dir.h"
#include "support/qt/test_application.h"
#include "support/vocabulary/recording_vocabulary_actions.h"

namespace {

using namespace vantoril::app;
using namespace vantoril::core;
using vantoril::core::testing::date;
using vantoril::core::testing::entry;
using vantoril::core::testing::uuid;
namespace fs = std::filesystem;

// Null means either that no such child exists or that it is hidden, so one check covers both ways
// of not showing something. Visibility is judged relative to root, and only the first child of
// that name is considered.
template <typename T>
T* named(QWidget* root, const char* name) {
    auto* found = root->findChild<T*>(QString::fromLatin1(name));
    return found && found->isVisibleTo(root) ? found : nullptr;
}

// Keeps the order of the widgets given. A widget without such a label is skipped, so the result
// can be shorter than the input.
QStringList pageLabelTexts(const QList<QWidget*>& widgets, const char* labelName) {
    QStringList result;
    for (auto* widget : widgets) {
        if (auto* label = widget->findChild<QLabel*>(QString::fromLatin1(labelName))) result << label->text();
    }
    return result;
}

// The page over a real vocabulary model in a private folder; the store's
// side is written down.
class VocabularyPageTest : public ::testing::Test {
protected:
    // Fills the model before the page is built, so the page starts out with these entries. The two
    // panel callbacks read importChoice_ and exportChoice_ when they are called, so a test can set
    // its choice after show(). If a page is still there, the new one is built before the old one
    // is destroyed; tests that need the old one gone first call page_.reset().
    void show(std::vector<VocabularyEntry> entries = {}) {
        model_->setEntries(std::move(entries));
        page_ = std::make_unique<VocabularyPage>(VocabularyPage::Sources{
            *model_, actions_, [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, "en_US",
            AccentStyle{}, [this] { return importChoice_; }, [this](VocabularyFileFormat) { return exportChoice_; }});
        page_->resize(1100, 900);
        page_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
        settle();
    }
    // Lets queued rebuilds and deferred deletions run.
    void settle() {
        // Handling one event can post another or schedule a deletion, hence more than one round.
        // Deferred deletions are asked for by type because a plain sendPostedEvents() outside an
        // event loop leaves them queued, and replaced rows would still be found by name.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Rows come in the order of the object tree, which the tests use as the order of the table.
    // Hidden rows are left out, so the count is what a user would see.
    QList<QWidget*> rows() const {
        QList<QWidget*> visible;
        for (auto* row : page_->findChildren<QWidget*>(QStringLiteral("row")))
            if (row->isVisibleTo(page_.get())) visible << row;
        return visible;
    }
    // A disabled button swallows a click without a word, so that is checked first. A fatal
    // assertion here ends only this helper, not the test that called it. The click may destroy the
    // button, so callers must not use it afterwards unless they know it stays.
    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    // The text is typed at the cursor and added to what the field already holds; a test that wants
    // to replace the text clears the field first.
    void type(QLineEdit* field, const QString& text) {
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, text);
        settle();
    }
    // Asks for one more save and runs the manual executor until that save reports it is done.
    void waitForSaves() {
        auto last = model_->persist();
        ASSERT_TRUE(executor_.runUntil([&] { return last->isDone(); }));
    }
    // The page uses model_ and actions_, so it goes first; whatever it changes on its way out is
    // then still covered by the last save.
    void TearDown() override {
        page_.reset();
        waitForSaves();
    }

    // Members are destroyed in reverse order: the page before the actions and the model it refers
    // to, and the folder after the store that lives in it. The application comes first because
    // widgets need one.
    QApplication& application_ = vantoril::testing::testApplication();
    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::shared_ptr<VocabularyStore> store_ = std::make_shared<VocabularyStore>(dir_.path() / "store");
    std::unique_ptr<VocabularyModel> model_ = std::make_unique<VocabularyModel>(store_, executor_);
    vantoril::testing::RecordingVocabularyActions actions_{*model_};
    std::optional<fs::path> importChoice_;
    std::optional<fs::path> exportChoice_;
    std::unique_ptr<VocabularyPage> page_;
};

TEST_F(VocabularyPageTest, EmptyVocabularyShowsTheEmptyStateAndNoExport) {
    show();
    EXPECT_NE(named<QWidget>(page_.get(), "emptyState"), nullptr);
    EXPECT_FALSE(page_->findChild<QToolButton*>(QStringLiteral("export"))->isEnabled());
    EXPECT_TRUE(page_->findChild<QPushButton*>(QStringLiteral("import"))->isEnabled());
    EXPECT_EQ(named<QWidget>(page_.get(), "failure"), nullptr);
    EXPECT_TRUE(page_->findChild<QPushButton*>(QStringLiteral("tab.words"))->isChecked());
}

TEST_F(VocabularyPageTest, WordTableFilterAndSummary) {
    // Both heard-as forms in the summary belong to this entry; the other has none. The last
    // argument, 12, is what the uses column shows.
    auto scoped = entry("kubectl", {"kube cuddle", "cube control"}, 1, 12);
    scoped.scope = VocabularyScope::bundles({"org.term.Terminal"});
    show({scoped, entry("Postgres", {}, 2)});
    ASSERT_EQ(rows().size(), 2);
    EXPECT_EQ(pageLabelTexts(rows(), "term"), (QStringList{"kubectl", "Postgres"}));
    EXPECT_EQ(rows()[0]->findChild<QLabel*>(QStringLiteral("uses"))->text(), "12");
    EXPECT_EQ(rows()[0]->findChild<QLabel*>(QStringLiteral("scope"))->text(), "Terminal");
    // An entry whose scope was not set applies everywhere.
    EXPECT_EQ(rows()[1]->findChild<QLabel*>(QStringLiteral("scope"))->text(), "All apps");
    EXPECT_EQ(named<QLabel>(page_.get(), "summary")->text(), "2 words \u00B7 2 heard-as forms");

    // The match is in the heard-as form "kube cuddle", not in the term, and ignores case.
    type(named<QLineEdit>(page_.get(), "filter"), "CUDDLE");
    EXPECT_EQ(pageLabelTexts(rows(), "term"), (QStringList{"kubectl"}));
    page_->findChild<QLineEdit*>(QStringLiteral("filter"))->clear();
    type(named<QLineEdit>(page_.get(), "filter"), "zzz");
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_NE(named<QLabel>(page_.get(), "noResults"), nullptr);
    // The summary counts the whole vocabulary, so a filter that hides both rows leaves it alone.
    EXPECT_EQ(named<QLabel>(page_.get(), "summary")->text(), "2 words \u00B7 2 heard-as forms");
}

// A scope pill wider than its column stays on one line and ends with an
// ellipsis inside the column instead of being cut at the column's edge; a
// short one is whole.
TEST_F(VocabularyPageTest, ScopePillsFitTheirColumn) {
    auto wide = entry("kubectl", {}, 1);
    wide.scope = VocabularyScope::bundles({"org.example.KubernetesClusterDashboardConsole"});
    auto narrow = entry("Postgres", {}, 2);
    narrow.scope = VocabularyScope::bundles({"org.term.Terminal"});
    show({wide, narrow});
    ASSERT_EQ(rows().size(), 2);
    const struct {
        int row;
        bool elided;
    } cases[] = {{0, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // The child is looked up as a QLabel and then cast, since shownLines() belongs to
        // StatusPill. The cast gives null if the label is of another class.
        auto* pill = dynamic_cast<StatusPill*>(rows()[c.row]->findChild<QLabel*>(QStringLiteral("scope")));
        ASSERT_NE(pill, nullptr);
        QWidget* column = pill->parentWidget();
        // geometry() is in the parent's coordinates, so it can be compared directly with the
        // column's own rectangle.
        EXPECT_LE(pill->geometry().right(), column->rect().right()) << "the pill runs past its column";
        const QStringList lines = pill->shownLines();
        ASSERT_EQ(lines.size(), 1) << lines.join('|').toStdString();
        // The column check alone would pass for a pill that fits while its text is cut off inside
        // it, so the drawn line is measured against the pill's contents too.
        EXPECT_LE(pill->fontMetrics().horizontalAdvance(lines[0]), pill->contentsRect().width());
        EXPECT_EQ(lines[0].endsWith(QChar(0x2026)), c.elided) << lines[0].toStdString();
        if (!c.elided) EXPECT_EQ(lines[0], pill->text());
    }
}

TEST_F(VocabularyPageTest, AddingAndEditingThroughTheEditor) {
    show({entry("Acme", {"akme"}, 1)});
    click(named<QPushButton>(page_.get(), "addWord"));
    VocabularyEntryEditor* editor = page_->editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->findChild<QLabel*>(QStringLiteral("title"))->text(), "Add a word");
    EXPECT_FALSE(editor->saveButton()->isEnabled());

    // Differs from the existing "Acme" only in case, which already counts as the same word. The
    // message appears while typing, before any attempt to save.
    type(editor->termField(), "ACME");
    EXPECT_EQ(editor->messageLabel()->text(), "That word is already in Vocabulary.");
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    editor->termField()->clear();
    type(editor->termField(), "Widget");
    type(editor->formField(), "wid get");
    // Return turns the typed form into a chip and empties the field, ready for the next form.
    QTest::keyClick(editor->formField(), Qt::Key_Return);
    settle();
    EXPECT_EQ(editor->chips()->findChildren<QToolButton*>(QStringLiteral("removeForm")).size(), 1);
    EXPECT_TRUE(editor->formField()->text().isEmpty());
    type(editor->formField(), "  wit get ");  // typed but not added: saved as the last form
    click(editor->saveButton());
    EXPECT_EQ(page_->editor(), nullptr);
    ASSERT_EQ(model_->entries().size(), 2u);
    // The chip comes first and the text left in the field second, with its outer spaces trimmed: "
    // wit get " is saved as "wit get".
    EXPECT_EQ(model_->entries()[1].heardAs, (std::vector<std::string>{"wid get", "wit get"}));
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Word added"}));
    EXPECT_EQ(rows().size(), 2);

    // A click on the row opens its editor; Cancel changes nothing.
    QTest::mouseClick(rows()[0], Qt::LeftButton, {}, QPoint(20, 10));
    settle();
    ASSERT_NE(page_->editor(), nullptr);
    EXPECT_EQ(page_->editor()->findChild<QLabel*>(QStringLiteral("title"))->text(), "Edit word");
    // Typed after the existing term, so the field now reads "Acme Corp"; Cancel has to drop that.
    type(page_->editor()->termField(), " Corp");
    click(page_->editor()->cancelButton());
    EXPECT_EQ(model_->entries()[0].term, "Acme");

    // The same edit once more, this time saved. The row is fetched anew, as the earlier one may
    // have been replaced.
    QTest::mouseClick(rows()[0], Qt::LeftButton, {}, QPoint(20, 10));
    settle();
    type(page_->editor()->termField(), " Corp");
    click(page_->editor()->saveButton());
    EXPECT_EQ(model_->entries()[0].term, "Acme Corp");
    EXPECT_EQ(actions_.notices.back(), "Word saved");
}

TEST_F(VocabularyPageTest, ASaveTheModelRefusesKeepsTheEditorOpen) {
    show();
    click(named<QPushButton>(page_.get(), "addWord"));
    auto* editor = page_->editor();
    type(editor->termField(), "Widget");
    // The same word arrives behind the open editor (a fix from elsewhere).
    model_->setEntries({entry("widget", {}, 1)});
    // The model now holds the word in another case. click() requires Save to be enabled, so the
    // editor's own check has not stopped the duplicate at this point and the refusal has to come
    // from the save itself.
    click(editor->saveButton());
    // The same editor object, not a new one: a refused save must not close and reopen it, and it
    // has to give a message and no notice.
    ASSERT_EQ(page_->editor(), editor);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->messageLabel()->isVisibleTo(editor));
    EXPECT_FALSE(editor->messageLabel()->text().isEmpty());
    EXPECT_TRUE(actions_.notices.empty());
    EXPECT_EQ(model_->entries().size(), 1u);
}

TEST_F(VocabularyPageTest, EditorScopeChoices) {
    // The history supplies the apps on offer: this entry leads to a check box named after its
    // bundle identifier. It is added before the page is built.
    actions_.history_.push_back([] {
        HistoryEntry e;
        e.bundleIdentifier = "org.mail";
        e.applicationName = "Mail";
        return e;
    }());
    show();
    click(named<QPushButton>(page_.get(), "addWord"));
    auto* editor = page_->editor();
    type(editor->termField(), "Widget");
    // Limiting a word to chosen apps with none chosen is refused with a message, which goes away
    // once one box is ticked.
    click(editor->onlyInButton());
    EXPECT_EQ(editor->messageLabel()->text(), "Choose at least one app, or apply the word everywhere.");
    auto* mail = editor->appToggles()->findChild<QCheckBox*>(QStringLiteral("org.mail"));
    ASSERT_NE(mail, nullptr);
    mail->setChecked(true);
    // setChecked() does not go through click(), so the queued updates have to be run here.
    settle();
    EXPECT_FALSE(editor->messageLabel()->isVisibleTo(editor));
    click(editor->saveButton());
    ASSERT_EQ(model_->entries().size(), 1u);
    EXPECT_EQ(model_->entries()[0].scope, VocabularyScope::bundles({"org.mail"}));
}

TEST_F(VocabularyPageTest, DeletingFromTheRowsHoverButton) {
    show({entry("A", {}, 1), entry("B", {}, 2)});
    QWidget* first = rows()[0];
    auto* remove = first->findChild<QToolButton*>(QStringLiteral("delete"));
    EXPECT_FALSE(remove->isVisibleTo(first));  // only while the pointer is over the row
    // The event is sent straight to the row, so the test does not depend on where the real pointer
    // is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(first, &enter);
    EXPECT_TRUE(remove->isVisibleTo(first));
    // The deletion rebuilds the table; neither first nor remove is used after this.
    click(remove);
    EXPECT_EQ(pageLabelTexts(rows(), "term"), (QStringList{"B"}));
}

// Two clicks on a row's delete button. The first removes the word and the
// next row's button slides under the pointer, where the second lands. Whether
// the second deletes too is told by the clicks' own times, as the window
// system stamps them, and by when the moved rows were drawn: a double click
// removes one word even when a busy machine handles its second click long
// after the first, and a second click made the interval after the moved
// rows were drawn removes the next word too even when it is handled at
// once. A second click of a double click that lands on the next row
// itself, its buttons not shown for want of a move, opens no editor. The
// toolbar's Undo brings back the words removed, the last first, each in
// its place.
TEST_F(VocabularyPageTest, ADoubleClickOnDeleteRemovesOneWordAndUndoBringsItBack) {
    // The gaps are built from the current setting so that they fall on the intended side of it.
    // With 400 ms, the clicks are 100, 390, 100 and 450 ms apart, and the slow case also waits 450
    // ms of real time before the second click is handled.
    const int interval = QApplication::doubleClickInterval();
    const struct {
        const char* name;
        int clickGap;      // between the clicks' event times, in ms
        bool fromDrawing;  // clickGap counts from when the moved rows were drawn
        int handlingGap;   // real time between handling them, in ms
        bool moved;        // whether the pointer moves before the second click
        QStringList left;
        QStringList removedLastFirst;
    } cases[] = {
        {"a double click handled slowly", 100, false, interval + 50, true, {"B", "C"}, {"A"}},
        {"a double click just inside the interval", interval - 10, false, 0, true, {"B", "C"}, {"A"}},
        {"a double click, the pointer still", 100, false, 0, false, {"B", "C"}, {"A"}},
        {"two clicks handled at once", interval + 50, true, 0, true, {"C"}, {"B", "A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the notices of the case before must go; show() replaces
        // the entries and the page.
        actions_.notices.clear();
        show({entry("A", {"ay"}, 1, 3), entry("B", {}, 2), entry("C", {}, 3)});
        QWindow* window = page_->windowHandle();
        ASSERT_NE(window, nullptr);
        auto* firstDelete = rows()[0]->findChild<QToolButton*>(QStringLiteral("delete"));
        // Kept as a point on the page, not as a button: the button goes with its row, while the
        // second click must land on the very same point.
        const QPoint spot = firstDelete->mapTo(page_.get(), firstDelete->rect().center());
        ASSERT_TRUE(page_->rect().contains(spot));
        // Moves the pointer onto the spot, as the window system delivers it
        // stamped `time`. The pointer wobbles by a pixel first: the window
        // system reports no move to where the pointer already is, and the
        // move is what makes the row under it show its buttons.
        auto pointAtSpot = [&](int time) {
            for (const QPoint& at : {spot + QPoint(1, 0), spot})
                qt_handleMouseEvent(window, at, window->mapToGlobal(at), Qt::NoButton, Qt::NoButton, QEvent::MouseMove,
                                    Qt::NoModifier, time);
        };
        // Clicks there, delivered to whatever lies under the pointer then.
        auto clickAtSpot = [&](int time, bool moved) {
            if (moved) pointAtSpot(time);
            const QPointF global = window->mapToGlobal(spot);
            // The first button argument is what is held after the event, the second what changed:
            // a press leaves the left button down, a release leaves none. Press and release carry
            // the same time, so the distance between two clicks is exactly the difference of the
            // times passed in.
            qt_handleMouseEvent(window, spot, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress,
                                Qt::NoModifier, time);
            qt_handleMouseEvent(window, spot, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease,
                                Qt::NoModifier, time);
            settle();
        };
        // Starts a full double click interval after the last click QTest made, so that the first
        // click is not taken as the second half of an earlier one.
        const int first = QTest::lastMouseTimestamp + QTest::mouseDoubleClickInterval;
        QElapsedTimer sinceFirst;
        sinceFirst.start();
        clickAtSpot(first, true);
        ASSERT_EQ(pageLabelTexts(rows(), "term"), (QStringList{"B", "C"}));
        page_->repaint();  // the moved rows are drawn
        // sinceFirst ties real time to event time, starting at first. If removing and drawing took
        // 30 ms and the interval is 400, the last case clicks at first + 450 + 30, which is 450 ms
        // after the moved rows were drawn. The other cases count from the first click alone.
        const int second = first + c.clickGap + (c.fromDrawing ? static_cast<int>(sinceFirst.elapsed()) : 0);
        if (c.moved) {
            // The move makes the next row show its buttons. The assertion after it proves that the
            // second click will land on that row's delete button; without it a case could pass by
            // missing the button.
            pointAtSpot(first);
            ASSERT_EQ(page_->childAt(spot), rows()[0]->findChild<QToolButton*>(QStringLiteral("delete")));
        } else {
            // With no move the row's buttons stay hidden, so the row itself is under the point. A
            // click there would normally open its editor, which is what the check for a null
            // editor() guards against.
            ASSERT_TRUE(rows()[0]->isAncestorOf(page_->childAt(spot)));
            ASSERT_EQ(qobject_cast<QToolButton*>(page_->childAt(spot)), nullptr);
        }
        // Delays only the handling. The second click still carries a time 100 ms after the first,
        // so it must still count as a double click.
        if (c.handlingGap > 0) QTest::qWait(c.handlingGap);
        clickAtSpot(second, c.moved);
        // Later clicks of QTest must not pair with these.
        QTest::lastMouseTimestamp = second + QTest::mouseDoubleClickInterval;
        EXPECT_EQ(pageLabelTexts(rows(), "term"), c.left);
        EXPECT_EQ(page_->editor(), nullptr);
        // The title names the latest word removed. After two removals it reads B, and undoing that
        // brings up A.
        for (const QString& removed : c.removedLastFirst) {
            ASSERT_NE(named<QLabel>(page_.get(), "removed.title"), nullptr);
            EXPECT_EQ(named<QLabel>(page_.get(), "removed.title")->text(),
                      QStringLiteral("\u201C%1\u201D removed").arg(removed));
            click(named<QPushButton>(page_.get(), "removed.undo"));
        }
        // The order matters as well as the words: A has to return to the front, not to the end.
        EXPECT_EQ(pageLabelTexts(rows(), "term"), (QStringList{"A", "B", "C"}));
        EXPECT_EQ(named<QWidget>(page_.get(), "removedWord"), nullptr);
        // One notice for each undo and none for the removals.
        EXPECT_EQ(actions_.notices,
                  std::vector<std::string>(static_cast<std::size_t>(c.removedLastFirst.size()), "Word restored"));
    }
}

TEST_F(VocabularyPageTest, FixAWordFromAHistoryEntry) {
    HistoryEntry transcript;
    transcript.id = base::UUID::random();
    // Six words, so six chips. Numbers 3 and 4, counted from zero, are "cube" and "control".
    transcript.rawText = "we deployed to cube control today";
    transcript.text = transcript.rawText;
    transcript.bundleIdentifier = "org.term";
    transcript.applicationName = "Terminal";
    show();
    actions_.pending_ = transcript;
    // The request is set directly on the actions, so the page has to be told to look at it.
    page_->pendingFixWordChanged();
    settle();
    FixWordSheet* sheet = page_->fixWordSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->chips().size(), 6u);
    // The sheet proposes the app the transcript came from, and the saved entry is limited to it
    // unless the choice is changed.
    EXPECT_EQ(sheet->scopePicker()->currentText(), "Terminal");
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    click(sheet->chips()[3]);
    click(sheet->chips()[4]);
    // Neighbouring chips are joined with a space to make the heard-as form.
    EXPECT_EQ(sheet->heardAsField()->text(), "cube control");
    type(sheet->termField(), "kubectl");
    click(sheet->addButton());
    EXPECT_EQ(page_->fixWordSheet(), nullptr);
    EXPECT_FALSE(actions_.pending_);  // closing the sheet ends the request
    ASSERT_EQ(model_->entries().size(), 1u);
    EXPECT_EQ(model_->entries()[0].term, "kubectl");
    EXPECT_EQ(model_->entries()[0].heardAs, (std::vector<std::string>{"cube control"}));
    EXPECT_EQ(model_->entries()[0].scope, VocabularyScope::bundles({"org.term"}));
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Added to Vocabulary"}));
}

TEST_F(VocabularyPageTest, LeavingThePageDropsAPendingFixRequest) {
    show();
    HistoryEntry transcript;
    transcript.rawText = "x";
    actions_.pending_ = transcript;
    // The page never opened a sheet for this request, so it is the page's own end that has to
    // clear it, not the closing of a sheet.
    page_.reset();
    EXPECT_FALSE(actions_.pending_);
}

// The app name goes with the bundle identifier: without a bundle there is no name either, which
// stands for a suggestion from an unknown app.
VocabularySuggestion pageSuggestion(const std::string& heard, const std::string& term, int id,
                                    std::optional<std::string> bundle = "org.ed") {
    return VocabularySuggestion(uuid(id), heard, term, bundle, bundle ? std::optional<std::string>("Ed") : std::nullopt,
                                1, date("2026-04-01T10:00:00Z"));
}

TEST_F(VocabularyPageTest, SuggestionBannerAndList) {
    model_->setSuggestions({pageSuggestion("tay ken", "Token", 1), pageSuggestion("post gress", "Postgres", 2)});
    show();
    QWidget* banner = named<QWidget>(page_.get(), "suggestionBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->findChild<QLabel*>(QStringLiteral("headline"))->text(),
              "You changed \u201Ctay ken\u201D to \u201CToken\u201D in Ed");
    EXPECT_EQ(banner->findChild<QPushButton*>(QStringLiteral("banner.seeAll"))->text(), "See all 2");
    // Adds the word for the suggestion's own app only, hence the scope org.ed on the new entry.
    click(banner->findChild<QPushButton*>(QStringLiteral("banner.addIn")));
    ASSERT_EQ(model_->entries().size(), 1u);
    EXPECT_EQ(model_->entries()[0].scope, VocabularyScope::bundles({"org.ed"}));
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Added to Vocabulary"}));
    // The banner now stands for the second suggestion, so it is looked up again instead of using
    // the old pointer.
    banner = named<QWidget>(page_.get(), "suggestionBanner");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->findChild<QPushButton*>(QStringLiteral("banner.seeAll")), nullptr);  // one left
    click(banner->findChild<QPushButton*>(QStringLiteral("banner.notNow")));
    // Not now only puts the banner away. The suggestion stays in the model and is still listed on
    // its tab, where dismissing it does remove it.
    EXPECT_EQ(named<QWidget>(page_.get(), "suggestionBanner"), nullptr);
    EXPECT_EQ(model_->suggestions().size(), 1u);

    click(named<QPushButton>(page_.get(), "tab.suggestions"));
    auto listed = page_->findChildren<QWidget*>(QStringLiteral("suggestionRow"));
    ASSERT_EQ(listed.size(), 1);
    click(listed[0]->findChild<QPushButton*>(QStringLiteral("dismiss")));
    EXPECT_TRUE(model_->suggestions().empty());
    EXPECT_EQ(named<QLabel>(page_.get(), "noSuggestions.description")->text().toStdString(),
              "Turn on Suggest words from my edits below and Vantoril proposes the corrections it notices after "
              "inserting.");
}

TEST_F(VocabularyPageTest, AFailedAcceptShowsTheFailureLine) {
    // With no app known, the word can only be added everywhere, so addHere is disabled. That the
    // form is already taken by "Other" comes to light only when the model is asked to accept it.
    model_->setSuggestions({pageSuggestion("tay ken", "Token", 1, std::nullopt)});
    show({entry("Other", {"tay ken"}, 5)});
    click(named<QPushButton>(page_.get(), "tab.suggestions"));
    auto* row = page_->findChild<QWidget*>(QStringLiteral("suggestionRow"));
    EXPECT_FALSE(row->findChild<QPushButton*>(QStringLiteral("addHere"))->isEnabled());
    click(row->findChild<QPushButton*>(QStringLiteral("addEverywhere")));
    ASSERT_NE(named<QWidget>(page_.get(), "failure"), nullptr);
    EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("failureText"))->text(),
              "Another word already uses that heard-as form.");
    EXPECT_TRUE(actions_.notices.empty());
    click(named<QPushButton>(page_.get(), "failure.dismiss"));
    EXPECT_EQ(named<QWidget>(page_.get(), "failure"), nullptr);
}

TEST_F(VocabularyPageTest, MigrationControlsAreDisabledWhileAMoveRuns) {
    AppRule rule;
    rule.bundleIdentifier = "org.a";
    rule.applicationName = "A";
    // Three aliases in a single rule: the title counts phrases, not rules.
    rule.aliases = {TranscriptAlias("akme", "Acme"), TranscriptAlias("zed", "Zed"), TranscriptAlias("x", "X")};
    actions_.rules_ = {rule};
    show({entry("B", {}, 1)});
    EXPECT_EQ(named<QLabel>(page_.get(), "migration.title")->text(),
              "Move 3 phrase corrections from app rules into Vocabulary");
    click(named<QPushButton>(page_.get(), "migration.move"));
    EXPECT_EQ(actions_.movesStarted, 1);
    EXPECT_FALSE(named<QPushButton>(page_.get(), "migration.move")->isEnabled());
    // The page goes and comes back while the move runs: still disabled.
    page_.reset();
    show({entry("B", {}, 1)});
    // The new page knows of the running move from actions_, which outlives the page that started
    // it.
    EXPECT_FALSE(named<QPushButton>(page_.get(), "migration.move")->isEnabled());
    // Putting the offer away is allowed during a move. The link left in its place starts the same
    // move, so it has to be disabled too.
    click(named<QPushButton>(page_.get(), "migration.notNow"));
    EXPECT_TRUE(actions_.dismissed_);
    EXPECT_FALSE(named<QPushButton>(page_.get(), "migration.link")->isEnabled());
    // The move ends with an error, and the link becomes usable again so that it can be retried.
    actions_.finishMove("Vocabulary could not be saved.");
    settle();
    EXPECT_TRUE(named<QPushButton>(page_.get(), "migration.link")->isEnabled());

    // A move started here reports its failure in this page's failure line.
    click(named<QPushButton>(page_.get(), "migration.link"));
    actions_.finishMove("App rules could not be saved.");
    settle();
    EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("failureText"))->text(), "App rules could not be saved.");
}

TEST_F(VocabularyPageTest, LearnFromEditsSwitchFollowsThePermission) {
    actions_.granted_ = false;
    show();
    auto* toggle = page_->findChild<QCheckBox*>(QStringLiteral("learnFromEdits"));
    // Without the permission, learning cannot be turned on, and the note with its button to the
    // privacy settings is shown.
    EXPECT_FALSE(toggle->isEnabled());
    ASSERT_NE(named<QWidget>(page_.get(), "accessibilityNote"), nullptr);
    click(page_->findChild<QPushButton*>(QStringLiteral("openPrivacy")));
    EXPECT_EQ(actions_.privacyOpenings, 1);

    page_.reset();
    actions_.learnFromEdits_ = true;  // permission withdrawn after turning learning on
    show();
    toggle = page_->findChild<QCheckBox*>(QStringLiteral("learnFromEdits"));
    // Learning that is already on can still be turned off without the permission. Once off, the
    // switch locks, as turning it on again would need the permission.
    ASSERT_TRUE(toggle->isEnabled());
    click(toggle);
    EXPECT_FALSE(actions_.learnFromEdits_);
    EXPECT_FALSE(toggle->isEnabled());

    page_.reset();
    actions_.granted_ = true;
    show();
    EXPECT_EQ(named<QWidget>(page_.get(), "accessibilityNote"), nullptr);
    click(page_->findChild<QCheckBox*>(QStringLiteral("learnFromEdits")));
    EXPECT_TRUE(actions_.learnFromEdits_);
}

TEST_F(VocabularyPageTest, ImportAndExportThroughThePanels) {
    show();
    const fs::path csv = dir_.path() / "words.csv";
    // The file starts with a UTF-8 byte order mark and a header row, and its first form has a line
    // break inside quotes. Neither mark nor header may become an entry, and the quoted break must
    // not split the record: two words result.
    std::ofstream(csv, std::ios::binary) << "\xEF\xBB\xBF"
                                            "word,replacement\n\"multi\nline\",Multi\nakme,Acme\n";
    click(named<QPushButton>(page_.get(), "tab.suggestions"));
    importChoice_ = csv;
    // Started from the suggestions tab, the import switches to the words tab, where the new rows
    // can be seen.
    page_->importVocabulary();
    settle();
    EXPECT_TRUE(page_->findChild<QPushButton*>(QStringLiteral("tab.words"))->isChecked());
    EXPECT_EQ(pageLabelTexts(rows(), "term"), (QStringList{"Multi", "Acme"}));
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Vocabulary imported"}));

    exportChoice_ = dir_.path() / "out.json";
    page_->exportVocabulary(VocabularyFileFormat::json);
    EXPECT_EQ(actions_.notices.back(), "Vocabulary exported");
    // Emptied first, so the rows seen afterwards can only come from the exported file. The line
    // break in the heard-as form has to survive the trip through JSON.
    model_->setEntries({});
    importChoice_ = exportChoice_;
    page_->importVocabulary();
    settle();
    EXPECT_EQ(pageLabelTexts(rows(), "term"), (QStringList{"Multi", "Acme"}));
    EXPECT_EQ(model_->entries()[0].heardAs, (std::vector<std::string>{"multi\nline"}));

    importChoice_.reset();  // cancelled: nothing happens
    page_->importVocabulary();
    // The three are the first import, the export and the second import; the cancelled import added
    // none.
    EXPECT_EQ(actions_.notices.size(), 3u);
    const fs::path bad = dir_.path() / "bad.json";
    // CSV text under a .json name: it is not tried as CSV but refused in the failure line.
    std::ofstream(bad) << "akme,Acme\n";
    importChoice_ = bad;
    page_->importVocabulary();
    settle();
    EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("failureText"))->text(),
              "That file is not a Vantoril vocabulary export.");
}

}  // namespace
