#pragma once
// Assembles the support bundle from a plain record of the application's
// state, the daily log and the crash reports folder, proposes its file name
// and writes it. The state record keeps the export testable without the
// central store: the store fills it on its own thread in one stretch.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/crash_report_scrubber.h"
#include "app/diagnostics/diagnostic_export_document.h"
#include "core/diagnostics/diagnostic_environment.h"
#include "core/diagnostics/diagnostic_file_log.h"

namespace vantoril::app {

// What the store knows at the moment of the export, already in the
// bundle's vocabulary (case names and raw strings).
struct DiagnosticExportState {
    std::string supportID;
    bool sharingEnabled = false;
    vantoril::core::DiagnosticCapturePhase recordingPhase = vantoril::core::DiagnosticCapturePhase::idle;
    std::string engineReadiness = "cold";
    std::optional<base::Date> captureStalledSince;
    std::string hotkey = "inactive";
    std::string microphonePermission = "notDetermined";
    std::string accessibilityPermission = "notDetermined";
    std::string systemAudioPermission = "notDetermined";
    DiagnosticExportDocument::Preferences preferences;
    std::vector<DiagnosticExportDocument::ModelState> models;  // any order
    std::int64_t historyCount = 0;
};

// The diagnostics runtime as the export sees it; absent when diagnostics
// were never set up.
struct DiagnosticExportRuntime {
    bool remoteEventsConfigured = false;
    bool crashReportingConfigured = false;
    const vantoril::core::DiagnosticFileLog* fileLog = nullptr;
};

struct DiagnosticExportSources {
    vantoril::core::DiagnosticEnvironment environment;
    base::UUID sessionID;
    std::optional<DiagnosticExportRuntime> runtime;
    std::filesystem::path reportsDirectory;
    std::vector<std::string> processNames;
    ScrubRules scrubRules;
};

namespace DiagnosticExportService {

inline constexpr std::size_t kMaximumReportBytes = 256'000;
inline constexpr std::size_t kCrashReportLimit = 3;
// Entries looked at per folder; a flooded folder is not walked whole.
inline constexpr std::size_t kMaximumListedEntries = 10'000;

// $XDG_STATE_HOME/Vantoril/Reports, where crash capture writes.
std::filesystem::path defaultReportsDirectory(const base::fs::Environment& env = base::fs::Environment::process());

DiagnosticExportDocument makeDocument(const DiagnosticExportState& state, const DiagnosticExportSources& sources,
                                      base::Date now);

// Newest first, at most `limit`, from the folder and its "Retired" folder.
std::vector<DiagnosticExportDocument::CrashReport> collectCrashReports(const std::vector<std::string>& processNames,
                                                                       const std::filesystem::path& reportsDirectory,
                                                                       std::size_t limit, const ScrubRules& rules);

// "Vantoril-Diagnostics-yyyy-MM-dd-HHmm-<8 of the support id>.json" in local time.
std::string suggestedFileName(std::string_view supportID, base::Date now);

// Where a write to `chosen` lands: a link the user picked is followed (at
// most 40 times) to the file it names, so the export replaces that file
// rather than the link. Throws base::fs::FileError for a loop or a longer chain.
std::filesystem::path resolvedDestination(const std::filesystem::path& chosen);

// Writes the pretty document atomically to the resolved destination, as a
// file only its owner can read from the moment it exists (the report holds
// settings and crash details). Throws base::fs::FileError.
void write(const DiagnosticExportDocument& document, const std::filesystem::path& destination);

}  // namespace DiagnosticExportService

}  // namespace vantoril::app
