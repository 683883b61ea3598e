#pragma once
// Where diagnostics go and which build this is, read from the installed
// share/vantoril/Info.json. Missing, empty, non-string or unexpanded values
// switch the feature off silently; the events URL must be https (plain http
// is accepted for a loopback host, for local test servers).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/value.h"
#include "core/diagnostics/diagnostic_identifiers.h"

namespace vantoril::app {

struct DiagnosticsConfiguration {
    static constexpr const char* kEventsURLKey = "VantorilDiagnosticsURL";
    static constexpr const char* kIngestKeyKey = "VantorilDiagnosticsKey";
    static constexpr const char* kCrashReportingKey = "VantorilCrashReportingURL";
    static constexpr const char* kReleaseIdentifier = "app.vantoril.Vantoril";
    // Info.json is a few hundred bytes; a larger file is not ours.
    static constexpr std::size_t kMaximumInfoBytes = 64 * 1024;

    std::optional<std::string> eventsURL;
    std::optional<std::string> ingestKey;
    std::optional<std::string> crashReportingDSN;
    vantoril::core::DiagnosticChannel channel = vantoril::core::DiagnosticChannel::development;
    vantoril::core::DiagnosticAppInfo app;

    bool remoteEventsConfigured() const { return eventsURL && ingestKey; }

    // From the members of an Info.json object; anything else counts as empty.
    static DiagnosticsConfiguration fromInfo(const base::json::Value& info);
    // From a file; an unreadable, oversized or malformed file counts as empty.
    static DiagnosticsConfiguration fromFile(const std::filesystem::path& infoJson);

    friend bool operator==(const DiagnosticsConfiguration&, const DiagnosticsConfiguration&) = default;
};

}  // namespace vantoril::app
