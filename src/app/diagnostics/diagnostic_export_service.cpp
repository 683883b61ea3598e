/*
 * Gathers diagnostics into one document and saves it as JSON. makeDocument copies the state it is
 * given, adds recent log events and calls collectCrashReports, which lists two folders, keeps the
 * newest matches, then reads and scrubs them. write encodes the finished document and places it at
 * the path resolvedDestination works out. The functions share no mutable state, and the caller
 * passes in the current time, so the document's date and the suggested file name can agree.
 */
#include "app/diagnostics/diagnostic_export_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <array>
#include <ctime>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/fs/xdg.h"
#include "base/text/utf8.h"
#include "core/diagnostics/diagnostic_json.h"

namespace vantoril::app {

namespace {

using vantoril::core::DiagnosticFileLog;

constexpr std::array<std::string_view, 4> kReportExtensions = {".ips", ".crash", ".spin", ".hang"};

// A name matches when it ends in a known extension and starts with a process name followed by '-'
// or '_'. With the process "App", "App-1.2.ips" matches, because only the text from the last dot
// counts as the extension, while "AppHelper-1.ips" does not, because 'H' follows the prefix.
bool isReportName(std::string_view name, const std::vector<std::string>& processNames) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = name.substr(dot);
    if (std::find(kReportExtensions.begin(), kReportExtensions.end(), extension) == kReportExtensions.end())
        return false;
    return std::any_of(processNames.begin(), processNames.end(), [&](const std::string& process) {
        // The size test comes before the indexing below, so a name equal to the process name is
        // not read past its end. An empty process name would be a prefix of everything, so it is
        // skipped.
        return !process.empty() && name.size() > process.size() && name.starts_with(process) &&
               (name[process.size()] == '-' || name[process.size()] == '_');
    });
}

struct Candidate {
    std::filesystem::path path;
    base::Date modifiedAt;
};

// A report whose date cannot be read sorts after every dated one. The clock
// cannot hold the year 1, so the start of its epoch stands for "unknown".
base::Date distantPast() { return base::Date{}; }

// Appends to out, so the matches of several folders can be sorted together. A folder that cannot
// be opened adds nothing and is not an error.
void listCandidates(const std::filesystem::path& folder, const std::vector<std::string>& processNames,
                    std::vector<Candidate>& out) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return;
    std::size_t seen = 0;
    for (; it != std::filesystem::directory_iterator() && seen < DiagnosticExportService::kMaximumListedEntries;
         it.increment(error)) {
        if (error) break;
        // Counted before the name is checked, so the cap bounds the entries walked and not the
        // matches found.
        ++seen;
        const std::string name = it->path().filename().string();
        if (!isReportName(name, processNames)) continue;
        struct stat info {};
        base::Date modified = distantPast();
        // lstat dates a link itself, not its target. Only whole seconds are kept, so two reports
        // written within one second compare as equal.
        if (::lstat(it->path().c_str(), &info) == 0)
            modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
        out.push_back({it->path(), modified});
    }
}

}  // namespace

std::filesystem::path DiagnosticExportService::defaultReportsDirectory(const base::fs::Environment& env) {
    return base::fs::stateHome(env) / "Vantoril" / "Reports";
}

std::vector<DiagnosticExportDocument::CrashReport> DiagnosticExportService::collectCrashReports(
    const std::vector<std::string>& processNames, const std::filesystem::path& reportsDirectory, std::size_t limit,
    const ScrubRules& rules) {
    std::vector<Candidate> candidates;
    listCandidates(reportsDirectory, processNames, candidates);
    listCandidates(reportsDirectory / "Retired", processNames, candidates);
    // Sorted after both folders are listed, so a newer report in "Retired" comes before an older
    // one in the main folder. Equal dates keep their listing order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modifiedAt > b.modifiedAt; });
    // The cut comes before any file is read, so at most limit files are opened. A report skipped
    // below is not replaced by an older one, and the result can hold fewer than limit.
    if (candidates.size() > limit) candidates.resize(limit);

    std::vector<DiagnosticExportDocument::CrashReport> reports;
    for (const auto& candidate : candidates) {
        // Links are refused and at most one byte past the limit is read.
        auto bytes = vantoril::core::readBoundedRegularFile(candidate.path, kMaximumReportBytes + 1);
        if (!bytes) continue;
        DiagnosticExportDocument::CrashReport report;
        report.fileName = candidate.path.filename().string();
        report.modifiedAt = candidate.modifiedAt;
        // The extra byte requested above tells a full report from a cut one: 256,000 bytes is
        // complete, 256,001 is truncated and loses its last byte.
        report.truncated = bytes->size() > kMaximumReportBytes;
        if (report.truncated) bytes->resize(kMaximumReportBytes);
        // The cut can split a multi-byte character, so the text is repaired after it and before
        // the scrubber sees it.
        report.contents = CrashReportScrubber::scrubText(base::text::repairUtf8(*bytes), rules);
        reports.push_back(std::move(report));
    }
    return reports;
}

