#pragma once
// The home page's figures, computed on demand from the history: today's
// sessions, words and speech time, time saved against typing at 40 words a
// minute (today and over the whole history), the streak of days, today's
// applications and languages, cloud use, and the same weekday a week ago.
//
// Only counted entries take part: a text that is not empty or an audio
// duration above 0. A duration that is not finite counts as 0.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/day_calendar.h"
#include "app/history/history_entry.h"

namespace vantoril::app {

struct DictationDaySummary {
    struct LanguageShare {
        core::SpeechLanguage language;
        int sessions = 0;
        friend bool operator==(const LanguageShare&, const LanguageShare&) = default;
    };

    base::Date day;
    int sessions = 0;
    int words = 0;
    double speechDuration = 0;
    int dictationWords = 0;
    double dictationSpeechDuration = 0;
    double timeSavedToday = 0;
    double lifetimeTimeSaved = 0;
    int lifetimeWords = 0;
    std::optional<base::Date> firstSessionDate;
    std::vector<std::string> applications;
    int cloudSessions = 0;
    int mixedLanguageSessions = 0;
    std::vector<LanguageShare> languageShares;
    std::optional<int> wordsSameWeekdayLastWeek;
    int streakDays = 0;

    using IsCloud = std::function<bool(const core::SpeechModelID&)>;

    // `isCloud` absent: the model catalogue's location of the id (an id
    // the catalogue does not list is not cloud).
    static DictationDaySummary make(const std::vector<HistoryEntry>& history, base::Date now,
                                    const DayCalendar& calendar, const IsCloud& isCloud = {});

    // Maximal runs of characters that are neither whitespace nor newlines.
    static int wordCount(std::string_view text);
    // Detected languages without automatic (deduplicated, by code), else the
    // requested ones without automatic, as stored.
    static std::vector<core::SpeechLanguage> languages(const HistoryEntry& entry);

    friend bool operator==(const DictationDaySummary&, const DictationDaySummary&) = default;
};

}  // namespace vantoril::app
