/*
 * Checks the figures that DictationDaySummary::make() derives from a list of history entries, for
 * a fixed moment and a given calendar. The tests build entries with at(), pass them through
 * summarize(), and compare the day's totals, lifetime totals, streak, languages and applications.
 * Time zones matter throughout: entries carry UTC times, while the calendar decides which day each
 * belongs to. The expected savings follow from 1.5 seconds of typing per word, less the time
 * spoken and not below zero.
 */
#include "app/history/dictation_day_summary.h"

#include <gtest/gtest.h>

#include <limits>

#include "history_fixtures.h"

namespace {

using namespace vantoril::app;
using vantoril::core::SpeechLanguage;
using vantoril::core::TranscriptionMode;
using Share = DictationDaySummary::LanguageShare;

// Thursday 2024-03-14, 12:00 in Berlin (UTC+1).
const base::Date kNow = *base::parseISO8601("2024-03-14T11:00:00Z");
// In mid-March Berlin is one hour ahead of UTC, so its day runs from 23:00 UTC to 23:00 UTC.
const DayCalendar kBerlin = DayCalendar::inZone("Europe/Berlin");

// rfind() with position 0 can match only at the very start, so this is a prefix test that does not
// search the rest of the text.
bool cloudPrefix(const vantoril::core::SpeechModelID& id) { return id.rawValue.rfind("cloud.", 0) == 0; }

// The requested languages are emptied, so an entry has only those that a test sets. The default of
// 10 seconds makes an entry count as a session even when its text is empty.
HistoryEntry at(const char* iso, std::string text, double duration = 10,
                TranscriptionMode mode = TranscriptionMode::dictation) {
    HistoryEntry e = history_test::entry(1, std::move(text));
    e.createdAt = *base::parseISO8601(iso);
    e.audioDuration = duration;
    e.mode = mode;
    e.languages = {};
    return e;
}

DictationDaySummary summarize(const std::vector<HistoryEntry>& history, const DayCalendar& calendar = kBerlin) {
    return DictationDaySummary::make(history, kNow, calendar, cloudPrefix);
}

TEST(DictationDaySummary, EmptyHistory) {
    DictationDaySummary s = summarize({});
    // The day is given as its first moment: midnight of the 14th in Berlin is 23:00 UTC on the
    // 13th.
    EXPECT_EQ(s.day, *base::parseISO8601("2024-03-13T23:00:00Z"));
    EXPECT_EQ(s.sessions, 0);
    EXPECT_EQ(s.lifetimeWords, 0);
    EXPECT_FALSE(s.firstSessionDate);
    // Empty rather than 0, because there was no session that day to compare with.
    EXPECT_FALSE(s.wordsSameWeekdayLastWeek);
    EXPECT_EQ(s.streakDays, 0);
    EXPECT_TRUE(s.applications.empty());
    EXPECT_TRUE(s.languageShares.empty());
}

TEST(DictationDaySummary, SessionsWordsTimeAndMeetings) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "w ";
    // A hundred words in 30 s would save 120 s as a dictation; a meeting
    // saves no typing.
    HistoryEntry meeting = at("2024-03-14T08:00:00Z", hundred, 30, TranscriptionMode::meeting);
    meeting.modelID = "cloud.meeting";
    meeting.applicationName = "Call";
    meeting.detectedLanguages = {SpeechLanguage::german};
    const std::vector<HistoryEntry> history = {
        at("2024-03-14T09:00:00Z", hundred, 60),                                             // saves 150 - 60 = 90
        at("2024-03-14T09:30:00Z", "ten words here to say a b c d e", 30),                   // saves 0, not less
        at("2024-03-14T10:00:00Z", "", 5),                                                   // a session of 0 words
        at("2024-03-14T10:10:00Z", "", 0),                                                   // counts nowhere
        meeting,                                                                             //
        at("2024-03-10T10:00:00Z", std::string(200 * 2, ' ').replace(0, 1, "x") + "y", -1),  // 2 words, past
    };
    DictationDaySummary s = summarize(history);
    // The entry with neither words nor duration is left out, and the one from the 10th is not
    // today's. The empty text of 5 seconds counts, as does the meeting.
    EXPECT_EQ(s.sessions, 4);
    EXPECT_EQ(s.words, 100 + 10 + 0 + 100);
    EXPECT_DOUBLE_EQ(s.speechDuration, 60 + 30 + 5 + 30);
    // The meeting's 100 words and 30 seconds are in the totals above but not in the dictation
    // figures: 210 - 100 = 110 words and 125 - 30 = 95 seconds.
    EXPECT_EQ(s.dictationWords, 110);
    EXPECT_DOUBLE_EQ(s.dictationSpeechDuration, 95);
    // Each entry is held at zero by itself. The second would give 15 - 30 = -15, and adding that
    // to the first would wrongly leave 75.
    EXPECT_DOUBLE_EQ(s.timeSavedToday, 90);
    EXPECT_DOUBLE_EQ(s.lifetimeTimeSaved, 90 + 3);  // 2 words with a negative duration save 3 s
    // The day's 210 words, meeting included, and the 2 from the 10th.
    EXPECT_EQ(s.lifetimeWords, 212);
    EXPECT_EQ(s.cloudSessions, 1);
    EXPECT_EQ(s.applications, std::vector<std::string>{"Call"});
    EXPECT_EQ(s.firstSessionDate, *base::parseISO8601("2024-03-10T10:00:00Z"));
}

