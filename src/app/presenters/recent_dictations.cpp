/*
 * Turns history entries into the strings and flags the home list draws, and checks two values
 * stored in the history before they are used to find files. RecentSectionTexts::make picks the
 * entries, then builds each row with recentMetadata and recentTimestamp, passing the same `now`
 * throughout. It never sorts: the order of the history it is given decides which entries survive
 * the limits. revealableRecording and isDesktopFileID stand apart from that path and answer with
 * nothing or false for input they reject.
 */
#include "app/presenters/recent_dictations.h"

#include <system_error>

#include "app/history/dictation_day_summary.h"
#include "app/presenters/dashboard_format.h"

namespace vantoril::app {

std::string recentMetadata(const HistoryEntry& entry) {
    std::string text;
    if (entry.applicationName && !entry.applicationName->empty()) text = *entry.applicationName + " · ";
    text += DashboardFormat::duration(entry.audioDuration);
    text += " · ";
    text += core::title(entry.mode);
    std::vector<core::SpeechLanguage> languages = DictationDaySummary::languages(entry);
    for (std::size_t i = 0; i < languages.size(); ++i) {
        text += i == 0 ? " · " : ", ";
        text += core::displayName(languages[i]);
    }
    return text;
}

std::string recentTimestamp(base::Date createdAt, base::Date now, const LocaleFormatting& formatting) {
    const DayCalendar& calendar = formatting.calendar();
    if (calendar.isSameDay(createdAt, now)) return formatting.shortTime(createdAt);
    // The calendar supplies the previous day instead of a subtraction of 24 hours, which would
    // miss on a day of 23 or 25 hours. Without a result the entry falls through to its date.
    std::optional<base::Date> yesterday = calendar.addingDays(calendar.startOfDay(now), -1);
    if (yesterday && calendar.isSameDay(createdAt, *yesterday)) return "Yesterday";
    return formatting.abbreviatedDate(createdAt);
}

RecentSectionTexts RecentSectionTexts::make(const std::vector<HistoryEntry>& history, base::Date now,
                                            const std::string& shortcut, const LocaleFormatting& formatting) {
    const DayCalendar& calendar = formatting.calendar();
    base::Date today = calendar.startOfDay(now);
    std::vector<const HistoryEntry*> todays;
    for (const HistoryEntry& entry : history) {
        if (calendar.startOfDay(entry.createdAt) == today) todays.push_back(&entry);
    }
    RecentSectionTexts section;
    // Counted before the limit applies: 12 entries today give a count and title of 12 but only 8
    // rows.
    section.todayCount = todays.size();
    section.emptyText = "Nothing yet. Press " + shortcut + " anywhere to dictate.";
    std::vector<const HistoryEntry*> shown;
    if (!todays.empty()) {
        section.title = "Today · " + DashboardFormat::count(static_cast<std::int64_t>(todays.size()), "session");
        shown.assign(todays.begin(), todays.begin() + std::min(todays.size(), kRecentTodayLimit));
    } else {
        section.title = "Recent";
        for (std::size_t i = 0; i < history.size() && i < kRecentFallbackLimit; ++i) shown.push_back(&history[i]);
    }
    for (const HistoryEntry* entry : shown) {
        RecentRowTexts row;
        // The row owns a copy of the entry, so it stays valid after the history vector changes;
        // the pointers in `shown` do not.
        row.entry = *entry;
        row.transcript = entry->text.empty() ? std::string(kTranscriptUnavailable) : entry->text;
        row.metadata = recentMetadata(*entry);
        row.timestamp = recentTimestamp(entry->createdAt, now, formatting);
        row.canCopy = !entry->text.empty();
        row.canFixWord = !entry->rawText.empty();
        row.hasRecording = entry->recordingPath.has_value();
        row.modeSymbol = entry->mode == core::TranscriptionMode::meeting ? "person.2.wave.2" : "waveform";
        section.rows.push_back(std::move(row));
    }
    return section;
}

std::optional<std::filesystem::path> revealableRecording(const std::string& recordingPath,
                                                         const std::filesystem::path& recordingsFolder) {
    namespace fs = std::filesystem;
    // A file system call stops at an embedded null byte and would look up a shorter name than the
    // string holds.
    if (recordingPath.empty() || recordingPath.find('\0') != std::string::npos) return std::nullopt;
    std::error_code error;
    // Both paths are resolved before the comparison, so links and ".." cannot make them differ in
    // form. A folder or file that does not exist ends here with an error.
    fs::path folder = fs::canonical(recordingsFolder, error);
    if (error) return std::nullopt;
    fs::path file = fs::canonical(fs::path(recordingPath), error);
    if (error) return std::nullopt;
    if (!fs::is_regular_file(fs::status(file, error)) || error) return std::nullopt;
    // Inside means below the folder, compared component by component.
    auto [folderEnd, fileIt] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    // With the folder /a/rec, /a/rec/x.wav uses up the folder's components and has x.wav left, so
    // it passes. /a/rec2/x.wav stops at rec against rec2, although a plain string prefix would
    // match.
    if (folderEnd != folder.end() || fileIt == file.end()) return std::nullopt;
    return file;
}

}  // namespace vantoril::app

namespace vantoril::app {

bool isDesktopFileID(std::string_view id) {
    if (id.empty() || id.size() > 255 || id.front() == '.' || id.back() == '.') return false;
    char previous = 0;
    for (char c : id) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
        // Together with the checks on the first and last character this rules out empty elements:
        // "a.b" passes, "a..b" fails at its second dot.
        if (!allowed || (c == '.' && previous == '.')) return false;
        previous = c;
    }
    return true;
}

}  // namespace vantoril::app
