// The vocabulary page's word rows under the real pointer: a private Xvfb,
// Qt's xcb platform, clicks pressed through XTEST by a hand on its own
// thread while the page runs, as a person's mouse would, with 120 words.
// A double click on a word's Delete removes that word only: the next row
// slides under the pointer and the second click neither removes it nor
// opens it, whether the pointer moves by a pixel between the clicks or
// stays, and however late the moved rows are drawn. A second click made
// the double-click interval after the moved rows showed removes the next
// word too, and Undo brings both back, each where it was.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "app/views/vocabulary_entry_editor.h"
#include "app/views/vocabulary_page.h"
#include "base/concurrency/manual_executor.h"
#include "core/vocabulary/vocabulary_test_support.h"
#include "support/common/temp_dir.h"
#include "support/qt/process_events.h"
#include "support/vocabulary/recording_vocabulary_actions.h"
#include "support/x11/xvfb_server.h"
// Xlib after the server's header (it defines None and the like).
#include <X11/extensions/XTest.h>

namespace {

using namespace vantoril::app;
using namespace vantoril::core;
using namespace std::chrono_literals;
using vantoril::testing::processEventsFor;
using vantoril::testing::processEventsUntil;

constexpr int kWords = 120;

// What the hand does, one step after the other.
struct Press {};
struct Release {};
struct MoveBy {
    int dx;
};
struct MoveTo {
    QPoint at;
};
struct Wait {
    std::chrono::milliseconds time;
};
struct AwaitMovedRowsDrawn {};
using Step = std::variant<Press, Release, MoveBy, MoveTo, Wait, AwaitMovedRowsDrawn>;

// A click as xdotool makes one: the button held for 12 ms.
std::vector<Step> click() { return {Press{}, Wait{12ms}, Release{}}; }

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The real pointer, moved and pressed through XTEST on the hand's own
// connection; each step reaches the server before the next.
class Hand {
public:
    explicit Hand(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~Hand() {
        if (display_) XCloseDisplay(display_);
    }
    Hand(const Hand&) = delete;
    Hand& operator=(const Hand&) = delete;

    bool connected() const { return display_ != nullptr; }

    // Runs the steps on a thread of their own while the page goes on; the
    // moved rows are drawn once `drawn` holds.
    void play(const std::vector<Step>& steps, const std::atomic<bool>& drawn) {
        for (const Step& step : steps) {
            if (std::holds_alternative<Press>(step)) XTestFakeButtonEvent(display_, 1, True, 0);
            if (std::holds_alternative<Release>(step)) XTestFakeButtonEvent(display_, 1, False, 0);
            if (const auto* move = std::get_if<MoveBy>(&step)) XTestFakeRelativeMotionEvent(display_, move->dx, 0, 0);
            if (const auto* move = std::get_if<MoveTo>(&step))
                XTestFakeMotionEvent(display_, -1, move->at.x(), move->at.y(), 0);
            XSync(display_, False);
            if (const auto* wait = std::get_if<Wait>(&step)) std::this_thread::sleep_for(wait->time);
            if (std::holds_alternative<AwaitMovedRowsDrawn>(step))
                test_support::pollUntil([&] { return drawn.load(); }, test_support::kMachineBound);
        }
    }

private:
    Display* display_;
};

// Watches the whole application: the window system's times of the presses
// the page's window gets, which widget each press lands on, and the first
// drawing of a row built after the first click (holding it `holdDrawing`
// first, as a busy machine would).
class PointerSpy : public QObject {
public:
    void reset(QWidget* page, std::chrono::milliseconds holdDrawing) {
        oldRows_.clear();
        for (QObject* row : page->findChildren<QWidget*>(QStringLiteral("row"))) oldRows_.insert(row);
        holdDrawing_ = holdDrawing;
        presses.clear();
        landings.clear();
        movedRowsDrawn = false;
    }

