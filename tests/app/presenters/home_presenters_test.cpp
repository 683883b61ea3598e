/*
 * Checks the exact texts, ordering and geometry that the home screen presenters derive from plain
 * data. Most tests walk a table whose rows pair an input with its expected output, so a new case
 * is usually one more row. Small builders supply a baseline summary, history entry or profile, and
 * a test then overrides the fields it cares about. Clock readings, locale and time zone are passed
 * in rather than taken from the machine, which keeps day boundaries and wording reproducible. The
 * dashboard test differs in that its calls share one cached summary, so their order matters, and
 * the recording test works on real files and symlinks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "app/presenters/dashboard_format.h"
#include "app/presenters/day_summary_texts.h"
#include "app/presenters/flow_layout_geometry.h"
#include "app/presenters/home_dashboard.h"
#include "app/presenters/recent_dictations.h"
#include "app/presenters/setup_bar.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using vantoril::core::SpeechLanguage;
using vantoril::core::TranscriptionMode;

// Drives the rows where an infinite duration or percentage must still give a defined text.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The literal must parse, because the result is dereferenced without a check.
base::Date at(const char* iso) { return *base::parseISO8601(iso); }

// Pins both the calendar and the zone to UTC and the locale to US English, so digit grouping,
// weekday names and the moment a day ends do not vary with the host.
LocaleFormatting english() { return LocaleFormatting("en_US", DayCalendar::inZone("UTC"), "UTC"); }

// The two formats round to whole seconds first and then differ: duration stays in minutes and
// seconds however long the time is, while speech moves on to hours and drops the seconds once a
// full minute is reached. Parts equal to zero are left out, so 3600 gives "60 min" and "1 h".
TEST(DashboardFormat, DurationAndSpeech) {
    struct Case {
        double seconds;
        const char* duration;
        const char* speech;
    };
    // 3725 s is 62 × 60 + 5, hence "62 min 5 s", or "1 h 2 min" when spoken. 59.5 rounds up to 60
    // and so becomes a minute. The last two rows straddle the largest signed 64-bit integer, about
    // 9.22e18: 9.2e18 is still formatted, whereas 9.3e18 falls back to "0 s" like negative, NaN
    // and infinite input.
    const Case cases[] = {
        {0.4, "0 s", "0 s"},
        {0.5, "1 s", "1 s"},
        {59.4, "59 s", "59 s"},
        {59.5, "1 min", "1 min"},
        {61, "1 min 1 s", "1 min"},
        {120, "2 min", "2 min"},
        {3599, "59 min 59 s", "59 min"},
        {3600, "60 min", "1 h"},
        {3659, "60 min 59 s", "1 h"},
        {3660, "61 min", "1 h 1 min"},
        {3725, "62 min 5 s", "1 h 2 min"},
        {7384, "123 min 4 s", "2 h 3 min"},
        {-5, "0 s", "0 s"},
        {std::nan(""), "0 s", "0 s"},
        {kInf, "0 s", "0 s"},
        {-kInf, "0 s", "0 s"},
        {1e300, "0 s", "0 s"},
        {9.3e18, "0 s", "0 s"},
        {9.2e18, "153333333333333333 min 20 s", "2555555555555555 h 33 min"},
    };
    for (const Case& c : cases) {
        // Names the input in a failure message, since the rows all share the same two
        // expectations.
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(DashboardFormat::duration(c.seconds), c.duration);
        EXPECT_EQ(DashboardFormat::speech(c.seconds), c.speech);
    }
}

TEST(DashboardFormat, CountAndSignedPercent) {
    EXPECT_EQ(DashboardFormat::count(0, "word"), "0 words");
    EXPECT_EQ(DashboardFormat::count(1, "word"), "1 word");
    EXPECT_EQ(DashboardFormat::count(2, "word"), "2 words");
    // Just the exact value 1 takes the singular; minus one is written with the plural.
    EXPECT_EQ(DashboardFormat::count(-1, "word"), "-1 words");

    struct Case {
        double percent;
        const char* text;
    };
    // Halves round away from zero, so 0.5 gives "+1" and -0.5 gives "-1". The sign is chosen after
    // rounding: -0.4 becomes zero and reads "+0", as do negative zero, NaN and infinity.
    const Case cases[] = {{25, "+25"}, {-40, "-40"},         {0, "+0"},    {-0.0, "+0"},    {-0.4, "+0"}, {-0.5, "-1"},
                          {0.5, "+1"}, {std::nan(""), "+0"}, {kInf, "+0"}, {-99.99, "-100"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(DashboardFormat::signedPercent(c.percent), c.text);
    }
}

// 2025-12-12 is a Friday.
DictationDaySummary summaryOn(const char* day = "2025-12-12T00:00:00Z") {
    DictationDaySummary summary;
    // Nothing but the day is set. The other fields keep their defaults, so an unmodified summary
    // stands for a day on which nothing was ever dictated, which NeverDictated relies on.
    summary.day = at(day);
    return summary;
}

TEST(DayHeader, HeadlineAndDate) {
    LocaleFormatting formatting = english();
    struct Case {
        double lifetimeSaved;
        int lifetimeWords;
        const char* headline;
    };
    // Time saved takes precedence over the word count once it reaches 300 s: at 299 the headline
    // still counts words, at 300 it says "5 min". The last row shows that this holds even with
    // zero words, and that leftover seconds are dropped (3725 s reads "1 h 2 min").
    const Case cases[] = {
        {0, 0, "Nothing dictated yet."},
        {0, 1, "1 words dictated so far."},
        {299, 12345, "12,345 words dictated so far."},
        {300, 12345, "You’ve saved 5 min by speaking."},
        {3725, 0, "You’ve saved 1 h 2 min by speaking."},
    };
    for (const Case& c : cases) {
        DictationDaySummary summary = summaryOn();
        summary.lifetimeTimeSaved = c.lifetimeSaved;
        summary.lifetimeWords = c.lifetimeWords;
        EXPECT_EQ(DayHeaderTexts::headlineOf(summary, formatting), c.headline);
    }
    base::Date now = at("2025-12-12T15:00:00Z");
    EXPECT_EQ(DayHeaderTexts::make(summaryOn(), now, "Ctrl+Alt+Space", std::nullopt, formatting).date,
              "FRIDAY, DECEMBER 12");
    // A second locale shows that the order of the date comes from the locale as well as the words:
    // German puts the day number, with its full stop, before the month.
    LocaleFormatting german("de_DE", DayCalendar::inZone("UTC"), "UTC");
    EXPECT_EQ(DayHeaderTexts::make(summaryOn(), now, "Ctrl+Alt+Space", std::nullopt, german).date,
              "FREITAG, 12. DEZEMBER");
}

TEST(DayHeader, Subtitle) {
    struct Case {
        int sessions, words, apps, streak, cloud;
        const char* subtitle;
    };
    // The line is joined from parts that drop out when they would say nothing. The app part
    // vanishes at zero apps, and the streak appears from two days on, so a streak of 1 is omitted.
    // A single cloud session replaces the statement that everything stayed on this computer. With
    // no sessions a separate text explains how to start.
    const Case cases[] = {
        {0, 0, 0, 0, 0,
         "No words yet today · press Ctrl+Alt+Space in any app to dictate · nothing leaves this computer unless you "
         "pick a "
         "cloud model"},
        {9, 1204, 3, 4, 0,
         "1204 words today across 9 sessions in 3 apps · 4-day streak · everything stayed on this computer"},
        {1, 1, 0, 1, 0, "1 word today across 1 session · everything stayed on this computer"},
        {2, 10, 1, 2, 1, "10 words today across 2 sessions in 1 app · 2-day streak · 1 session used OpenAI"},
    };
    for (const Case& c : cases) {
        DictationDaySummary summary = summaryOn();
        summary.sessions = c.sessions;
        summary.words = c.words;
        // The subtitle shows how many applications there are, not their names, so numbered fillers
        // are enough.
        for (int i = 0; i < c.apps; ++i) summary.applications.push_back("App " + std::to_string(i));
        summary.streakDays = c.streak;
        summary.cloudSessions = c.cloud;
        EXPECT_EQ(DayHeaderTexts::subtitleOf(summary, "Ctrl+Alt+Space"), c.subtitle);
    }
}

// Fixes the tile order that the later tests depend on when they index the array: words at 0, time
// saved at 1, pace at 2, language at 3. An idle day shows a real "0" for words but a dash where
// there is nothing to measure.
TEST(StatTiles, NeverDictated) {
    std::array<StatTileTexts, 4> tiles = statTiles(summaryOn(), english());
    const std::array<StatTileTexts, 4> expected{{
        {"Words", "0", "First Friday on record", FootnoteTint::secondary},
        {"Time saved", "—", "Dictate to start saving", FootnoteTint::secondary},
        {"Pace", "—", "—", FootnoteTint::secondary},
        {"Language", "—", "Detected per session", FootnoteTint::secondary},
    }};
    EXPECT_EQ(tiles, expected);
}

TEST(StatTiles, WordsFootnoteAgainstLastWeek) {
    struct Case {
        int words;
        std::optional<int> last;
        const char* footnote;
        FootnoteTint tint;
    };
    // A missing value and a zero for last week are different cases: the first means no record, the
    // second a recorded day without words, which cannot serve as a divisor. The tint follows the
    // raw counts rather than the rounded percentage, so 1000 against 1000 is green while 999
    // against 1000 is not, although both read "+0%".
    const Case cases[] = {
        {1250, 1000, "+25% vs. last Friday", FootnoteTint::success},
        {1000, 1000, "+0% vs. last Friday", FootnoteTint::success},
        {600, 1000, "-40% vs. last Friday", FootnoteTint::secondary},
        // 0.1 % fewer rounds to zero: written "+0%", not "-0%", and not green.
        {999, 1000, "+0% vs. last Friday", FootnoteTint::secondary},
        {5, 0, "Last Friday had no words", FootnoteTint::secondary},
        {5, std::nullopt, "First Friday on record", FootnoteTint::secondary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.footnote);
        DictationDaySummary summary = summaryOn();
        summary.sessions = 1;
        summary.words = c.words;
        summary.wordsSameWeekdayLastWeek = c.last;
        StatTileTexts tile = statTiles(summary, english())[0];
        EXPECT_EQ(tile.footnote, c.footnote);
        EXPECT_EQ(tile.tint, c.tint);
    }
}

TEST(StatTiles, TimeSavedAndPace) {
    struct Case {
        int sessions;
        double saved;
        int dictationWords;
        double speech;
        StatTileTexts time, pace;
    };
    // Pace needs at least 10 s of speech: 9.9 gives a dash, while 20 words in 10 s make 120 wpm,
    // which is 3.0 times the 40 wpm typist. A saving of half a second is too small to show and
    // gets the hint instead; 45 s is shown untinted and 60 s turns green. Infinite speech time
    // counts as no usable measurement, not as a pace of zero.
    const Case cases[] = {
        {1,
         45,
         0,
         0,
         {"Time saved", "45 s", "today, vs. typing at 40 wpm", FootnoteTint::secondary},
         {"Pace", "—", "Needs 10 s of dictation", FootnoteTint::secondary}},
        {1,
         60,
         20,
         9.9,
         {"Time saved", "1 min", "today, vs. typing at 40 wpm", FootnoteTint::success},
         {"Pace", "—", "Needs 10 s of dictation", FootnoteTint::secondary}},
        {1,
         0.5,
         20,
         10,
         {"Time saved", "—", "Speak faster than 40 wpm to save time", FootnoteTint::secondary},
         {"Pace", "120 wpm", "≈ 3.0× a 40 wpm typist", FootnoteTint::secondary}},
        // Only meetings today: words but no dictated speech.
        {3,
         0,
         0,
         0,
         {"Time saved", "—", "Speak faster than 40 wpm to save time", FootnoteTint::secondary},
         {"Pace", "—", "Needs 10 s of dictation", FootnoteTint::secondary}},
        {2,
         0,
         100,
         kInf,
         {"Time saved", "—", "Speak faster than 40 wpm to save time", FootnoteTint::secondary},
         {"Pace", "—", "Needs 10 s of dictation", FootnoteTint::secondary}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speech);
        DictationDaySummary summary = summaryOn();
        summary.sessions = c.sessions;
        summary.timeSavedToday = c.saved;
        summary.dictationWords = c.dictationWords;
        summary.dictationSpeechDuration = c.speech;
        std::array<StatTileTexts, 4> tiles = statTiles(summary, english());
        EXPECT_EQ(tiles[1], c.time);
        EXPECT_EQ(tiles[2], c.pace);
    }
}

TEST(StatTiles, LanguageShares) {
    DictationDaySummary summary = summaryOn();
    summary.sessions = 4;
    // Percentages are taken of the summed language counts, not of the sessions: 4 of 4 + 1 is 80
    // %. The sum can exceed the four sessions because a mixed session may count towards more than
    // one language.
    summary.languageShares = {{SpeechLanguage::english, 4}, {SpeechLanguage::spanish, 1}};
    summary.mixedLanguageSessions = 1;
    StatTileTexts tile = statTiles(summary, english())[3];
    EXPECT_EQ(tile.value, "80% English");
    EXPECT_EQ(tile.footnote, "20% Spanish · 1 mixed session");

    summary.languageShares = {{SpeechLanguage::german, 2}};
    summary.mixedLanguageSessions = 0;
    tile = statTiles(summary, english())[3];
    EXPECT_EQ(tile.value, "100% German");
    EXPECT_EQ(tile.footnote, "Only language today");

    // With all counts zero the total is zero too, and the tile must show "0%" rather than the
    // result of dividing by it. The first entry still names the language.
    summary.languageShares = {{SpeechLanguage::german, 0}, {SpeechLanguage::french, 0}};
    EXPECT_EQ(statTiles(summary, english())[3].value, "0% German");
}

HistoryEntry homeEntry(int number, const char* created, std::string text = "hello") {
    HistoryEntry e;
    std::string digits = std::to_string(number);
    // Pads the number with zeros to the twelve digits of the last UUID group, so 101 ends in
    // 000000000101 and distinct numbers give distinct ids. The number must not be negative, as a
    // minus sign would keep the id from parsing.
    e.id = *base::UUID::fromString("00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits);
    e.createdAt = at(created);
    e.text = text;
    // Both texts start out equal; a test that needs them to differ changes one afterwards.
    e.rawText = text;
    e.modelID = "local.parakeet-tdt-v3";
    e.audioDuration = 10;
    return e;
}

// Newest first, as the history keeps them: `today` entries on 2025-12-12,
// then `older` entries on earlier days.
std::vector<HistoryEntry> history(int today, int older) {
    std::vector<HistoryEntry> entries;
    for (int i = 0; i < today; ++i) entries.push_back(homeEntry(i + 1, "2025-12-12T10:00:00Z"));
    // Older ids start at 100 so that they cannot collide with today's, which start at 1, as long
    // as fewer than 100 entries are asked for today.
    for (int i = 0; i < older; ++i) entries.push_back(homeEntry(100 + i, "2025-12-01T10:00:00Z"));
    return entries;
}

TEST(RecentDictations, WhichEntriesAndTitle) {
    struct Case {
        int today, older;
        const char* title;
        std::size_t shown;
    };
    // If there is at least one entry today, the list holds today's entries alone, up to 8, and is
    // not topped up with older ones: 1 today and 20 older give one row. Otherwise up to 6 earlier
    // entries appear under "Recent". The title counts all of today's sessions, so 9 sessions are
    // announced above 8 rows.
    const Case cases[] = {
        {0, 0, "Recent", 0},
        {0, 5, "Recent", 5},
        {0, 7, "Recent", 6},
        {9, 20, "Today · 9 sessions", 8},
        {1, 20, "Today · 1 session", 1},
        {8, 0, "Today · 8 sessions", 8},
    };
    base::Date now = at("2025-12-12T15:00:00Z");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<HistoryEntry> entries = history(c.today, c.older);
        RecentSectionTexts section = RecentSectionTexts::make(entries, now, "Ctrl+Alt+Space", english());
        EXPECT_EQ(section.title, c.title);
        // Must be an ASSERT: the loop below indexes rows up to the expected count, and a shorter
        // list would be read past its end.
        ASSERT_EQ(section.rows.size(), c.shown);
        for (std::size_t i = 0; i < c.shown; ++i) EXPECT_EQ(section.rows[i].entry.id, entries[i].id);
    }
    // The shortcut is inserted exactly as given, so its leading space produces the double space in
    // the expected text.
    EXPECT_EQ(RecentSectionTexts::make({}, now, " K", english()).emptyText,
              "Nothing yet. Press  K anywhere to dictate.");
}

TEST(RecentDictations, RowTexts) {
    base::Date now = at("2025-12-12T15:00:00Z");
    HistoryEntry mail = homeEntry(1, "2025-12-12T09:05:00Z");
    mail.applicationName = "Mail";
    mail.audioDuration = 65;
    mail.detectedLanguages = {SpeechLanguage::english, SpeechLanguage::spanish};
    HistoryEntry failed = homeEntry(2, "2025-12-11T22:00:00Z", "");
    failed.applicationName = "";
    failed.mode = TranscriptionMode::meeting;
    failed.audioDuration = std::nan("");
    failed.recordingPath = "/tmp/a.wav";
    // Automatic is a setting and not a language to display. Together with the empty application
    // name this leaves two metadata parts, "0 s · Meeting", with no stray separators; the NaN
    // duration is what reads as "0 s".
    failed.languages = {SpeechLanguage::automatic};
    HistoryEntry old = homeEntry(3, "2025-11-30T08:00:00Z");
    // Clears the raw text alone and leaves the visible text in place, which is enough to make
    // canFixWord false.
    old.rawText.clear();

    // The clock is set to the 13th here so that no entry counts as today and all three are listed.
    // With the reading from the 12th, the mail entry would be the only row.
    RecentSectionTexts section =
        RecentSectionTexts::make({mail, failed, old}, at("2025-12-13T15:00:00Z"), "Ctrl+Alt+Space", english());
    ASSERT_EQ(section.rows.size(), 3u);
    EXPECT_EQ(section.rows[0].metadata, "Mail · 1 min 5 s · Dictation · English, Spanish");
    EXPECT_EQ(section.rows[1].metadata, "0 s · Meeting");
    EXPECT_EQ(section.rows[1].transcript, "Transcription unavailable; audio retained");
    EXPECT_FALSE(section.rows[1].canCopy);
    EXPECT_TRUE(section.rows[1].hasRecording);
    EXPECT_EQ(section.rows[1].modeSymbol, "person.2.wave.2");
    EXPECT_TRUE(section.rows[0].canCopy);
    EXPECT_FALSE(section.rows[0].hasRecording);
    EXPECT_EQ(section.rows[0].modeSymbol, "waveform");
    EXPECT_FALSE(section.rows[2].canFixWord);

    LocaleFormatting formatting = english();
    // The timestamp has three forms relative to the clock passed in: a time for the same day,
    // "Yesterday" for the day before, and a full date for the older entry. The character before AM
    // is U+202F, a narrow no-break space, so an ordinary space would not match.
    EXPECT_EQ(recentTimestamp(mail.createdAt, now, formatting), "9:05\u202fAM");
    EXPECT_EQ(recentTimestamp(failed.createdAt, now, formatting), "Yesterday");
    EXPECT_EQ(recentTimestamp(old.createdAt, now, formatting), "Nov 30, 2025");
}

TEST(HomeDashboard, OneClockReadingAndSummaryRecomputedOnlyWhenNeeded) {
    LocaleFormatting formatting = english();
    HomeDashboard dashboard(formatting, [](const auto&) { return false; });
    // Created one minute before midnight, so the later clock readings can cross into the next day
    // without any change to the history.
    std::vector<HistoryEntry> entries{homeEntry(1, "2025-12-12T23:59:00Z", "one two three")};

    HomeDashboardSnapshot before =
        dashboard.snapshot(entries, at("2025-12-12T23:59:30Z"), "Ctrl+Alt+Space", std::nullopt);
    EXPECT_EQ(before.summary.sessions, 1);
    EXPECT_EQ(before.recent.title, "Today · 1 session");
    EXPECT_EQ(before.tiles[0].value, "3");

    // Redraws within the day (levels, partial text) reuse the summary.
    dashboard.snapshot(entries, at("2025-12-12T23:59:40Z"), "Ctrl+Alt+Space", std::nullopt);
    // Still one computation after two snapshots: a later clock reading on the same day does not
    // invalidate the summary.
    EXPECT_EQ(dashboard.summaryComputations(), 1);

    // After midnight header, tiles and list all move to the new day together.
    HomeDashboardSnapshot after = dashboard.snapshot(entries, at("2025-12-13T00:00:10Z"), "Ctrl+Alt+Space", "Mic lost");
    EXPECT_EQ(dashboard.summaryComputations(), 2);
    EXPECT_EQ(after.summary.sessions, 0);
    EXPECT_EQ(after.recent.title, "Recent");
    // The entry has not changed, but the snapshot's own clock reading now places it on the
    // previous day. Using at() makes an empty list throw instead of being read out of bounds.
    EXPECT_EQ(after.recent.rows.at(0).timestamp, "Yesterday");
    EXPECT_EQ(after.header.date, "SATURDAY, DECEMBER 13");
    EXPECT_EQ(after.header.failure, "Mic lost");

    // Inserted at the front to keep the newest-first order. The snapshot that follows still leaves
    // the count at 2, because the dashboard does not notice a changed list by itself.
    entries.insert(entries.begin(), homeEntry(2, "2025-12-13T00:00:05Z", "four"));
    dashboard.snapshot(entries, at("2025-12-13T00:00:20Z"), "Ctrl+Alt+Space", std::nullopt);
    EXPECT_EQ(dashboard.summaryComputations(), 2);
    // Whoever changes the history has to make this call, or the summary stays stale until the day
    // changes. It computes nothing directly; the next snapshot does. That snapshot repeats the
    // previous clock reading, so the notice is the sole reason for the third computation.
    dashboard.historyChanged();
    HomeDashboardSnapshot changed =
        dashboard.snapshot(entries, at("2025-12-13T00:00:20Z"), "Ctrl+Alt+Space", std::nullopt);
    EXPECT_EQ(dashboard.summaryComputations(), 3);
    EXPECT_EQ(changed.summary.sessions, 1);
}

// Names of up to 30 visible characters stay whole; longer ones keep 27 and gain three dots, which
// makes 30 again. The family emoji is five code points and the accented e is two, so counting
// bytes or code points would shorten the 30-family name that must remain untouched.
TEST(CutName, ByGraphemeClusters) {
    const std::string family = "👨‍👩‍👧";  // one character of several code points
    const std::string accented = "e\u0301";
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string name, cut;
    };
    const Case cases[] = {
        {repeat("a", 30), repeat("a", 30)},
        {repeat("a", 31), repeat("a", 27) + "..."},
        {repeat(family, 30), repeat(family, 30)},
        {repeat(family, 31), repeat(family, 27) + "..."},
        {repeat(accented, 31), repeat(accented, 27) + "..."},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cutName(c.name), c.cut);
}

TEST(FlowLayoutGeometry, LineBreaking) {
    FlowLayoutGeometry layout{8, 8};
    const std::vector<FlowSize> three(3, FlowSize{50, 20});
    struct Case {
        std::optional<double> width;
        std::vector<FlowSize> children;
        FlowSize size;
        std::vector<std::vector<std::size_t>> rows;
    };
    // Three children 50 wide with two gaps of 8 need exactly 166, so 165 pushes the third onto a
    // new row and the height becomes 20 + 8 + 20 = 48. A child wider than the limit gets a row to
    // itself, yet the reported width stays at the limit. Without a limit everything sits on one
    // row, 50 + 60 + 70 + 16 = 196 wide and as high as the tallest child.
    const Case cases[] = {
        {200, {}, {200, 0}, {}},
        {std::nullopt, {}, {0, 0}, {}},
        {std::nullopt, {{50, 20}, {60, 30}, {70, 10}}, {196, 30}, {{0, 1, 2}}},
        {166, three, {166, 20}, {{0, 1, 2}}},
        {165, three, {165, 48}, {{0, 1}, {2}}},
        {100, {{30, 30}, {300, 20}, {30, 10}}, {100, 76}, {{0}, {1}, {2}}},
        {1, {{5, 5}, {5, 5}}, {1, 18}, {{0}, {1}}},
    };
    for (const Case& c : cases) {
        // The -1 is just a label for an unset width in failure messages.
        SCOPED_TRACE(c.width.value_or(-1));
        EXPECT_EQ(layout.sizeThatFits(c.width, c.children), c.size);
        std::vector<std::vector<std::size_t>> rows;
        // arrange is given a plain number here, so an unset width becomes one large enough that no
        // row breaks.
        for (const FlowRow& row : layout.arrange(c.width.value_or(1e300), c.children)) rows.push_back(row.indices);
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(FlowLayoutGeometry, Placement) {
    FlowLayoutGeometry layout{8, 8};
    // Row one: heights 20 and 30 (the shorter one centred); row two: a child
    // wider than the bounds, placed at its full width from the leading edge.
    std::vector<FlowSize> children{{40, 20}, {40, 30}, {200, 20}};
    // Row one is 30 high, so the child of height 20 moves down by (30 - 20) / 2 to y = 105, and
    // the second starts at x = 10 + 40 + 8 = 58. Row two begins at y = 100 + 30 + 8 = 138. The
    // total height of 58 is 30 + 8 + 20.
    std::vector<FlowPoint> points = layout.place({10, 100}, 100, children);
    const std::vector<FlowPoint> expected{{10, 105}, {58, 100}, {10, 138}};
    EXPECT_EQ(points, expected);
    EXPECT_EQ(layout.sizeThatFits(100, children).height, 58);
}

// The path is resolved before it is compared with the folder, so what counts is where the file
// really lies. An alias outside the folder is accepted when it leads to a recording inside, while
// a link inside the folder that leads out is refused, as is a path that climbs out through "..".
// Directories, missing files and an empty path yield nothing.
TEST(RevealableRecording, OnlyRegularFilesInsideTheRecordingsFolder) {
    namespace fs = std::filesystem;
    test_support::TempDir temp;
    fs::path folder = temp.path() / "Recordings";
    fs::create_directories(folder / "sub");
    fs::path outside = temp.path() / "secret.txt";
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // any link or check uses them.
    std::ofstream(folder / "take.wav") << "x";
    std::ofstream(folder / "sub" / "lane.wav") << "x";
    std::ofstream(outside) << "x";
    fs::create_symlink(outside, folder / "link.wav");
    fs::create_symlink(folder / "take.wav", temp.path() / "alias.wav");

    struct Case {
        fs::path path;
        std::optional<fs::path> revealed;
    };
    // Expected paths are canonical as well, because the temporary directory may itself be reached
    // through a symlink and a literal comparison would then fail.
    const Case cases[] = {
        {folder / "take.wav", fs::canonical(folder / "take.wav")},
        {folder / "sub" / "lane.wav", fs::canonical(folder / "sub" / "lane.wav")},
        {temp.path() / "alias.wav", fs::canonical(folder / "take.wav")},
        {folder / "link.wav", std::nullopt},
        {folder / ".." / "secret.txt", std::nullopt},
        {outside, std::nullopt},
        {folder / "sub", std::nullopt},
        {folder, std::nullopt},
        {folder / "missing.wav", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(revealableRecording(c.path.string(), folder), c.revealed);
    }
    // The file exists, but a recordings folder that does not cannot contain it, so the result is
    // empty.
    EXPECT_EQ(revealableRecording((folder / "take.wav").string(), temp.path() / "absent"), std::nullopt);
}

}  // namespace

namespace {

TEST(DesktopFileID, OnlyPlainIdentifiers) {
    // The accepted ids use ASCII letters, digits, dots, hyphens and underscores. Dots may only
    // separate non-empty parts, which rules out a leading, trailing or doubled one, and 256
    // characters is already too long. The id with an embedded NUL is built with an explicit
    // length, since a plain literal would end at the NUL and test just "a".
    const std::pair<std::string, bool> cases[] = {
        {"org.gnome.Evolution", true},
        {"firefox", true},
        {"com.example.my-app_2", true},
        {"", false},
        {"..", false},
        {"../../etc/passwd", false},
        {"a/b", false},
        {".hidden", false},
        {"trailing.", false},
        {"a..b", false},
        {"with space", false},
        {std::string(256, 'a'), false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& [id, valid] : cases) EXPECT_EQ(vantoril::app::isDesktopFileID(id), valid) << id;
}

}  // namespace

namespace {

using vantoril::app::CaptureModeProfile;
using vantoril::app::SetupBarState;
using vantoril::app::SetupBarTexts;
using vantoril::app::SetupChip;
using vantoril::capture::AudioCaptureSource;
using vantoril::capture::AudioInputDevice;
using ChipKind = SetupChip::Kind;

CaptureModeProfile profile(std::string id, std::string name, vantoril::core::TranscriptionMode mode,
                           AudioCaptureSource source = AudioCaptureSource::microphone) {
    CaptureModeProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.baseMode = mode;
    p.captureSource = source;
    return p;
}

// Keeps the order of the chips, so comparing the result checks their sequence as well as which
// ones are present.
std::vector<ChipKind> kinds(const SetupBarTexts& texts) {
    std::vector<ChipKind> out;
    for (const SetupChip& chip : texts.chips) out.push_back(chip.kind);
    return out;
}

TEST(SetupBar, ChipsFollowTheSelectedProfile) {
    using vantoril::core::TranscriptionMode;
    struct Case {
        CaptureModeProfile profile;
        AudioCaptureSource meetingSource;
        std::vector<ChipKind> chips;
        std::string meetingTitle;
    };
    const std::vector<ChipKind> plain{ChipKind::mode, ChipKind::language, ChipKind::microphone, ChipKind::timing,
                                      ChipKind::model};
    // Meeting mode alone does not add the meeting audio chip: the last row is a meeting profile
    // with its own id that captures the microphone, and it gets the plain set even though the
    // meeting source says system audio. For the built-in meeting, capturing system audio alone
    // also removes the microphone chip.
    const Case cases[] = {
        {profile("builtin.dictation", "Dictation", TranscriptionMode::dictation), AudioCaptureSource::microphone, plain,
         ""},
        {profile("builtin.meeting", "Meeting", TranscriptionMode::meeting, AudioCaptureSource::microphoneAndSystem),
         AudioCaptureSource::microphoneAndSystem,
         {ChipKind::mode, ChipKind::language, ChipKind::microphone, ChipKind::meetingAudio, ChipKind::timing,
          ChipKind::model},
         "Mic + system audio"},
        {profile("builtin.meeting", "Meeting", TranscriptionMode::meeting, AudioCaptureSource::systemAudio),
         AudioCaptureSource::systemAudio,
         {ChipKind::mode, ChipKind::language, ChipKind::meetingAudio, ChipKind::timing, ChipKind::model},
         "System audio"},
        {profile("user.standup", "Standup", TranscriptionMode::meeting), AudioCaptureSource::systemAudio, plain, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile.id + " " + c.meetingTitle);
        SetupBarState state;
        state.profile = c.profile;
        state.meetingAudioSource = c.meetingSource;
        SetupBarTexts texts = SetupBarTexts::make(state);
        EXPECT_EQ(kinds(texts), c.chips);
        // Presence is already settled by the comparison above, so this loop checks the title where
        // the chip exists. Rows without one leave their expected title empty and unused.
        for (const SetupChip& chip : texts.chips) {
            if (chip.kind == ChipKind::meetingAudio) {
                EXPECT_EQ(chip.title, c.meetingTitle);
            }
        }
    }
}

TEST(SetupBar, ChipTitles) {
    using vantoril::core::TranscriptionMode;
    SetupBarState state;
    state.profile = profile("user.x", std::string(31, 'm'), TranscriptionMode::code);
    state.language = SpeechLanguage::german;
    state.timing = vantoril::core::TranscriptionTiming::afterRecording;
    state.resolvedModelName = "Parakeet v3 · Multilingual";
    state.resolvedModelIsCloud = true;
    SetupBarTexts texts = SetupBarTexts::make(state);
    // The fixed indices hold because this profile has the plain five chips; a meeting audio chip
    // would shift timing and model by one. A 31-character name is shortened to 27 plus dots, the
    // same rule as cutName.
    EXPECT_EQ(texts.chips[0],
              (SetupChip{ChipKind::mode, std::string(27, 'm') + "...", "chevron.left.forwardslash.chevron.right"}));
    EXPECT_EQ(texts.chips[1], (SetupChip{ChipKind::language, "German", "globe"}));
    EXPECT_EQ(texts.chips[3], (SetupChip{ChipKind::timing, "After recording", "bolt"}));
    // The model title stops at the " · " separator, and a name without one is kept whole. The
    // cloud symbol follows from resolvedModelIsCloud.
    EXPECT_EQ(texts.chips[4], (SetupChip{ChipKind::model, "Parakeet v3", "cloud"}));
    EXPECT_EQ(vantoril::app::modelTitle(std::nullopt), "No model");
    EXPECT_EQ(vantoril::app::modelTitle("Whole name"), "Whole name");
}

TEST(SetupBar, MicrophoneTitleAndDefaultLabel) {
    const std::vector<AudioInputDevice> devices{{"usb", "USB Mic", false},
                                                {"built-in", "Built-in Audio", true},
                                                {"long", std::string(29, 'x'), false},
                                                {"fits", std::string(28, 'y'), false}};
    struct Case {
        std::optional<std::string> uid;
        std::vector<AudioInputDevice> devices;
        std::string title, defaultLabel;
    };
    // With no id selected, the title is the name of the device flagged as default, or a generic
    // text if the list is empty. An id that is not in the list is reported as unavailable rather
    // than replaced by the default. Names of 28 characters fit; 29 are cut to 26 plus a single
    // ellipsis character, unlike the three dots of cutName. The default label depends on the
    // device list alone.
    const Case cases[] = {
        {std::nullopt, {}, "System default", "System default"},
        {std::nullopt, devices, "Built-in Audio", "System default (Built-in Audio)"},
        {"usb", devices, "USB Mic", "System default (Built-in Audio)"},
        {"gone", devices, "Unavailable microphone", "System default (Built-in Audio)"},
        {"gone", {}, "Unavailable microphone", "System default"},
        {"long", devices, std::string(26, 'x') + "…", "System default (Built-in Audio)"},
        {"fits", devices, std::string(28, 'y'), "System default (Built-in Audio)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantoril::app::microphoneTitle(c.uid, c.devices), c.title);
        EXPECT_EQ(vantoril::app::defaultInputLabel(c.devices), c.defaultLabel);
    }
}

TEST(SetupBar, CleanupSummaryAndRuleLink) {
    using vantoril::core::TranscriptionMode;
    struct Case {
        TranscriptionMode mode;
        bool clean, smart, available, context, insert;
        const char* summary;
    };
    // Smart cleanup reads "on" when filler cleaning, the smart setting and an available cleaner
    // all come together: row one lacks the cleaner and row three the filler cleaning. Notes and
    // meeting rows leave out both cleanup parts. Meeting mode copies only, even with automatic
    // insertion switched on.
    const Case cases[] = {
        {TranscriptionMode::dictation, true, true, false, true, true,
         "Fillers cleaned · Smart cleanup off · App context on · Inserts at the cursor"},
        {TranscriptionMode::dictation, true, true, true, false, false,
         "Fillers cleaned · Smart cleanup on · App context off · Copies only"},
        {TranscriptionMode::dictation, false, true, true, true, true,
         "Fillers kept · Smart cleanup off · App context on · Inserts at the cursor"},
        {TranscriptionMode::notes, true, true, true, false, true, "App context off · Inserts at the cursor"},
        {TranscriptionMode::notes, true, true, true, false, false, "App context off · Copies only"},
        {TranscriptionMode::meeting, true, true, true, true, true, "App context on · Meeting mode copies only"},
    };
    for (const Case& c : cases) {
        SetupBarState state;
        state.profile = profile("builtin.x", "X", c.mode);
        state.cleanDictation = c.clean;
        state.smartDictationCleanup = c.smart;
        state.cleanerAvailable = c.available;
        state.captureAppContext = c.context;
        state.automaticallyInsert = c.insert;
        EXPECT_EQ(SetupBarTexts::make(state).cleanupSummary, c.summary);
    }

    // The steps below build on one state object, so their order matters. It starts without a
    // candidate application and therefore without a link.
    SetupBarState state;
    EXPECT_EQ(SetupBarTexts::make(state).ruleLink, std::nullopt);
    state.ruleCandidate = SetupBarState::RuleCandidate{"Mail", true};
    EXPECT_EQ(SetupBarTexts::make(state).ruleLink, "Edit Mail rule");
    // The stored flag picks the wording: an existing rule is edited, a missing one is added.
    state.ruleCandidate->stored = false;
    EXPECT_EQ(SetupBarTexts::make(state).ruleLink, "Add rule for Mail");
    // The candidate is still set, but with app context switched off the link disappears.
    state.captureAppContext = false;
    EXPECT_EQ(SetupBarTexts::make(state).ruleLink, std::nullopt);
}

}  // namespace
