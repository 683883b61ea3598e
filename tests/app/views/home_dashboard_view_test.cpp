/*
 * Checks the home dashboard over a real history model, and then the shared card, pill and flow
 * layout widgets. The dashboard gets the shortcut and the time through callbacks, so a test
 * changes shortcut_ or now_ and then makes the view rebuild with refresh(), historyChanged() or a
 * changed setFailure(). What rows and buttons ask for comes back through RecordedActions and the
 * reveal callback, where the test reads it. The widget tests use no fixture, so they call
 * testApplication() themselves before creating a widget.
 */
#include "base/concurrency/manual_executor.h"
#include "app/views/home_dashboard_view.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QTest>
#include <fstream>

#include "app/views/flow_layout.h"
#include "app/views/vant_card.h"
#include "support/common/temp_dir.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;

// The parsed value is dereferenced unchecked, so the text must be valid ISO 8601.
base::Date at(const char* iso) { return *base::parseISO8601(iso); }

// The caller gives the creation time, so that the day an entry falls on is fixed against now_.
// Entries of one test get different numbers, as these form the ids.
HistoryEntry entry(int number, const char* created, std::string text) {
    HistoryEntry e;
    std::string digits = std::to_string(number);
    e.id = *base::UUID::fromString("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
    e.createdAt = at(created);
    e.text = text;
    e.rawText = text;
    e.modelID = "local.parakeet-tdt-v3";
    e.audioDuration = 12;
    return e;
}

struct RecordedActions : RecentDictationActions {
    void openInHistory(const base::UUID& id) override { opened.push_back(id); }
    void openHistoryPage() override { ++historyPages; }
    void fixWord(const HistoryEntry& entry) override { fixed.push_back(entry.id); }
    void showNotice(const std::string& text) override { notices.push_back(text); }
    std::vector<base::UUID> opened, fixed;
    std::vector<std::string> notices;
    int historyPages = 0;
};

class HomeDashboardViewTest : public ::testing::Test {
protected:
    // An output stream does not create folders, so this one must exist before a test writes a
    // recording into it.
    void SetUp() override { std::filesystem::create_directories(recordingsFolder()); }
    std::filesystem::path recordingsFolder() const { return dir_.path() / "Recordings"; }

    // Entries go in oldest first; the last one added becomes rows()[0].
    void show(std::vector<HistoryEntry> oldestFirst) {
        for (auto& e : oldestFirst) model_.add(std::move(e), std::nullopt);
        HomeDashboardView::Sources sources{model_,
                                           actions_,
                                           formatting_,
                                           [this] { return shortcut_; },
                                           [this] { return now_; },
                                           recordingsFolder(),
                                           [this](const std::string& path) { revealed_.push_back(path); }};
        view_ = std::make_unique<HomeDashboardView>(std::move(sources));
        view_->resize(900, 800);
        view_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    }

    QApplication& application_ = vantoril::testing::testApplication();
    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::shared_ptr<HistoryStore> store_ = std::make_shared<HistoryStore>(dir_.path());
    vantoril::capture::RecordingFileStore files_{dir_.path()};
    RecordingFolder recordings_{files_};
    HistoryModel model_{store_, recordings_, executor_};
    RecordedActions actions_;
    // A fixed locale and time zone keep the expected dates and day boundaries apart from the
    // machine's settings.
    LocaleFormatting formatting_{"en_US", DayCalendar::inZone("UTC"), "UTC"};
    std::string shortcut_ = "Ctrl+Alt+Space";
    base::Date now_ = at("2025-12-12T15:00:00Z");
    std::vector<std::string> revealed_;
    // Declared last, so that the view is destroyed first: its callbacks use the members above
    // through this.
    std::unique_ptr<HomeDashboardView> view_;
};

TEST_F(HomeDashboardViewTest, EmptyHistoryShowsTheEmptyStatesWithTheCurrentShortcut) {
    show({});
    EXPECT_EQ(view_->dateLabel()->text(), "FRIDAY, DECEMBER 12");
    EXPECT_EQ(view_->headline()->text(), "Nothing dictated yet.");
    EXPECT_EQ(view_->recentTitle()->text(), "RECENT");
    EXPECT_TRUE(view_->rows().empty());
    EXPECT_TRUE(view_->emptyText()->isVisible());
    EXPECT_EQ(view_->emptyText()->text().toStdString(), "Nothing yet. Press Ctrl+Alt+Space anywhere to dictate.");
    EXPECT_EQ(view_->tiles()[0]->label()->text(), "WORDS");
    EXPECT_EQ(view_->tiles()[3]->footnote()->text(), "Detected per session");
    EXPECT_FALSE(view_->failureLabel()->isVisible());

    // The leading space shows that the shortcut goes into the sentence untrimmed, hence the two
    // spaces in the expected text.
    shortcut_ = " F5";
    view_->refresh();
    EXPECT_EQ(view_->emptyText()->text().toStdString(), "Nothing yet. Press  F5 anywhere to dictate.");
    view_->setFailure("Microphone unavailable");
    EXPECT_TRUE(view_->failureLabel()->isVisible());
    EXPECT_TRUE(view_->failureLabel()->text().endsWith("Microphone unavailable"));
}

TEST_F(HomeDashboardViewTest, OnlyAChangedFailureRebuildsThePage) {
    show({});
    // The shortcut changes unseen: only a rebuild reads it again.
    shortcut_ = "F5";
    // There was no failure before, so this changes nothing and the text keeps the old shortcut.
    // The next call does change it, and the rebuild picks up F5.
    view_->setFailure(std::nullopt);
    EXPECT_EQ(view_->emptyText()->text().toStdString(), "Nothing yet. Press Ctrl+Alt+Space anywhere to dictate.");
    view_->setFailure("Microphone unavailable");
    EXPECT_TRUE(view_->failureLabel()->isVisible());
    EXPECT_EQ(view_->emptyText()->text().toStdString(), "Nothing yet. Press F5 anywhere to dictate.");
    view_->setFailure(std::nullopt);
    EXPECT_FALSE(view_->failureLabel()->isVisible());
}

TEST_F(HomeDashboardViewTest, TodaysRowsAndTheirActions) {
    std::ofstream(recordingsFolder() / "take.wav") << "RIFF";
    std::ofstream(dir_.path() / "elsewhere.wav") << "RIFF";
    HistoryEntry old = entry(1, "2025-12-10T09:00:00Z", "older words");
    HistoryEntry withRecording = entry(2, "2025-12-12T09:00:00Z", "final text");
    withRecording.rawText = "raw text";
    withRecording.recordingPath = (recordingsFolder() / "take.wav").string();
    // With no text there is nothing to copy or fix, and the recording lies outside the recordings
    // folder, so this row covers the refused copy, fix and reveal.
    HistoryEntry edited = entry(3, "2025-12-12T10:00:00Z", "");
    edited.rawText.clear();
    edited.recordingPath = (dir_.path() / "elsewhere.wav").string();
    show({old, withRecording, edited});

    EXPECT_EQ(view_->recentTitle()->text().toStdString(), "TODAY · 2 SESSIONS");
    // The entry of 10 December is left out because today has sessions of its own; the midnight
    // test covers a day without.
    ASSERT_EQ(view_->rows().size(), 2u);
    RecentRowView* newest = view_->rows()[0];
    RecentRowView* second = view_->rows()[1];
    EXPECT_EQ(newest->transcript()->text(), "Transcription unavailable; audio retained");
    EXPECT_FALSE(newest->copyButton()->isEnabled());
    EXPECT_EQ(second->metadata()->text(), "12 s · Dictation");

    // Quick actions appear only while the pointer is over the row.
    EXPECT_FALSE(second->quickActions()->isVisible());
    // Sent by hand, so the result does not depend on where the real pointer is; sendEvent()
    // delivers before it returns.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(second, &enter);
    EXPECT_TRUE(second->quickActions()->isVisible());
    ASSERT_NE(second->revealButton(), nullptr);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(second, &leave);
    EXPECT_FALSE(second->quickActions()->isVisible());

    // Copy puts the final text, not the raw one, on the clipboard.
    QGuiApplication::clipboard()->setText("before");
    second->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "final text");
    EXPECT_EQ(actions_.notices, std::vector<std::string>{"Copied"});
    // Calling copy() directly goes past the disabled button; an empty text must still give no
    // notice.
    newest->copy();
    EXPECT_EQ(actions_.notices.size(), 1u);

    QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(5, 5));
    second->openButton()->click();
    EXPECT_EQ(actions_.opened, (std::vector<base::UUID>{withRecording.id, withRecording.id}));

    QList<QAction*> menu = newest->menuActions(newest);
    QStringList titles;
    for (QAction* action : menu) titles << action->text() + (action->isEnabled() ? "" : " (off)");
    EXPECT_EQ(titles, QStringList({"Copy (off)", "Open in History", QString::fromUtf8("Fix a word\u2026 (off)"),
                                   "Show recording in file manager"}));
    newest->fixWord();
    second->fixWord();
    EXPECT_EQ(actions_.fixed, std::vector<base::UUID>{withRecording.id});

    // Only the file inside the recordings folder is ever shown.
    newest->reveal();
    second->revealButton()->click();
    // The view hands over the resolved path, so the expected one is resolved too; the temporary
    // folder may itself lie behind a symbolic link.
    EXPECT_EQ(revealed_,
              std::vector<std::string>{std::filesystem::canonical(recordingsFolder() / "take.wav").string()});

    view_->openHistoryButton()->click();
    EXPECT_EQ(actions_.historyPages, 1);
}