    std::vector<quint64> presses;
    std::vector<std::string> landings;  // per press, e.g. "Word002 delete" or "Word002 row"
    std::atomic<bool> movedRowsDrawn{false};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::MouseButtonPress && watched->isWindowType() && event->spontaneous()) {
            presses.push_back(static_cast<QMouseEvent*>(event)->timestamp());
            awaitingLanding_ = true;
        }
        if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) && awaitingLanding_ &&
            watched->isWidgetType()) {
            awaitingLanding_ = false;
            landings.push_back(describe(static_cast<QWidget*>(watched)));
        }
        if (type == QEvent::Paint && !movedRowsDrawn && watched->objectName() == QStringLiteral("row") &&
            !oldRows_.contains(watched)) {
            std::this_thread::sleep_for(holdDrawing_);
            movedRowsDrawn = true;
        }
        return false;
    }

private:
    static std::string describe(QWidget* widget) {
        const std::string name = widget->objectName().toStdString();
        for (QWidget* row = widget; row; row = row->parentWidget()) {
            if (row->objectName() != QStringLiteral("row")) continue;
            const auto* term = row->findChild<QLabel*>(QStringLiteral("term"));
            return (term ? term->text().toStdString() : "?") + " " +
                   (name == "delete" || name == "edit" ? name : std::string("row"));
        }
        return widget->metaObject()->className() + (" " + name);
    }

    std::set<QObject*> oldRows_;
    std::chrono::milliseconds holdDrawing_{0};
    bool awaitingLanding_ = false;
};

class VocabularyPointerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new vantoril::testing::XvfbServer({"-screen", "0", "1280x1024x24"});
        if (server_->display().empty()) return;
        ::setenv("DISPLAY", server_->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "vocabulary-pointer-test";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
        spy_ = new PointerSpy;
        application_->installEventFilter(spy_);
    }
    static void TearDownTestSuite() {
        delete spy_;
        delete application_;
        delete server_;
    }

    void SetUp() override {
        ASSERT_NE(application_, nullptr) << "Xvfb did not start";
        hand_ = std::make_unique<Hand>(server_->display());
        ASSERT_TRUE(hand_->connected());
        for (int i = 1; i <= kWords; ++i) {
            char term[16];
            std::snprintf(term, sizeof term, "Word%03d", i);
            words_.push_back(vantoril::core::testing::entry(term, {}, i));
        }
    }
    void TearDown() override {
        page_.reset();
        auto last = model_->persist();
        executor_.runUntil([&] { return last->isDone(); });
    }

    // A new page over the 120 words, the pointer on the first word's Delete.
    void showPage() {
        page_.reset();
        model_->setEntries(words_);
        page_ = std::make_unique<VocabularyPage>(VocabularyPage::Sources{
            *model_, actions_, [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, "en_US",
            AccentStyle{}, [] { return std::optional<std::filesystem::path>(); },
            [](VocabularyFileFormat) { return std::optional<std::filesystem::path>(); }});
        page_->setGeometry(0, 0, 1100, 900);
        page_->show();
        ASSERT_TRUE(processEventsUntil([&] { return page_->windowHandle() && page_->windowHandle()->isExposed(); }));
        auto* remove = rowWidgets().front()->findChild<QToolButton*>(QStringLiteral("delete"));
        const QPoint spot = remove->mapToGlobal(remove->rect().center());
        // The row shows its buttons once the pointer moves onto it.
        play({MoveTo{spot + QPoint(0, -4)}, Wait{50ms}, MoveTo{spot}});
        ASSERT_TRUE(processEventsUntil([&] { return remove->isVisible(); }));
        processEventsFor(100ms);
    }

    QList<QWidget*> rowWidgets() const {
        QList<QWidget*> shown;
        for (auto* row : page_->findChildren<QWidget*>(QStringLiteral("row")))
            if (row->isVisibleTo(page_.get())) shown << row;
        return shown;
    }
    // Texts as std::string, which the test's messages print.
    std::vector<std::string> shownTerms(int count) const {
        std::vector<std::string> terms;
        for (auto* row : rowWidgets().mid(0, count))
            terms.push_back(row->findChild<QLabel*>(QStringLiteral("term"))->text().toStdString());
        return terms;
    }
    std::vector<std::string> modelTerms(std::size_t count) const {
        std::vector<std::string> terms;
        for (std::size_t i = 0; i < std::min(model_->entries().size(), count); ++i)
            terms.push_back(model_->entries()[i].term);
        return terms;
    }
    // The words of the 120 that are gone, in their order.
    std::vector<std::string> missingTerms() const {
        std::vector<std::string> missing;
        for (const auto& word : words_) {
            const auto& now = model_->entries();
            if (std::none_of(now.begin(), now.end(), [&](const VocabularyEntry& e) { return e.id == word.id; }))
                missing.push_back(word.term);
        }
        return missing;
    }

    // The hand plays while the page runs; then the page settles on what
    // the model holds.
    void play(const std::vector<Step>& steps) {
        std::atomic<bool> done{false};
        std::thread hand([&] {
            hand_->play(steps, spy_->movedRowsDrawn);
            done = true;
        });
        const bool finished = processEventsUntil([&] { return done.load(); }, test_support::kMachineBound);
        hand.join();
        ASSERT_TRUE(finished);
        ASSERT_TRUE(processEventsUntil([&] { return shownTerms(2) == modelTerms(2); }, test_support::kMachineBound));
        processEventsFor(200ms);
    }

    // Clicks Undo in the toolbar with the real pointer.
    void clickUndo() {
        auto* undo = page_->findChild<QPushButton*>(QStringLiteral("removed.undo"));
        ASSERT_NE(undo, nullptr);
        ASSERT_TRUE(undo->isVisible());
        const std::size_t before = model_->entries().size();
        play(std::vector<Step>{MoveTo{undo->mapToGlobal(undo->rect().center())}, Wait{50ms}} + click());
        ASSERT_TRUE(processEventsUntil([&] { return model_->entries().size() == before + 1; }));
        // The next click on Undo is another click, not the second of a double click.
        processEventsFor(std::chrono::milliseconds(QApplication::doubleClickInterval() + 100));
    }
    std::optional<std::string> removedTitle() const {
        auto* title = page_->findChild<QLabel*>(QStringLiteral("removed.title"));
        if (!title || !title->isVisibleTo(page_.get())) return std::nullopt;
        return title->text().toStdString();
    }

    // Undoes every removal the page offers, checking that it offers the
    // words the last removed first and that all 120 are back in order.
    void undoAll(const std::vector<std::string>& removedLastFirst) {
        for (const std::string& removed : removedLastFirst) {
            EXPECT_EQ(removedTitle(), "\u201C" + removed + "\u201D removed");
            clickUndo();
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(removedTitle(), std::nullopt);
        EXPECT_TRUE(model_->entries() == words_) << "the words are not all back as they were";
        EXPECT_EQ(shownTerms(3), (std::vector<std::string>{"Word001", "Word002", "Word003"}));
    }

    static inline vantoril::testing::XvfbServer* server_ = nullptr;
    static inline QApplication* application_ = nullptr;
    static inline PointerSpy* spy_ = nullptr;

    std::unique_ptr<Hand> hand_;
    std::vector<VocabularyEntry> words_;
    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::shared_ptr<VocabularyStore> store_ = std::make_shared<VocabularyStore>(dir_.path() / "store");
    std::unique_ptr<VocabularyModel> model_ = std::make_unique<VocabularyModel>(store_, executor_);
    vantoril::testing::RecordingVocabularyActions actions_{*model_};
    std::unique_ptr<VocabularyPage> page_;
};

// The hand's timing, as a person's double click: the two presses come out
// within the double-click interval unless the machine stretches the hand's
// sleeps, and then the round is played again (the page must still lose no
// word). Wherever the second click lands, one word is removed and no
// editor opens.
TEST_F(VocabularyPointerTest, ADoubleClickOnDeleteRemovesOneWordAndOpensNoEditor) {
    const auto interval = std::chrono::milliseconds(QApplication::doubleClickInterval());
    const struct {
        const char* name;
        std::vector<Step> hand;
    } cases[] = {
        {"300 ms apart, a 1 px move halfway",
         click() + std::vector<Step>{Wait{138ms}, MoveBy{1}, Wait{150ms}} + click()},
        {"380 ms apart with a 1 px move", click() + std::vector<Step>{Wait{178ms}, MoveBy{1}, Wait{190ms}} + click()},
        {"300 ms apart, the pointer still", click() + std::vector<Step>{Wait{288ms}} + click()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool inside = false;
        for (int attempt = 0; attempt < 6 && !inside && !HasFatalFailure(); ++attempt) {
            showPage();
            spy_->reset(page_.get(), 0ms);
            play(c.hand);
            ASSERT_EQ(spy_->presses.size(), 2u);
            ASSERT_EQ(spy_->landings.size(), 2u);
            const auto gap = std::chrono::milliseconds(spy_->presses[1] - spy_->presses[0]);
            SCOPED_TRACE(::testing::Message()
                         << "presses " << gap.count() << " ms apart, the second on " << spy_->landings[1]);
            inside = gap < interval;
            const auto missing = missingTerms();
            if (inside) {
                EXPECT_EQ(missing, std::vector<std::string>{"Word001"});
                EXPECT_EQ(page_->editor(), nullptr);
            }
            if (page_->editor()) page_->editor()->close();
            processEventsFor(100ms);
            undoAll({missing.rbegin(), missing.rend()});
        }
        EXPECT_TRUE(inside) << "the hand's clicks never came within " << interval.count() << " ms of each other";
    }
}

// The moved rows are drawn 600 ms after the first click (held as a busy
// machine holds them), and the second click comes as they show: past the
// double-click interval after the first, yet not aimed at a row the person
// could see. It lands on the next word, on its Delete after a pixel's move
// or on the row with the pointer still, and does nothing there.
TEST_F(VocabularyPointerTest, ASecondClickAsTheLateMovedRowsShowDoesNothing) {
    const auto interval = std::chrono::milliseconds(QApplication::doubleClickInterval());
    const struct {
        const char* name;
        std::vector<Step> hand;
    } cases[] = {
        {"a 1 px move", click() + std::vector<Step>{AwaitMovedRowsDrawn{}, MoveBy{1}, Wait{10ms}} + click()},
        {"the pointer still", click() + std::vector<Step>{AwaitMovedRowsDrawn{}} + click()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        showPage();
        spy_->reset(page_.get(), 600ms);
        play(c.hand);
        ASSERT_EQ(spy_->presses.size(), 2u);
        EXPECT_GE(std::chrono::milliseconds(spy_->presses[1] - spy_->presses[0]), interval);
        ASSERT_EQ(spy_->landings.size(), 2u);
        EXPECT_EQ(spy_->landings[1].rfind("Word002 ", 0), 0u) << spy_->landings[1];
        EXPECT_EQ(missingTerms(), std::vector<std::string>{"Word001"});
        EXPECT_EQ(page_->editor(), nullptr);
        if (page_->editor()) page_->editor()->close();
        const auto missing = missingTerms();
        undoAll({missing.rbegin(), missing.rend()});
    }
}

// Two clicks by the person's own hand: the second comes the double-click
// interval after the moved rows showed, on the next word's Delete. Both
// words go, and Undo brings back the second and then the first, each where
// it was.
TEST_F(VocabularyPointerTest, TwoDeletesOneAfterTheOtherAreUndoneOneAfterTheOther) {
    const auto interval = std::chrono::milliseconds(QApplication::doubleClickInterval());
    showPage();
    spy_->reset(page_.get(), 0ms);
    play(click() + std::vector<Step>{AwaitMovedRowsDrawn{}, MoveBy{1}, Wait{interval + 200ms}} + click());
    ASSERT_EQ(spy_->landings.size(), 2u);
    EXPECT_EQ(spy_->landings[1], "Word002 delete");
    EXPECT_EQ(missingTerms(), (std::vector<std::string>{"Word001", "Word002"}));
    EXPECT_EQ(shownTerms(1), std::vector<std::string>{"Word003"});
    EXPECT_EQ(page_->editor(), nullptr);
    undoAll({"Word002", "Word001"});
}

}  // namespace
