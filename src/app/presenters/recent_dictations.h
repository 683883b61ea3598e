#pragma once
// The home page's recent dictations: today's entries (at most 8) or else
// the latest of any day (at most 6), the section title, each row's two
// lines, time column and available actions. Everything is decided from one
// moment `now`, the same one the day summary was computed for, so the title
// and the summary never disagree about which day it is.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history_entry.h"
#include "app/presenters/locale_formatting.h"

namespace vantoril::app {

inline constexpr std::size_t kRecentTodayLimit = 8;
inline constexpr std::size_t kRecentFallbackLimit = 6;

struct RecentRowTexts {
    HistoryEntry entry;
    std::string transcript;  // the text, or the unavailable sentence
    std::string metadata;
    std::string timestamp;
    bool canCopy = false;
    bool canFixWord = false;
    bool hasRecording = false;
    // The glyph of the mode tile shown when the application has no icon.
    std::string modeSymbol;
};

struct RecentSectionTexts {
    std::string title;      // as given; the widget draws it in capitals
    std::string emptyText;  // shown when `rows` is empty
    std::size_t todayCount = 0;
    std::vector<RecentRowTexts> rows;

    static RecentSectionTexts make(const std::vector<HistoryEntry>& history, base::Date now,
                                   const std::string& shortcut, const LocaleFormatting& formatting);
};

inline constexpr std::string_view kTranscriptUnavailable = "Transcription unavailable; audio retained";
inline constexpr std::string_view kRevealRecordingTitle = "Show recording in file manager";

// "App · 1 min 5 s · Dictation · English, Spanish".
std::string recentMetadata(const HistoryEntry& entry);
// The time today, "Yesterday", or the abbreviated date.
std::string recentTimestamp(base::Date createdAt, base::Date now, const LocaleFormatting& formatting);

// A recording path from the history is only a claim: it is shown in the
// file manager only when, with every link resolved, it names a regular file
// inside the resolved recordings folder. Returns that resolved file.
std::optional<std::filesystem::path> revealableRecording(const std::string& recordingPath,
                                                         const std::filesystem::path& recordingsFolder);

}  // namespace vantoril::app

namespace vantoril::app {

// Whether an application identifier recorded in the history may name an
// icon or a desktop file: a desktop-file id of letters, digits, "_", "-"
// and "." in non-empty dot-separated elements, at most 255 bytes, so it
// can never become a path outside the directories it is looked up in.
bool isDesktopFileID(std::string_view id);

}  // namespace vantoril::app
