/*
 * Declares plain value types that hold a whole export in memory, with no logic beyond conversion
 * and comparison. The outer struct contains the nested records by value, so copying a document
 * copies everything in it. Code that gathers the data fills the members, then encode writes them
 * out and decode rebuilds an equal structure. Limits on the number of days or reports are not
 * enforced by these types; whoever fills them must keep to them.
 */
#pragma once
// The support bundle: one pretty JSON document with the application's
// identity, configuration, state, preferences, models, seven days of
// events, the live-phase snapshot and up to three scrubbed crash reports.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/coding.h"
#include "base/value/date.h"
#include "base/value/uuid.h"
#include "core/diagnostics/diagnostic_enums.h"
#include "core/diagnostics/diagnostic_event.h"
#include "core/diagnostics/diagnostic_file_log.h"

namespace vantoril::app {

struct DiagnosticExportDocument {
    struct Preferences {
        std::string language;
        std::string mode;
        std::string timing;
        std::string activationBehavior;
        bool usesAutomaticModel = false;
        std::string selectedModel;
        bool cloudAllowed = false;
        bool keepRecordings = false;
        bool launchAtLogin = false;
        bool hideDockIcon = false;
        bool automaticallyInsert = false;
        bool cleanDictation = false;
        bool smartDictationCleanup = false;
        bool learnFromEdits = false;
        bool onboardingComplete = false;

        void encode(base::json::ObjectWriter& w) const;
        static Preferences decode(const base::json::ObjectReader& r);
        // Compares every member, so a field added to the struct joins the comparison by itself,
        // but not encode or decode, which list their members by hand.
        friend bool operator==(const Preferences&, const Preferences&) = default;
    };

    struct ModelState {
        std::string model;
        std::string status;
        // No value means that the size is not given, which differs from a size of 0.
        std::optional<std::int64_t> installedBytes;

        void encode(base::json::ObjectWriter& w) const;
        static ModelState decode(const base::json::ObjectReader& r);
        friend bool operator==(const ModelState&, const ModelState&) = default;
    };

    struct CrashReport {
        std::string fileName;
        base::Date modifiedAt;
        // Describes the contents member below; nothing here keeps the two in step, so set them
        // together.
        bool truncated = false;
        std::string contents;

        void encode(base::json::ObjectWriter& w) const;
        static CrashReport decode(const base::json::ObjectReader& r);
        friend bool operator==(const CrashReport&, const CrashReport&) = default;
    };

    // Written into each document; raise it when the layout changes in a way readers must notice.
    std::int64_t schemaVersion = 1;
    base::Date generatedAt;
    std::string supportID;
    bool sharingEnabled = false;
    bool remoteEventsConfigured = false;
    bool crashReportingConfigured = false;
    vantoril::core::DiagnosticAppInfo app;
    std::string os;
    vantoril::core::DiagnosticHardware hardware;
    base::UUID sessionID;
    vantoril::core::DiagnosticCapturePhase recordingPhase = vantoril::core::DiagnosticCapturePhase::idle;
    std::string engineReadiness;
    // Empty when there is no stall time to report; the type needs no reserved date for that.
    std::optional<base::Date> captureStalledSince;
    std::string hotkey;
    std::map<std::string, std::string> permissions;
    Preferences preferences;
    std::vector<ModelState> models;
    std::int64_t historyCount = 0;
    std::vector<vantoril::core::DiagnosticEnvelope> events;
    bool eventsTruncatedToday = false;
    std::optional<vantoril::core::DiagnosticSnapshot> snapshot;
    // List order counts in the comparison: the same reports in another order make two documents
    // unequal.
    std::vector<CrashReport> crashReports;

    void encode(base::json::ObjectWriter& w) const;
    static DiagnosticExportDocument decode(const base::json::ObjectReader& r);
    friend bool operator==(const DiagnosticExportDocument&, const DiagnosticExportDocument&) = default;
};

}  // namespace vantoril::app