DiagnosticExportDocument DiagnosticExportService::makeDocument(const DiagnosticExportState& state,
                                                               const DiagnosticExportSources& sources, base::Date now) {
    DiagnosticExportDocument d;
    // Without a runtime or a file log, the event and snapshot fields keep their defaults and the
    // rest of the document is still filled.
    if (sources.runtime && sources.runtime->fileLog) {
        const DiagnosticFileLog& log = *sources.runtime->fileLog;
        // 604,800 seconds is seven days. The upper bound is left open, so events stamped later
        // than now are included.
        d.events = log.entries(now - std::chrono::seconds(604'800), base::Date::max());
        d.eventsTruncatedToday = log.isTruncated(now);
        d.snapshot = log.readSnapshot();
    }
    d.schemaVersion = 1;
    d.generatedAt = now;
    d.supportID = state.supportID;
    d.sharingEnabled = state.sharingEnabled;
    d.remoteEventsConfigured = sources.runtime && sources.runtime->remoteEventsConfigured;
    d.crashReportingConfigured = sources.runtime && sources.runtime->crashReportingConfigured;
    d.app = sources.environment.app;
    d.os = sources.environment.os;
    d.hardware = sources.environment.hardware;
    d.sessionID = sources.sessionID;
    d.recordingPhase = state.recordingPhase;
    d.engineReadiness = state.engineReadiness;
    d.captureStalledSince = state.captureStalledSince;
    d.hotkey = state.hotkey;
    d.permissions = {{"microphone", state.microphonePermission},
                     {"accessibility", state.accessibilityPermission},
                     {"systemAudio", state.systemAudioPermission}};
    d.preferences = state.preferences;
    d.models = state.models;
    // Models arrive in any order. Sorting the document's own copy makes the output independent of
    // that order and leaves state untouched.
    std::sort(d.models.begin(), d.models.end(), [](const auto& a, const auto& b) { return a.model < b.model; });
    d.historyCount = state.historyCount;
    d.crashReports =
        collectCrashReports(sources.processNames, sources.reportsDirectory, kCrashReportLimit, sources.scrubRules);
    return d;
}

std::string DiagnosticExportService::suggestedFileName(std::string_view supportID, base::Date now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    std::tm local{};
    // Stays as the stamp when the local time cannot be computed, so the name keeps its shape.
    char stamp[32] = "0000-00-00-0000";
    if (::localtime_r(&seconds, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M", &local);
    std::string compact;
    for (char c : supportID) {
        // Hyphens do not count towards the eight: "12-34-56-78-90" gives "12345678". A shorter id
        // is used whole.
        if (compact.size() == 8) break;
        if (c != '-') compact.push_back(c);
    }
    return "Vantoril-Diagnostics-" + std::string(stamp) + "-" + compact + ".json";
}

std::filesystem::path DiagnosticExportService::resolvedDestination(const std::filesystem::path& chosen) {
    constexpr int kMaximumLinks = 40;
    std::filesystem::path path = std::filesystem::absolute(chosen);
    // Each pass looks at the last component only and follows one link. A path that is not a link,
    // or cannot be examined, is returned as it stands, so a file that does not exist yet is a
    // valid destination.
    for (int followed = 0;; ++followed) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(path, error);
        if (error || !std::filesystem::is_symlink(status)) return path;
        // Tested before following, so 40 links pass and a 41st throws. Errors name the path the
        // user chose, not the link reached so far.
        if (followed == kMaximumLinks) throw base::fs::FileError::writing(chosen, ELOOP);
        auto target = std::filesystem::read_symlink(path, error);
        if (error) throw base::fs::FileError::writing(chosen, error.value());
        // A relative target counts from the folder holding the link: /a/b/link pointing to ../c
        // becomes /a/c once normalised.
        path = target.is_absolute() ? target : path.parent_path() / target;
        path = path.lexically_normal();
    }
}

void DiagnosticExportService::write(const DiagnosticExportDocument& document,
                                    const std::filesystem::path& destination) {
    base::fs::AtomicWriteOptions options;
    options.permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // The document is encoded before the write starts, so an encoding that throws leaves an
    // existing file untouched.
    base::fs::writeAtomically(resolvedDestination(destination), vantoril::core::DiagnosticJSON::encode(document, true),
                              options);
}

}  // namespace vantoril::app
