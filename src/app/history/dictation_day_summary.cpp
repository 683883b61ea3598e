/*
 * Reduces the history to one day's figures and lifetime totals in a single pass. Entries with
 * neither text nor a usable duration are skipped; the others feed the lifetime values, and only
 * those of the current day go on to the daily counts. Days are compared by their start in the
 * given calendar, which is also the key for last week's comparison and the streak. Applications
 * and languages are counted in maps and ranked after the pass.
 */
#include "app/history/dictation_day_summary.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::app {
namespace {

constexpr double kTypingWordsPerMinute = 40;

// Finite and positive, else 0: a broken duration never poisons a sum.
double positiveSeconds(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0; }

// A recording without text still counts as a session and an active day if its duration is usable;
// it adds no words.
bool isCounted(const HistoryEntry& entry) { return !entry.text.empty() || positiveSeconds(entry.audioDuration) > 0; }

// At 40 words a minute, 120 words take 180 seconds to type, so speaking them in 60 saves 120.
// Speech slower than typing gives 0 and never lowers a total. An unusable duration counts as 0
// seconds, which credits the full typing time.
double timeSaved(int words, double audioDuration) {
    double typing = static_cast<double>(words) / kTypingWordsPerMinute * 60;
    return std::max(0.0, typing - positiveSeconds(audioDuration));
}

// A model that the catalogue doesn't know counts as not cloud.
bool catalogueSaysCloud(const core::SpeechModelID& id) {
    auto descriptor = core::VantorilModels::descriptor(id);
    return descriptor && descriptor->location == core::ModelLocation::cloud;
}

// Counts back day by day from today. A day without an entry so far doesn't break the streak: with
// entries on Monday to Wednesday the result is 3 on Thursday and 0 on Friday. The set and today
// must hold starts of days, or the lookups miss.
int streak(const std::set<base::Date>& days, base::Date today, const DayCalendar& calendar) {
    base::Date cursor = today;
    if (!days.count(cursor)) {
        auto yesterday = calendar.addingDays(cursor, -1);
        if (!yesterday || !days.count(calendar.startOfDay(*yesterday))) return 0;
        cursor = calendar.startOfDay(*yesterday);
    }
    int count = 0;
    while (days.count(cursor)) {
        ++count;
        auto earlier = calendar.addingDays(cursor, -1);
        if (!earlier) break;
        // Going back a day keeps the clock time, which need not be the start of that day where a
        // clock change skips midnight, so the result is brought back to the form of the keys.
        cursor = calendar.startOfDay(*earlier);
    }
    return count;
}

}  // namespace

// Counts each change from white space to anything else, so "Hi  there" gives 2 and "a - b" gives
// 3. A run of text without spaces is one word, whatever its script. Going by grapheme judges a
// combining mark together with its base character.
int DictationDaySummary::wordCount(std::string_view text) {
    int count = 0;
    bool inWord = false;
    std::size_t start = 0;
    for (std::size_t end : base::text::graphemeBoundaries(text)) {
        // Skips a boundary at the very start, which would yield an empty piece.
        if (end <= start) continue;
        auto first = base::text::firstScalar(text.substr(start, end - start));
        bool separator = first && base::text::isWhiteSpace(*first);
        if (!separator && !inWord) ++count;
        inWord = !separator;
        start = end;
    }
    return count;
}

// Detected languages win over requested ones and come back without duplicates, sorted by their
// string form. Only if none was detected are the requested ones returned, in the entry's order.
// The automatic choice is dropped from both, so the result can be empty.
std::vector<core::SpeechLanguage> DictationDaySummary::languages(const HistoryEntry& entry) {
    std::set<std::string_view> seen;
    std::vector<core::SpeechLanguage> detected;
    for (core::SpeechLanguage language : entry.detectedLanguages)
        if (language != core::SpeechLanguage::automatic && seen.insert(core::toString(language)).second)
            detected.push_back(language);
    if (!detected.empty()) {
        std::sort(detected.begin(), detected.end(),
                  [](auto a, auto b) { return core::toString(a) < core::toString(b); });
        return detected;
    }
    std::vector<core::SpeechLanguage> requested;
    for (core::SpeechLanguage language : entry.languages)
        if (language != core::SpeechLanguage::automatic) requested.push_back(language);
    return requested;
}