TEST_F(HomeDashboardViewTest, MidnightMovesHeaderTilesAndListTogether) {
    now_ = at("2025-12-12T23:59:30Z");
    show({entry(1, "2025-12-12T23:59:00Z", "one two three")});
    EXPECT_EQ(view_->recentTitle()->text().toStdString(), "TODAY · 1 SESSION");
    EXPECT_EQ(view_->tiles()[0]->value()->text(), "3");
    EXPECT_TRUE(view_->subtitle()->text().startsWith("3 words today"));

    // One minute later the calendar day is another: the words of today drop from 3 to 0, and the
    // same entry stays listed as yesterday's.
    now_ = at("2025-12-13T00:00:30Z");
    view_->refresh();
    EXPECT_EQ(view_->recentTitle()->text(), "RECENT");
    EXPECT_EQ(view_->tiles()[0]->value()->text(), "0");
    EXPECT_TRUE(view_->subtitle()->text().startsWith("No words yet today"));
    EXPECT_EQ(view_->dateLabel()->text(), "SATURDAY, DECEMBER 13");
    ASSERT_EQ(view_->rows().size(), 1u);
    EXPECT_EQ(view_->rows()[0]->timestamp()->text(), "Yesterday");

    // A new dictation reaches the dashboard through historyChanged().
    model_.add(entry(2, "2025-12-13T00:00:20Z", "four five"), std::nullopt);
    view_->historyChanged();
    // Only "four five" falls on the new day, so the count is 2 and not 5.
    EXPECT_EQ(view_->tiles()[0]->value()->text(), "2");
    EXPECT_EQ(view_->recentTitle()->text().toStdString(), "TODAY · 1 SESSION");
}

