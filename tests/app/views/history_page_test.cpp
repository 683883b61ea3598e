/*
 * Drives the history page by clicks and typing, and checks its rows, its detail pane, the offer to
 * undo a clear and the action calls that result. The fixture joins a store, a model, an actions
 * object and the page over one temporary folder: the page reads the model, and button presses go
 * through the actions object, which notes them and changes the model. Loading is driven by a
 * manual executor, so a test starts it with load() and finishes it with runUntil(), and can look
 * at the page in between.
 */
#include "base/concurrency/manual_executor.h"
#include "app/views/history_page.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QIcon>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/common/temp_dir.h"
#include "support/history/recording_history_actions.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;

// The id is the number padded to twelve digits, so entry(2, "") names the same entry as an earlier
// entry(2, "two") and serves to look up its id. The number must not be negative, since a minus
// sign would spoil the UUID and the parsed result is dereferenced at once.
HistoryEntry entry(int number, std::string text) {
    HistoryEntry e;
    std::string digits = std::to_string(number);
    e.id = *base::UUID::fromString("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
    e.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    e.text = std::move(text);
    e.rawText = e.text;
    e.modelID = "local.parakeet-tdt-v3";
    e.audioDuration = 10;
    e.processingTime = 0.8;
    return e;
}

// The page over a real history in a private folder; the central store's
// actions are written down and applied to the model as the store would.
class HistoryPageTest : public ::testing::Test {
protected:
    // Adds in the given order, and the last entry added lands in row 0, so callers pass the oldest
    // first. A failed ASSERT here returns from this helper, not from the calling test.
    void show(std::vector<HistoryEntry> entries) {
        for (auto& e : entries) model_.add(std::move(e), std::nullopt);
        page_ = std::make_unique<HistoryPage>(model_, actions_, formatting_);
        page_->resize(1000, 600);
        page_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
    }
    int rows() const { return page_->list()->model()->rowCount(); }
    QString rowText(int row) const { return page_->list()->model()->index(row, 0).data().toString(); }
    // visualRect() is in viewport coordinates, and item views take mouse events on the viewport,
    // so the click is sent there rather than to the list.
    void clickRow(int row) {
        QRect rect = page_->list()->visualRect(page_->list()->model()->index(row, 0));
        QTest::mouseClick(page_->list()->viewport(), Qt::LeftButton, {}, rect.center());
    }
    // Deletes widgets waiting on deleteLater(), which a plain processEvents() call would leave
    // alive.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Order matters: the application exists before any widget, the folder before the store and
    // files in it, and page_ comes last so it is destroyed while the model and actions it refers
    // to still live.
    QApplication& application_ = vantoril::testing::testApplication();
    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::shared_ptr<HistoryStore> store_ = std::make_shared<HistoryStore>(dir_.path());
    vantoril::capture::RecordingFileStore files_{dir_.path()};
    RecordingFolder recordings_{files_};
    HistoryModel model_{store_, recordings_, executor_};
    vantoril::testing::RecordingHistoryActions actions_{model_};
    LocaleFormatting formatting_{"en_US", DayCalendar::inZone("UTC"), "UTC"};
    std::unique_ptr<HistoryPage> page_;
};

TEST_F(HistoryPageTest, TheEmptyStateSaysLoadingUntilTheStoredHistoryIsPublished) {
    // A second store over the same folder writes the file that the model will load. The load
    // started below stays pending while the page is built, because the executor is not run yet;
    // the entry added meanwhile must stay above the two stored ones.
    HistoryStore(dir_.path()).write({entry(2, "stored earlier"), entry(1, "stored first")});
    auto loading = model_.load();
    show({entry(3, "said while loading")});
    EXPECT_EQ(page_->emptyTitle()->text(), "Loading History");
    EXPECT_EQ(rows(), 1);
    ASSERT_TRUE(executor_.runUntil([&] { return model_.isLoaded(); }));
    EXPECT_EQ(page_->emptyTitle()->text(), "No transcript selected");
    ASSERT_EQ(rows(), 3);
    EXPECT_TRUE(rowText(0).contains("said while loading"));
    EXPECT_TRUE(rowText(2).contains("stored first"));
}

TEST_F(HistoryPageTest, EmptyHistoryShowsTheEmptyStateAndDisablesClearAll) {
    show({});
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(page_->showsEmptyState());
    EXPECT_FALSE(page_->clearAllButton()->isEnabled());
    EXPECT_EQ(page_->searchField()->placeholderText(), "Search transcripts");
    EXPECT_TRUE(page_->subtitle()->text().startsWith("Keeps newest 500 entries"));
}

TEST_F(HistoryPageTest, TypingASearchFiltersRowsAndKeepsTheSelectedEntryInTheDetail) {
    show({entry(1, "Weekly meeting notes"), entry(2, "shopping list"), entry(3, "")});
    ASSERT_EQ(rows(), 3);
    EXPECT_TRUE(rowText(0).contains("Transcription unavailable; audio retained"));
    clickRow(1);
    EXPECT_EQ(model_.selectedID(), entry(2, "").id);
    EXPECT_FALSE(page_->showsEmptyState());
    EXPECT_EQ(page_->detail()->presenter()->entry().text, "shopping list");

    // Capitals show that the search ignores case. The selected entry, in row 1, is filtered out of
    // the list, yet the detail keeps it until another row is clicked.
    QTest::keyClicks(page_->searchField(), "MEETING");
    ASSERT_EQ(rows(), 1);
    EXPECT_TRUE(rowText(0).contains("Weekly meeting notes"));
    EXPECT_EQ(page_->detail()->presenter()->entry().text, "shopping list") << "hidden, still shown";
    clickRow(0);
    EXPECT_EQ(page_->detail()->presenter()->entry().text, "Weekly meeting notes");
    page_->searchField()->clear();
    EXPECT_EQ(rows(), 3);
}

TEST_F(HistoryPageTest, DeletingTheSelectedEntryMovesToTheNewestAndClearAllEmptiesThePage) {
    show({entry(1, "one"), entry(2, "two"), entry(3, "three")});
    // Rows read three, two, one. Deleting "two" in row 1 leaves three and one with "three"
    // selected; deleteRow(1) then removes "one".
    clickRow(1);
    QTest::mouseClick(page_->detail()->deleteButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(page_->detail()->presenter()->entry().text, "three");
    page_->deleteRow(1);
    EXPECT_EQ(rows(), 1);
    QTest::mouseClick(page_->clearAllButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(page_->showsEmptyState());
    EXPECT_FALSE(page_->clearAllButton()->isEnabled());
    EXPECT_EQ(actions_.calls.back(), "clear");
}

// One click of Clear all can be taken back: the entries come back with
// their recordings, which stay on disk until the offer is dismissed.
TEST_F(HistoryPageTest, ClearAllCanBeUndoneAndItsRecordingsGoOnlyWhenTheOfferEnds) {
    std::vector<HistoryEntry> entries = {entry(1, "one"), entry(2, "two")};
    std::vector<std::filesystem::path> kept;
    for (HistoryEntry& e : entries) {
        kept.push_back(files_.makeRecordingURL(e.id));
        std::filesystem::create_directories(kept.back().parent_path());
        std::ofstream(kept.back()) << "RIFF";
        e.recordingPath = kept.back().string();
    }
    auto loading = model_.load();
    ASSERT_TRUE(executor_.runUntil([&] { return model_.isLoaded(); }));
    show(entries);
    const auto recordingsOnDisk = [&] {
        model_.flush();
        return std::count_if(kept.begin(), kept.end(), [](const auto& file) { return std::filesystem::exists(file); });
    };
    EXPECT_FALSE(page_->clearedBar()->isVisible());

    QTest::mouseClick(page_->clearAllButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(rows(), 0);
    ASSERT_TRUE(page_->clearedBar()->isVisible());
    EXPECT_EQ(page_->clearedBar()->title()->text(), "2 transcripts cleared");
    EXPECT_EQ(recordingsOnDisk(), 2);

    QTest::mouseClick(page_->clearedBar()->undoButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(rows(), 2);
    EXPECT_TRUE(rowText(0).contains("two"));
    EXPECT_FALSE(page_->clearedBar()->isVisible());
    // Entries are newest first, so index 1 is "one", whose file is kept[0].
    EXPECT_EQ(model_.entries()[1].recordingPath, kept[0].string());
    EXPECT_EQ(recordingsOnDisk(), 2);

    // A second clear, this time not taken back: both files outlast the clear itself and go with
    // the dismissal, which is noted as "forget clear".
    QTest::mouseClick(page_->clearAllButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(recordingsOnDisk(), 2);
    QTest::mouseClick(page_->clearedBar()->dismissButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(page_->clearedBar()->isVisible());
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(recordingsOnDisk(), 0);
    EXPECT_EQ(actions_.calls, (std::vector<std::string>{"clear", "undo clear", "clear", "forget clear"}));
}

// Whether an icon shows anything at 16 px: some pixel is not transparent.
bool drawsSomething(const QIcon& icon) {
    // A null icon gives an empty image of height zero, so the loops do not run and the answer is
    // false.
    const QImage image = icon.pixmap(16, 16).toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) return true;
    return false;
}

// A desktop whose icon theme lacks the named icons (here: no theme found
// at all).
TEST_F(HistoryPageTest, BadgesAndTheDeleteButtonShowSomethingWithoutAnIconTheme) {
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QStringList fallbackPaths = QIcon::fallbackSearchPaths();
    QIcon::setThemeSearchPaths({QString::fromStdString((dir_ / "no-icons").string())});
    QIcon::setFallbackSearchPaths({});
    // Search paths belong to the whole process. The destructor puts them back even when an ASSERT
    // leaves the test early, so later tests keep their icons.
    struct Restore {
        QStringList theme, fallback;
        ~Restore() {
            QIcon::setThemeSearchPaths(theme);
            QIcon::setFallbackSearchPaths(fallback);
        }
    } restore{searchPaths, fallbackPaths};
    // Proves the setup first: with a theme icon still found, the checks below would say nothing
    // about the fallback.
    ASSERT_TRUE(QIcon::fromTheme("dialog-warning").isNull());
    HistoryEntry doubtful = entry(1, "maybe misheard");
    doubtful.modelConfidence = 0.5;
    show({doubtful});
    const QModelIndex row = page_->list()->model()->index(0, 0);
    EXPECT_TRUE(drawsSomething(row.data(Qt::DecorationRole).value<QIcon>())) << "the badge is blank";
    EXPECT_EQ(row.data(Qt::AccessibleDescriptionRole).toString(),
              QString::fromUtf8("Low model confidence \u2014 worth reviewing"));
    clickRow(0);
    QPushButton* remove = page_->detail()->deleteButton();
    EXPECT_FALSE(remove->text().isEmpty());
    EXPECT_FALSE(remove->accessibleName().isEmpty());
    // A button without an icon passes, as its text already shows something; an icon that is set
    // must not be blank.
    EXPECT_TRUE(remove->icon().isNull() || drawsSomething(remove->icon()));
}

TEST_F(HistoryPageTest, DetailCopiesExportsAndReportsAFailedExport) {
    HistoryEntry withRecording = entry(1, "transcript text");
    withRecording.recordingPath = (dir_ / "Recordings" / "x.wav").string();
    show({withRecording});
    clickRow(0);
    HistoryDetailView* detail = page_->detail();
    QTest::mouseClick(detail->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "transcript text");

    std::string proposed;
    detail->setSaveLocationChooser([&](const std::string& name) {
        proposed = name;
        // The folder does not exist, so writing there fails and the notice has to appear.
        return std::optional<std::string>((dir_ / "no-such-folder" / name).string());
    });
    QTest::mouseClick(detail->exportButton(), Qt::LeftButton);
    EXPECT_TRUE(proposed.starts_with("Vantoril-") && proposed.ends_with(".txt"));
    EXPECT_TRUE(detail->notice()->isVisibleTo(detail));
    EXPECT_EQ(detail->notice()->text(), "The transcript could not be saved.");

    std::string revealed;
    detail->setRevealer([&](const std::string& path) { revealed = path; });
    QTest::mouseClick(detail->revealButton(), Qt::LeftButton);
    EXPECT_EQ(revealed, *withRecording.recordingPath);
    // The retry button takes up a change of idle on refresh(), hence one after each assignment.
    actions_.idle = false;
    page_->refresh();
    EXPECT_FALSE(detail->retryButton()->isEnabled());
    actions_.idle = true;
    page_->refresh();
    QTest::mouseClick(detail->retryButton(), Qt::LeftButton);
    EXPECT_EQ(actions_.calls.back(), "retry " + withRecording.id.uuidString());
}

TEST_F(HistoryPageTest, MetricsKeepADecimalPointUnderAGermanLocale) {
    // Both default locales are process-wide: a default QLocale copies the current one, and
    // std::locale::global() returns the former one, so that each can be put back at the end.
    QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    std::locale previousGlobal = std::locale::global(std::locale(std::locale::classic(), new std::numpunct<char>));
    LocaleFormatting german{"de_DE", DayCalendar::inZone("Europe/Berlin"), "Europe/Berlin"};
    model_.add(entry(1, "text"), std::nullopt);
    HistoryPage page(model_, actions_, german);
    model_.setSelectedID(entry(1, "").id);
    // entry() has 0.8 s of processing for 10 s of audio: 10 / 0.8 = 12.5 times real time.
    EXPECT_EQ(page.detail()->metricValue("Processing")->text(), "0.80 s");
    EXPECT_EQ(page.detail()->metricValue("Speed")->text(), QString::fromUtf8("12.5\u00D7"));
    EXPECT_EQ(page.detail()->metricValue("Model")->text(), "Parakeet v3");
    QLocale::setDefault(previous);
    std::locale::global(previousGlobal);
}

}  // namespace