TEST(DictationDaySummary, DurationsThatAreNotFiniteCountAsZero) {
    const std::vector<HistoryEntry> history = {
        at("2024-03-14T09:00:00Z", "a b", std::numeric_limits<double>::infinity()),
        at("2024-03-14T09:00:00Z", "", std::nan("")),
    };
    // Infinity becomes 0 seconds, but its two words still make a session and save 2 * 1.5 = 3
    // seconds. The entry with NaN has no words either, so it drops out; left as it was, it would
    // turn the sums into NaN.
    DictationDaySummary s = summarize(history);
    EXPECT_EQ(s.sessions, 1);
    EXPECT_EQ(s.speechDuration, 0);
    EXPECT_DOUBLE_EQ(s.timeSavedToday, 3);
}

TEST(DictationDaySummary, StreaksAndDayBoundariesFollowTheCalendar) {
    struct Case {
        const char* name;
        std::vector<const char*> moments;
        int streak;
    };
    // A streak may end yesterday, so a day without a dictation so far does not break it. A gap
    // that takes in both today and yesterday does.
    const Case cases[] = {
        {"today and the three days before",
         {"2024-03-14T08:00:00Z", "2024-03-13T08:00:00Z", "2024-03-12T08:00:00Z", "2024-03-11T08:00:00Z"},
         4},
        {"yesterday and the day before", {"2024-03-13T08:00:00Z", "2024-03-12T08:00:00Z"}, 2},
        {"only two days ago", {"2024-03-12T08:00:00Z"}, 0},
        {"00:30 Berlin today belongs to today", {"2024-03-13T23:30:00Z"}, 1},
        {"22:59 UTC yesterday is 23:59 Berlin yesterday", {"2024-03-13T22:59:00Z"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HistoryEntry> history;
        for (const char* moment : c.moments) history.push_back(at(moment, "word"));
        EXPECT_EQ(summarize(history).streakDays, c.streak);
    }
    // 23:59 yesterday and 00:01 today in Berlin are two days there, one in UTC.
    std::vector<HistoryEntry> pair = {at("2024-03-13T22:59:00Z", "a"), at("2024-03-13T23:01:00Z", "b")};
    EXPECT_EQ(summarize(pair).streakDays, 2);
    // In UTC both moments fall on the 13th, which is yesterday at kNow, so the streak is one day
    // and not zero.
    EXPECT_EQ(summarize(pair, DayCalendar::inZone("UTC")).streakDays, 1);
}

TEST(DictationDaySummary, LanguagesAndApplications) {
    auto spoken = [](std::vector<SpeechLanguage> detected, std::vector<SpeechLanguage> requested,
                     const char* app = nullptr) {
        HistoryEntry e = at("2024-03-14T09:00:00Z", "x");
        e.detectedLanguages = std::move(detected);
        e.languages = std::move(requested);
        if (app) e.applicationName = app;
        return e;
    };
    using L = SpeechLanguage;
    struct Case {
        const char* name;
        std::vector<HistoryEntry> history;
        std::vector<Share> shares;
        int mixed;
    };
    // A share counts entries, so German detected twice in one entry adds 1. The requested list is
    // used only when detection names no real language, and its repeats do count: French twice
    // gives 2 and makes the entry mixed.
    const Case cases[] = {
        {"one English, one German: ties by display name",
         {spoken({L::german}, {}), spoken({L::english}, {})},
         {{L::english, 1}, {L::german, 1}},
         0},
        {"one entry with both", {spoken({L::german, L::english, L::german}, {})}, {{L::english, 1}, {L::german, 1}}, 1},
        {"automatic only falls back to the requested list, duplicates kept",
         {spoken({L::automatic}, {L::french, L::french})},
         {{L::french, 2}},
         1},
        {"automatic everywhere: no language", {spoken({L::automatic}, {L::automatic})}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DictationDaySummary s = summarize(c.history);
        EXPECT_EQ(s.languageShares, c.shares);
        EXPECT_EQ(s.mixedLanguageSessions, c.mixed);
    }
    // This order is not the one by display name used for ties above, where English comes before
    // German. It matches the language codes ar, de, en.
    EXPECT_EQ(DictationDaySummary::languages(spoken({L::german, L::arabic, L::english}, {})),
              (std::vector<L>{L::arabic, L::german, L::english}));

    // Zed and Alpha have three entries each and Mail has one. The most used come first, equal
    // counts go by name, and the empty name is dropped.
    std::vector<HistoryEntry> apps;
    for (const char* name : {"Zed", "Mail", "Zed", "Alpha", "Alpha", "Zed", "Alpha", ""})
        apps.push_back(spoken({}, {}, name));
    EXPECT_EQ(summarize(apps).applications, (std::vector<std::string>{"Alpha", "Zed", "Mail"}));
}

TEST(DictationDaySummary, SameWeekdayLastWeek) {
    // The 8th is six days back, a Friday, so it gives no value. The 7th is the Thursday before: a
    // session without words there gives 0, which is different from no session at all.
    EXPECT_FALSE(summarize({at("2024-03-08T09:00:00Z", "a b")}).wordsSameWeekdayLastWeek);
    EXPECT_EQ(summarize({at("2024-03-07T09:00:00Z", "", 4)}).wordsSameWeekdayLastWeek, 0);
    EXPECT_EQ(summarize({at("2024-03-07T09:00:00Z", "a b"), at("2024-03-07T20:00:00Z", "c")}).wordsSameWeekdayLastWeek,
              3);
}

TEST(DictationDaySummary, WordCount) {
    struct Case {
        std::string text;
        int words;
    };
    // Words are the runs between white space, so a comma standing alone is one. The no-break space
    // and the line separator also divide words, while a combining accent stays part of its word.
    const Case cases[] = {
        {"", 0},
        {"   ", 0},
        {"one  two\nthree", 3},
        {"a , b", 3},
        {"tab\tand\u00A0nbsp\u2028line", 4},
        {"e\u0301te\u0301 caf\u00E9", 2},
        {"\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DictationDaySummary::wordCount(c.text), c.words);
    }
}

}  // namespace
