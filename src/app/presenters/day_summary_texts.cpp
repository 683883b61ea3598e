/*
 * Turns one day summary into the sentences of the page header and the label, value and footnote of
 * each statistics tile. The header joins a date, a headline about the lifetime totals and a
 * subtitle about today; statTiles() takes its footnotes from the helpers above it. hasPace()
 * decides for both the pace value and its footnote, so the two agree on whether there is a pace to
 * show. Everything is computed from the arguments, with no state between calls.
 */
#include "app/presenters/day_summary_texts.h"

#include <cmath>
#include <numeric>
#include <vector>

#include "app/presenters/dashboard_format.h"
#include "base/format/fixed_format.h"

namespace vantoril::app {
namespace {

using Format = DashboardFormat;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

// Must hold before pace() is called: the minimum duration rules out a division by zero, a NaN
// fails the comparison, and the last test rejects infinity.
bool hasPace(const DictationDaySummary& summary) {
    return summary.dictationWords > 0 && summary.dictationSpeechDuration >= kMinimumPaceSpeechSeconds &&
           std::isfinite(summary.dictationSpeechDuration);
}

double pace(const DictationDaySummary& summary) {
    // Seconds become minutes before the division: 200 words in 120 s are 200 / 2 = 100 words per
    // minute.
    return summary.dictationWords / (summary.dictationSpeechDuration / 60);
}

std::string wordsFootnote(const DictationDaySummary& summary, const LocaleFormatting& formatting) {
    std::string weekday = formatting.weekdayName(summary.day);
    // No value and a value of zero mean different things here: without a value the weekday counts
    // as the first on record, while zero falls through to "had no words". Both stay clear of the
    // division below.
    if (!summary.wordsSameWeekdayLastWeek) return "First " + weekday + " on record";
    int last = *summary.wordsSameWeekdayLastWeek;
    if (last > 0) {
        // The cast keeps the division from being done in integers. With 250 words after 200 last
        // week, 50 / 200 * 100 gives "+25%".
        double change = (static_cast<double>(summary.words) - last) / last * 100;
        return Format::signedPercent(change) + "% vs. last " + weekday;
    }
    return "Last " + weekday + " had no words";
}

std::string timeSavedFootnote(const DictationDaySummary& summary) {
    // Uses the same 1 s threshold as the tile's value, so this footnote appears exactly when a
    // saved time is shown instead of a dash.
    if (summary.timeSavedToday >= 1) return "today, vs. typing at " + std::to_string(kTypistWordsPerMinute) + " wpm";
    if (summary.sessions < 1) return "Dictate to start saving";
    return "Speak faster than " + std::to_string(kTypistWordsPerMinute) + " wpm to save time";
}

std::string paceFootnote(const DictationDaySummary& summary) {
    if (hasPace(summary)) {
        // A pace of 100 words per minute is 100 / 40 and reads "2.5×".
        return base::format::sprintf("≈ %.1f× a %.0f wpm typist", pace(summary) / kTypistWordsPerMinute,
                                     static_cast<double>(kTypistWordsPerMinute));
    }
    if (summary.sessions < 1) return "—";
    return "Needs " + std::to_string(static_cast<int>(kMinimumPaceSpeechSeconds)) + " s of dictation";
}

std::string languageValue(const DictationDaySummary& summary) {
    if (summary.languageShares.empty()) return "—";
    // The tile shows the first share and the footnote the second, so the order of languageShares
    // decides which languages appear; nothing is sorted here.
    const auto& first = summary.languageShares.front();
    return std::to_string(languagePercent(summary, first)) + "% " + std::string(core::displayName(first.language));
}

std::string languageFootnote(const DictationDaySummary& summary) {
    if (summary.languageShares.empty()) return "Detected per session";
    std::vector<std::string> parts;
    if (summary.languageShares.size() == 1) {
        parts.push_back("Only language today");
    } else {
        const auto& second = summary.languageShares[1];
        parts.push_back(std::to_string(languagePercent(summary, second)) + "% " +
                        std::string(core::displayName(second.language)));
    }
    if (summary.mixedLanguageSessions > 0)
        parts.push_back(Format::count(summary.mixedLanguageSessions, "mixed session"));
    return joined(parts, " · ");
}

}  // namespace

std::string DayHeaderTexts::headlineOf(const DictationDaySummary& summary, const LocaleFormatting& formatting) {
    // Five minutes is the least saving worth a headline; below that the lifetime word count is
    // shown, and with no words at all the empty text.
    if (summary.lifetimeTimeSaved >= 300)
        return "You’ve saved " + Format::speech(summary.lifetimeTimeSaved) + " by speaking.";
    if (summary.lifetimeWords < 1) return "Nothing dictated yet.";
    return formatting.groupedInteger(summary.lifetimeWords) + " words dictated so far.";
}

std::string DayHeaderTexts::subtitleOf(const DictationDaySummary& summary, const std::string& shortcut) {
    std::vector<std::string> parts;
    if (summary.sessions < 1) {
        parts.push_back("No words yet today · press " + shortcut + " in any app to dictate");
    } else {
        std::string first =
            Format::count(summary.words, "word") + " today across " + Format::count(summary.sessions, "session");
        if (!summary.applications.empty()) {
            first += " in " + Format::count(static_cast<std::int64_t>(summary.applications.size()), "app");
        }
        parts.push_back(std::move(first));
    }
    // A streak of one day is left out, since the session count already says that much.
    if (summary.streakDays > 1) parts.push_back(std::to_string(summary.streakDays) + "-day streak");
    // Cloud use is tested first, so the claim that everything stayed on this computer appears only
    // with at least one session and a cloud count of zero. A day without sessions gets the general
    // statement instead.
    if (summary.cloudSessions != 0) {
        parts.push_back(Format::count(summary.cloudSessions, "session") + " used OpenAI");
    } else if (summary.sessions > 0) {
        parts.push_back("everything stayed on this computer");
    } else {
        parts.push_back("nothing leaves this computer unless you pick a cloud model");
    }
    return joined(parts, " · ");
}

DayHeaderTexts DayHeaderTexts::make(const DictationDaySummary& summary, base::Date now, const std::string& shortcut,
                                    std::optional<std::string> failure, const LocaleFormatting& formatting) {
    return DayHeaderTexts{formatting.upperCased(formatting.weekdayDayMonth(now)), headlineOf(summary, formatting),
                          subtitleOf(summary, shortcut), std::move(failure)};
}

int languagePercent(const DictationDaySummary& summary, const DictationDaySummary::LanguageShare& share) {
    // Summed in a wider type than int so that adding the shares has more headroom. A total of zero
    // returns early, before the division.
    long long total = 0;
    for (const auto& each : summary.languageShares) total += each.sessions;
    if (total <= 0) return 0;
    // Each share is rounded on its own, so the percentages need not add up to 100: three languages
    // with one session each give 33, 33 and 33.
    return static_cast<int>(std::round(static_cast<double>(share.sessions) / static_cast<double>(total) * 100));
}

std::array<StatTileTexts, 4> statTiles(const DictationDaySummary& summary, const LocaleFormatting& formatting) {
    const std::optional<int>& last = summary.wordsSameWeekdayLastWeek;
    // Needs an earlier count of at least 1, so a first or wordless weekday is not tinted as a
    // success. An equal count is, next to a footnote of "+0%".
    bool wordsUp = last && *last >= 1 && summary.words >= *last;
    std::string paceText =
        hasPace(summary) ? std::to_string(*DashboardFormat::wholeSeconds(pace(summary))) + " wpm" : "—";
    return {{
        {"Words", formatting.groupedInteger(summary.words), wordsFootnote(summary, formatting),
         wordsUp ? FootnoteTint::success : FootnoteTint::secondary},
        {"Time saved", summary.timeSavedToday >= 1 ? Format::speech(summary.timeSavedToday) : "—",
         timeSavedFootnote(summary), summary.timeSavedToday >= 60 ? FootnoteTint::success : FootnoteTint::secondary},
        {"Pace", paceText, paceFootnote(summary), FootnoteTint::secondary},
        {"Language", languageValue(summary), languageFootnote(summary), FootnoteTint::secondary},
    }};
}

}  // namespace vantoril::app