DictationDaySummary DictationDaySummary::make(const std::vector<HistoryEntry>& history, base::Date now,
                                              const DayCalendar& calendar, const IsCloud& isCloud) {
    DictationDaySummary summary;
    summary.day = calendar.startOfDay(now);
    auto comparisonDay = calendar.addingDays(summary.day, -7);
    std::optional<base::Date> comparisonStart;
    if (comparisonDay) comparisonStart = calendar.startOfDay(*comparisonDay);

    std::set<base::Date> activeDays;
    std::map<std::string, int> applicationCounts;
    std::map<core::SpeechLanguage, int> languageCounts;
    for (const HistoryEntry& entry : history) {
        if (!isCounted(entry)) continue;
        int words = wordCount(entry.text);
        bool meeting = entry.mode == core::TranscriptionMode::meeting;
        base::Date entryDay = calendar.startOfDay(entry.createdAt);
        activeDays.insert(entryDay);
        summary.lifetimeWords += words;
        // Meetings count towards words, sessions and speech time, but not towards time saved or
        // the dictation figures.
        if (!meeting) summary.lifetimeTimeSaved += timeSaved(words, entry.audioDuration);
        if (!summary.firstSessionDate || entry.createdAt < *summary.firstSessionDate)
            summary.firstSessionDate = entry.createdAt;
        // The value stays empty if that day has no counted entry, and becomes 0 if it has entries
        // without words, so the two cases can be told apart.
        if (comparisonStart && entryDay == *comparisonStart)
            summary.wordsSameWeekdayLastWeek = summary.wordsSameWeekdayLastWeek.value_or(0) + words;
        // Everything above applies to the whole history, everything below to the current day
        // alone.
        if (entryDay != summary.day) continue;

        summary.sessions += 1;
        summary.words += words;
        summary.speechDuration += positiveSeconds(entry.audioDuration);
        if (!meeting) {
            summary.dictationWords += words;
            summary.dictationSpeechDuration += positiveSeconds(entry.audioDuration);
            summary.timeSavedToday += timeSaved(words, entry.audioDuration);
        }
        // A supplied predicate replaces the catalogue lookup entirely; the two are not combined.
        if (isCloud ? isCloud(entry.modelID) : catalogueSaysCloud(entry.modelID)) summary.cloudSessions += 1;
        if (entry.applicationName && !entry.applicationName->empty()) applicationCounts[*entry.applicationName] += 1;
        std::vector<core::SpeechLanguage> spoken = languages(entry);
        // Requested languages count here too: an entry with two requested and none detected is a
        // mixed session.
        if (spoken.size() > 1) summary.mixedLanguageSessions += 1;
        // A session with two languages adds one to each, so the shares can sum to more than the
        // number of sessions.
        for (core::SpeechLanguage language : spoken) languageCounts[language] += 1;
    }

    std::vector<std::pair<std::string, int>> applications(applicationCounts.begin(), applicationCounts.end());
    // The map yields names in order and a stable sort keeps that order for equal counts: Editor 2,
    // Mail 5, Notes 2 becomes Mail, Editor, Notes.
    std::stable_sort(applications.begin(), applications.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });  // names already ascending
    for (auto& [name, count] : applications) summary.applications.push_back(name);

    for (auto [language, count] : languageCounts) summary.languageShares.push_back({language, count});
    std::sort(summary.languageShares.begin(), summary.languageShares.end(),
              [](const LanguageShare& a, const LanguageShare& b) {
                  // Most sessions first; equal counts are ordered by display name.
                  if (a.sessions != b.sessions) return a.sessions > b.sessions;
                  return core::displayName(a.language) < core::displayName(b.language);
              });
    // Has to follow the loop, since the streak needs the active days of the whole history.
    summary.streakDays = streak(activeDays, summary.day, calendar);
    return summary;
}

}  // namespace vantoril::app
