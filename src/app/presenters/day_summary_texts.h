#pragma once
// The words and numbers of the home page's day header and statistics tiles,
// all from one day summary (and, for the header, the moment of the redraw
// that computed it). Time saved and pace compare with a typist of 40 words a
// minute; the pace needs at least 10 s of dictated speech.
#include <array>
#include <optional>
#include <string>

#include "app/history/dictation_day_summary.h"
#include "app/presenters/locale_formatting.h"

namespace vantoril::app {

inline constexpr int kTypistWordsPerMinute = 40;
inline constexpr double kMinimumPaceSpeechSeconds = 10;

struct DayHeaderTexts {
    std::string date;  // upper-cased weekday, day and month
    std::string headline;
    std::string subtitle;
    std::optional<std::string> failure;

    static DayHeaderTexts make(const DictationDaySummary& summary, base::Date now, const std::string& shortcut,
                               std::optional<std::string> failure, const LocaleFormatting& formatting);
    static std::string headlineOf(const DictationDaySummary& summary, const LocaleFormatting& formatting);
    static std::string subtitleOf(const DictationDaySummary& summary, const std::string& shortcut);
};

enum class FootnoteTint { secondary, success };

struct StatTileTexts {
    std::string label;
    std::string value;
    std::string footnote;
    FootnoteTint tint = FootnoteTint::secondary;
    friend bool operator==(const StatTileTexts&, const StatTileTexts&) = default;
};

// Words, Time saved, Pace and Language, in that order.
std::array<StatTileTexts, 4> statTiles(const DictationDaySummary& summary, const LocaleFormatting& formatting);

// A language share in whole percent of all language occurrences (0 when
// there are none).
int languagePercent(const DictationDaySummary& summary, const DictationDaySummary::LanguageShare& share);

}  // namespace vantoril::app
