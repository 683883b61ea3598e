/*
 * Checks the text and state that the history list and the detail of one entry hand to a view:
 * labels, badges, search, selection, export and the wording of empty states. The label tests call
 * free functions on hand-made entries. The fixture tests put a store in a temporary directory
 * behind a model and pass requests through a recorder, whose call log is compared. Loading runs on
 * a manual executor, so it advances when a test pumps it. Times are read against one fixed instant
 * in the Berlin zone, so day labels do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>

#include "base/concurrency/manual_executor.h"
#include "app/presenters/history_detail_presenter.h"
#include "app/presenters/history_page_presenter.h"
#include "base/fs/files.h"
#include "support/common/temp_dir.h"
#include "support/history/recording_history_actions.h"

namespace {

using namespace vantoril::app;
using vantoril::core::SpeechLanguage;
using State = MeetingQualityReviewState;

// Noon on 14 March in Berlin, which is one hour ahead of UTC on this date. Yesterday therefore
// runs from 23:00Z on the 12th up to 23:00Z on the 13th.
const base::Date kNow = *base::parseISO8601("2024-03-14T11:00:00Z");

// The number is padded with zeros to fill the last twelve digits of the id, so the same number
// gives the same id again. Tests use this to name a stored entry by building another with its
// number. A negative number would not parse, and the parse result is dereferenced unchecked.
HistoryEntry entry(int number, std::string text, const char* created = "2024-03-14T09:05:00Z") {
    HistoryEntry e;
    std::string digits = std::to_string(number);
    e.id = *base::UUID::fromString("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
    e.createdAt = *base::parseISO8601(created);
    e.text = std::move(text);
    // Copied from the member, because the parameter has already been moved from.
    e.rawText = e.text;
    e.modelID = "local.parakeet-tdt-v3";
    e.audioDuration = 10;
    e.processingTime = 0.8;
    return e;
}

// Seconds are rounded before they are split into minutes, so 59.5 becomes 60 and reads 1m 0s.
// Minutes are not carried into hours: 3600 reads 60m 0s. Negative, not-a-number, infinite and huge
// values fall back to 0s.
TEST(HistoryLabels, Durations) {
    struct Case {
        double seconds;
        const char* label;
    };
    const Case cases[] = {
        {0.4, "0s"},          {0.49, "0s"},
        {-3, "0s"},           {59.4, "59s"},
        {59.49, "59s"},       {59.5, "1m 0s"},
        {125, "2m 5s"},       {3600, "60m 0s"},
        {std::nan(""), "0s"}, {std::numeric_limits<double>::infinity(), "0s"},
        {1e300, "0s"},        {-1e300, "0s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(durationLabel(c.seconds), c.label);
    }
}

TEST(HistoryLabels, LowConfidenceAndReviewBadges) {
    struct Case {
        std::optional<double> confidence;
        double duration;
        std::string text;
        bool low;
    };
    const Case cases[] = {
        {0.89, 5.0, "x", true},        {0.9, 5.0, "x", false}, {0.89, 4.99, "x", false},
        {std::nullopt, 9, "x", false}, {0.1, 9, "", false},
    };
    for (const Case& c : cases) {
        HistoryEntry e = entry(1, c.text);
        e.modelConfidence = c.confidence;
        e.audioDuration = c.duration;
        EXPECT_EQ(isLowConfidence(e), c.low) << c.confidence.value_or(-1) << " " << c.duration;
        EXPECT_EQ(lowConfidenceBadge(e).has_value(), c.low);
    }
    struct Review {
        std::optional<State> state;
        std::optional<HistoryBadge::Kind> badge;
    };
    // Pending and running share one badge and improved has its own; the other five cases, among
    // them an entry without a report, show none.
    const Review reviews[] = {
        {std::nullopt, std::nullopt},
        {State::notRequested, std::nullopt},
        {State::keptPrimary, std::nullopt},
        {State::failedOpen, std::nullopt},
        {State::cancelled, std::nullopt},
        {State::pending, HistoryBadge::Kind::reviewInProgress},
        {State::running, HistoryBadge::Kind::reviewInProgress},
        {State::improved, HistoryBadge::Kind::reviewImproved},
    };
    for (const Review& r : reviews) {
        HistoryEntry e = entry(1, "x");
        if (r.state) e.meetingQualityReport = MeetingQualityReport{*r.state};
        auto badge = reviewBadge(e);
        // Stops on a mismatch, so the dereference of the expected badge below is reached only when
        // both sides hold a value.
        ASSERT_EQ(badge.has_value(), r.badge.has_value());
        if (badge) EXPECT_EQ(badge->kind, *r.badge);
    }
}

// The order of the fields matters: they are built from top to bottom, and later ones are handed
// earlier ones, from the directory to the store, the model and the actions. Destruction runs the
// other way, so the directory goes last.
class HistoryPresenterTest : public ::testing::Test {
protected:
    // Goes to the model without a load. Entries come out with the last added first, as the order
    // 3, 2, 1 in the search test shows.
    void add(HistoryEntry e) { model_.add(std::move(e), std::nullopt); }

    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::shared_ptr<HistoryStore> store_ = std::make_shared<HistoryStore>(dir_.path());
    vantoril::capture::RecordingFileStore files_{dir_.path()};
    RecordingFolder recordings_{files_};
    HistoryModel model_{store_, recordings_, executor_};
    vantoril::testing::RecordingHistoryActions actions_{model_};
    LocaleFormatting english_{"en_US", DayCalendar::inZone("Europe/Berlin"), "Europe/Berlin"};
};

// With no transcript shown, the page says whether the history is still
// being read, could not be read (a link to nothing at its name) or is empty:
// never "Loading" for a read that failed.
TEST_F(HistoryPresenterTest, TheEmptyStateSaysWhetherTheHistoryIsLoadingUnreadableOrEmpty) {
    // The predicate reads the task by reference, so the task has to live until the pumping ends. A
    // failed assertion leaves only this lambda, not the test that called it.
    const auto loaded = [&](HistoryModel& model) {
        auto loading = model.load();
        loading.start(executor_);
        ASSERT_TRUE(executor_.runUntil([&] { return loading.isDone(); }));
    };
    // Made before the load and kept through it, so the same page has to move from the loading text
    // to the empty one.
    HistoryPagePresenter page(model_, actions_, english_);
    EXPECT_EQ(page.emptyState().title, HistoryPagePresenter::kLoadingTitle);
    loaded(model_);
    EXPECT_EQ(page.emptyState().title, HistoryPagePresenter::kEmptyTitle);
    EXPECT_EQ(page.emptyState().description, HistoryPagePresenter::kEmptyDescription);

    const std::filesystem::path other = dir_ / "other";
    std::filesystem::create_directories(other);
    // The target is never created, so the read fails although the name is present. With no such
    // name at all, as in the first half, the history counts as empty.
    std::filesystem::create_symlink(other / "gone.json", other / "history.json");
    HistoryModel unreadable{std::make_shared<HistoryStore>(other), recordings_, executor_};
    vantoril::testing::RecordingHistoryActions actions{unreadable};
    HistoryPagePresenter unreadablePage(unreadable, actions, english_);
    loaded(unreadable);
    EXPECT_EQ(unreadablePage.emptyState().title, HistoryPagePresenter::kUnreadableTitle);
    EXPECT_EQ(unreadablePage.emptyState().description, HistoryPagePresenter::kUnreadableDescription);
}

TEST_F(HistoryPresenterTest, SearchIsCaseInsensitiveOverTextAndApplicationOnly) {
    HistoryEntry withApp = entry(2, "numbers");
    withApp.applicationName = "TextEdit";
    // The raw text and the language hold words found nowhere else, so the queries "raw" and
    // "German" would return row 2 if either field were searched.
    withApp.rawText = "secret raw";
    withApp.languages = {SpeechLanguage::german};
    add(entry(1, "Weekly meeting notes"));
    add(withApp);
    add(entry(3, "Caf\u00E9  \u00DCBER"));
    HistoryPagePresenter page(model_, actions_, english_);
    struct Case {
        const char* query;
        std::vector<int> rows;
    };
    // Case is folded beyond ASCII, so a small ü finds ÜBER, but accents count and "cafe" does not
    // find Café. The query is not trimmed: two spaces match only the entry with a double space.
    const Case cases[] = {
        {"", {3, 2, 1}},    {"MEETING", {1}}, {"textedit", {2}}, {"raw", {}},        {"German", {}},
        {"caf\u00E9", {3}}, {"cafe", {}},     {"  ", {3}},       {"\u00FCber", {3}}, {"e", {3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        page.setQuery(c.query);
        std::vector<int> rows;
        // The last group of the UUID text begins at character 24, where entry() put the number;
        // stoi drops the leading zeros.
        for (const HistoryEntry* e : page.filtered()) rows.push_back(std::stoi(e->id.uuidString().substr(24)));
        EXPECT_EQ(rows, c.rows);
    }
}

TEST_F(HistoryPresenterTest, SelectionSurvivesTheSearchAndFollowsDeletion) {
    add(entry(1, "alpha"));
    add(entry(2, "beta"));
    HistoryPagePresenter page(model_, actions_, english_);
    EXPECT_EQ(page.selected(), nullptr);
    EXPECT_FALSE(page.canClearAll() == false);
    // Only the id of this throwaway entry is used, and it equals that of the stored alpha.
    page.select(entry(1, "").id);
    page.setQuery("beta");
    ASSERT_NE(page.selected(), nullptr);
    EXPECT_EQ(page.selected()->text, "alpha") << "a hidden row stays in the detail";
    page.deleteEntry(*page.selected());
    // The selection moves on by itself to beta, the one entry left, which also matches the query
    // still set.
    EXPECT_EQ(page.selected()->text, "beta");
    page.clearAll();
    EXPECT_EQ(page.selected(), nullptr);
    EXPECT_FALSE(page.canClearAll());
    EXPECT_EQ(actions_.calls, (std::vector<std::string>{"delete " + entry(1, "").id.uuidString(), "clear"}));
}

TEST_F(HistoryPresenterTest, RowsAndSubtitle) {
    HistoryPagePresenter page(model_, actions_, english_);
    // Ten seconds at confidence 0.2 would earn a badge, but empty text withholds it, so the one
    // badge counted below is the running review.
    HistoryEntry today = entry(1, "");
    today.rawText = "";
    today.applicationName = "Mail";
    today.modelConfidence = 0.2;
    today.meetingQualityReport = MeetingQualityReport{State::running};
    HistoryRowPresentation row = page.row(today, kNow);
    EXPECT_EQ(row.modeLabel, "Dictation");
    // 09:05 UTC is 10:05 in Berlin. The character before AM is a narrow no-break space, so a plain
    // space would not compare equal.
    EXPECT_EQ(row.timestamp, "10:05\u202FAM");
    EXPECT_EQ(row.text, "Transcription unavailable; audio retained");
    EXPECT_EQ(row.badges.size(), 1u) << "no low-confidence badge without text";
    EXPECT_EQ(row.languages, "");
    EXPECT_EQ(row.duration, "10s");
    EXPECT_FALSE(row.canCopy);
    EXPECT_FALSE(row.canFixWord);
    // A request on a row that cannot be fixed is dropped before it reaches the actions.
    page.fixWord(today);
    EXPECT_TRUE(actions_.calls.empty());

    HistoryEntry yesterday = entry(2, "x", "2024-03-13T22:30:00Z");  // 23:30 in Berlin
    yesterday.languages = {SpeechLanguage::english, SpeechLanguage::chineseSimplified};
    EXPECT_EQ(page.row(yesterday, kNow).timestamp, "Yesterday");
    EXPECT_EQ(page.row(yesterday, kNow).languages, "English, Chinese (Simplified)");
    // This is 23:30 on the 12th in Berlin, two days before kNow, so a date replaces the word.
    EXPECT_EQ(page.row(entry(3, "x", "2024-03-12T22:30:00Z"), kNow).timestamp, "Mar 12, 2024");
    page.fixWord(yesterday);
    EXPECT_EQ(actions_.calls, std::vector<std::string>{"fix " + yesterday.id.uuidString()});

    const std::string rest = " \u00B7 stored on this computer \u00B7 selected text is never persisted";
    actions_.preferences = {false, 10000};
    EXPECT_EQ(page.subtitle(), "Keeps newest 10,000 entries" + rest);
    LocaleFormatting german("de_DE", DayCalendar::inZone("Europe/Berlin"), "Europe/Berlin");
    // Only the digit grouping follows the formatter; the words stay English.
    EXPECT_EQ(HistoryPagePresenter(model_, actions_, german).subtitle(), "Keeps newest 10.000 entries" + rest);
    // True lifts the limit, and the 500 beside it is then ignored.
    actions_.preferences = {true, 500};
    EXPECT_EQ(page.subtitle(), "No limit" + rest);
}

// Numbers in the C++ global locale with a decimal comma, as a German
// desktop would set it.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST_F(HistoryPresenterTest, DetailMetricsUseADecimalPointUnderADecimalCommaLocale) {
    // The locale owns the new facet and deletes it. Streams opened from here on take the comma,
    // and the metrics must still print a point.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    LocaleFormatting german("de_DE", DayCalendar::inZone("Europe/Berlin"), "Europe/Berlin");
    HistoryEntry e = entry(1, "text");
    HistoryDetailPresenter detail(e, actions_, german);
    // Speed is audio length over processing time: 10 / 0.8 = 12.5.
    EXPECT_EQ(detail.metrics(),
              (std::vector<HistoryMetric>{
                  {"Audio", "10s"}, {"Processing", "0.80 s"}, {"Speed", "12.5\u00D7"}, {"Model", "Parakeet v3"}}));
    // With no processing time there is no ratio to show, so a dash takes its place. A model id
    // without a known name is shown as it stands.
    e.processingTime = 0;
    e.modelID = "local.unknown";
    HistoryDetailPresenter unknown(e, actions_, german);
    EXPECT_EQ(unknown.metrics()[2].value, "\u2014");
    EXPECT_EQ(unknown.metrics()[3].value, "local.unknown");
    // The global locale belongs to the whole process, so later tests would inherit the comma. The
    // checks above do not end the test when they fail, so this line is still reached.
    std::locale::global(previous);
}

TEST_F(HistoryPresenterTest, DetailSectionsFollowTheEntry) {
    HistoryEntry e = entry(1, "");
    // The last two numbers are the counts that the note quotes.
    e.meetingQualityReport = MeetingQualityReport{State::improved, MeetingQualitySkipReason::none, 0, 0, 2, 1};
    e.originalRawText = "first words";
    e.segments = {{base::UUID::random(), "hi", {}, {}, "Ana", {}}, {base::UUID::random(), "yo", {}, {}, {}, {}}};
    HistoryDetailPresenter detail(e, actions_, english_);
    // Copying and exporting depend on the entry's own text, so the segments and the earlier
    // transcript do not enable them.
    EXPECT_FALSE(detail.canCopyOrExport());
    EXPECT_EQ(detail.reviewNote()->text,
              "Two local decodes agreed on 2 language replacement(s) and 1 deletion recovery/recoveries.");
    // One named segment is enough to show blocks; the nameless one is then labelled Speaker.
    EXPECT_EQ(detail.speakerBlocks(), (std::vector<SpeakerBlock>{{"Ana", "hi"}, {"Speaker", "yo"}}));
    EXPECT_EQ(detail.firstTranscript(), "first words");
    EXPECT_FALSE(detail.hasRecording());

    // The first transcript is hidden once the state is no longer improved, although its text is
    // still set. Without the single speaker name the blocks vanish as a whole.
    e.meetingQualityReport->state = State::keptPrimary;
    e.segments[0].speaker.reset();
    HistoryDetailPresenter kept(e, actions_, english_);
    EXPECT_EQ(kept.reviewNote()->text, "Local review kept the first transcript because no safe repair was found.");
    EXPECT_FALSE(kept.firstTranscript());
    EXPECT_FALSE(kept.speakerBlocks());
    EXPECT_EQ(kept.transcript(), HistoryDetailPresenter::kEmptyTranscript);
    // No model ran on a recording recovered after an interruption.
    e.modelID = "recovered.unknown";
    EXPECT_EQ(HistoryDetailPresenter(e, actions_, english_).transcript(), HistoryDetailPresenter::kRecoveredTranscript);

    e.recordingPath = "/r/a.wav";
    HistoryDetailPresenter withRecording(e, actions_, english_);
    EXPECT_TRUE(withRecording.hasRecording());
    // Changed after the presenter was built: a retry has to be refused while the actions are busy,
    // whatever held at construction.
    actions_.idle = false;
    EXPECT_FALSE(withRecording.canRetry());
}

TEST_F(HistoryPresenterTest, ExportProposesTheUtcDateAndReportsAFailedWrite) {
    // 00:30 in Berlin on the 14th is still the 13th in UTC.
    HistoryEntry e = entry(1, "exported text", "2024-03-13T23:30:00Z");
    HistoryDetailPresenter detail(e, actions_, english_);
    std::string proposed;
    auto target = dir_ / "out.txt";
    // The callback receives the proposed name and returns the path to write, or nothing to cancel.
    // The result is an error message, so an empty one means that the write succeeded or was
    // cancelled.
    EXPECT_FALSE(detail.exportTranscript([&](const std::string& name) {
        proposed = name;
        return std::optional<std::string>(target.string());
    }));
    EXPECT_EQ(proposed, "Vantoril-2024-03-13.txt");
    EXPECT_EQ(base::fs::readTextFile(target), "exported text");
    EXPECT_FALSE(detail.exportTranscript([](const std::string&) { return std::nullopt; })) << "cancelled";
    // The parent directory does not exist and the export does not create it, so the write fails.
    EXPECT_EQ(detail.exportTranscript([&](const std::string&) {
        return std::optional<std::string>((dir_ / "missing" / "out.txt").string());
    }),
              "The transcript could not be saved.");
}

}  // namespace