TEST(SharedComponents, CardAndPillSizes) {
    vantoril::testing::testApplication();
    VantCard card;
    EXPECT_EQ(card.sizeHint(), QSize(40, 40));
    StatusPill pill("Ready", QColor(0, 120, 255));
    QSize text = pill.fontMetrics().size(Qt::TextShowMnemonic, "Ready");
    // The hint is the text's size plus 18 px in width and 8 px in height; a text of 50 by 16 gives
    // 68 by 24.
    EXPECT_EQ(pill.sizeHint(), text + QSize(18, 8));
    StatusPill longPill(QString(200, 'x'), Qt::red);
    EXPECT_GT(longPill.sizeHint().width(), longPill.fontMetrics().horizontalAdvance(QString(200, 'x')));

    // A semi-transparent colour: the capsule is drawn at 0.12 of its opacity.
    StatusPill faint(" ", QColor(255, 0, 0, 128));
    faint.resize(faint.sizeHint());
    QImage image(faint.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so the image holds just what the pill
    // paints. Its text is a space, which leaves the centre pixel free of glyphs.
    faint.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    // 128 * 0.12 is 15.36, so alpha values from 14 to 17 pass, which leaves room for rounding.
    EXPECT_NEAR(centre.alpha(), 128 * 0.12, 2);
}

// In a row narrower than its text, a pill keeps every word: it wraps onto
// more lines and grows to hold them. Only a caller's line limit cuts it, with
// an ellipsis on the last line allowed.
TEST(SharedComponents, APillWrapsItsTextInANarrowRowUnlessItsCallerLimitsTheLines) {
    vantoril::testing::testApplication();
    const QString scope = QStringLiteral("Scoped to Terminal, Editor and Browser");
    // It has no space to break at, so a pill that keeps every character must split the word
    // itself.
    const QString word(60, QLatin1Char('x'));
    struct Case {
        const char* name;
        QString text;
        int lineLimit;  // 0: none set
        int lines;      // 0: more than one
        bool cut;
    };
    const Case cases[] = {
        {"words", scope, 0, 0, false},
        {"one word longer than the row", word, 0, 0, false},
        {"one line asked for", scope, 1, 1, true},
        {"two lines asked for", scope, 2, 2, true},
        {"a short text", QStringLiteral("Ready"), 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 160 px row in a window's column, as a card lays out its rows.
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* pill = new StatusPill(c.text, Qt::blue);
        if (c.lineLimit > 0) pill->setLineLimit(c.lineLimit);
        layout->addWidget(pill, 0, Qt::AlignLeft);
        column->addWidget(row);
        column->addStretch();
        window.resize(160, 400);
        window.show();
        // Lays out at once, so that the lines and geometry read below are settled without waiting
        // for events.
        window.layout()->activate();

        const QStringList lines = pill->shownLines();
        if (c.lines == 0)
            EXPECT_GT(lines.size(), 1);
        else
            EXPECT_EQ(lines.size(), c.lines);
        EXPECT_LE(pill->geometry().right(), row->rect().right()) << "the pill runs past its row";
        for (const QString& line : lines)
            EXPECT_LE(pill->fontMetrics().horizontalAdvance(line), pill->contentsRect().width()) << line.toStdString();
        EXPECT_EQ(lines.back().endsWith(QChar(0x2026)), c.cut) << lines.join('|').toStdString();
        // Spaces are dropped on both sides of the comparison because a line break may swallow one.
        if (!c.cut) {
            // Every character is drawn, and the pill is as tall as its lines.
            EXPECT_EQ(lines.join(QString()).remove(' '), QString(c.text).remove(' '));
            // Leading lies between lines, so it is taken off once at the end. Three lines with a
            // spacing of 17 and a leading of 1 give 3 * 17 - 1 + 8 = 58, and the 8 is the same
            // extra height as in the size hint.
            EXPECT_EQ(pill->height(),
                      lines.size() * pill->fontMetrics().lineSpacing() - pill->fontMetrics().leading() + 8);
        }
    }
}

TEST(SharedComponents, FlowLayoutWrapsChildrenInOrder) {
    vantoril::testing::testApplication();
    struct Case {
        int width;
        std::vector<QPoint> positions;
    };
    // Chips are 50 by 20 with gaps of 8. Three need 50 + 8 + 50 + 8 + 50 = 166, which just fits;
    // at 165 the third moves to the next line at y = 20 + 8 = 28. At 60 even two do not fit, since
    // they need 108, so the lines start at 0, 28 and 56.
    const Case cases[] = {
        {166, {{0, 0}, {58, 0}, {116, 0}}},
        {165, {{0, 0}, {58, 0}, {0, 28}}},
        {60, {{0, 0}, {0, 28}, {0, 56}}},
    };
    for (const Case& c : cases) {
        QWidget host;
        auto* flow = new FlowLayout(&host, 8, 8);
        std::vector<QWidget*> chips;
        for (int i = 0; i < 3; ++i) {
            chips.push_back(new QWidget(&host));
            chips.back()->setFixedSize(50, 20);
            flow->addWidget(chips.back());
        }
        flow->setGeometry(QRect(0, 0, c.width, 200));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(chips[i]->pos(), c.positions[i]) << c.width << " child " << i;
        // The height is the top of the last line plus its 20 px: 20, 48 and 76 for the three
        // widths.
        EXPECT_EQ(flow->heightForWidth(c.width), c.positions.back().y() + 20);
    }
}

}  // namespace
