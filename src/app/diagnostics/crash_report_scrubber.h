#pragma once
// Removes what could name the user or the machine from crash reports before
// they leave the process or reach a support bundle: the user-name segment of
// home-folder paths (/Users/<name>, /home/<name>), /root and the actual home
// folder, the values of the JSON members "userID", "hostname" and
// "computerName", bearer tokens and the ingest key header. The scan is
// linear in the text; no backtracking pattern runs over report contents.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "core/diagnostics/diagnostic_event.h"

namespace vantoril::app {

struct ScrubRules {
    // The running user's home folder, replaced by "~" wherever it occurs.
    std::string homeDirectory;

    // From $HOME; empty when it is unset.
    static ScrubRules fromEnvironment();
};

namespace CrashReportScrubber {

// Every rule over a free text (a report, a frame path, an exception value).
std::string scrubText(std::string_view text, const ScrubRules& rules);

// A string is scrubbed; objects and arrays are scrubbed at every depth up
// to kMaximumDepth, below which values are replaced by "_".
inline constexpr int kMaximumDepth = 64;
base::json::Value scrubValue(const base::json::Value& value, const ScrubRules& rules);

// The payload of an envelope as a breadcrumb's data, plus "seq"; empty when
// the envelope cannot be turned into an object.
base::json::Value::Object payloadDictionary(const vantoril::core::DiagnosticEnvelope& envelope);

}  // namespace CrashReportScrubber

// The parts of a crash event that can hold paths or names.
struct CrashFrame {
    std::optional<std::string> package;
    std::optional<std::string> fileName;
};
struct CrashStackTrace {
    std::vector<CrashFrame> frames;
};
struct CrashThread {
    std::optional<CrashStackTrace> stacktrace;
};
struct CrashException {
    std::string type;
    std::string value;
    std::optional<CrashStackTrace> stacktrace;
};
struct CrashDebugImage {
    std::optional<std::string> codeFile;
};
struct CrashEvent {
    std::optional<std::string> serverName;
    std::optional<std::vector<CrashThread>> threads;
    std::optional<std::vector<CrashException>> exceptions;
    std::optional<std::vector<CrashDebugImage>> debugImages;
    std::optional<std::map<std::string, base::json::Value::Object>> context;
    std::optional<base::json::Value::Object> extra;
};

namespace CrashReportScrubber {
// Clears the server name and scrubs frames, exception texts, debug images,
// context and extra values; the event is returned, never dropped.
CrashEvent scrub(CrashEvent event, const ScrubRules& rules);
}  // namespace CrashReportScrubber

}  // namespace vantoril::app
