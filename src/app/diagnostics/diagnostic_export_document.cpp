/*
 * Converts the export document and its nested records to JSON objects and back. Each record has an
 * encode that writes its members under literal keys and a decode that reads the same keys into a
 * fresh value. The document's own pair hands nested records, lists and core types to the JSON
 * layer by type, which is how the smaller pairs here come into play. The key strings are the only
 * link between the two directions, so a key changed on one side must be changed on the other.
 */
#include "app/diagnostics/diagnostic_export_document.h"

namespace vantoril::app {

using vantoril::core::DiagnosticAppInfo;
using vantoril::core::DiagnosticCapturePhase;
using vantoril::core::DiagnosticEnvelope;
using vantoril::core::DiagnosticHardware;
using vantoril::core::DiagnosticSnapshot;

// A new preference needs a line here and one in decode. If only this side is extended, the value
// is written but comes back as the member's default, and a document read back no longer equals the
// one written.
void DiagnosticExportDocument::Preferences::encode(base::json::ObjectWriter& w) const {
    w.encode("language", language);
    w.encode("mode", mode);
    w.encode("timing", timing);
    w.encode("activationBehavior", activationBehavior);
    w.encode("usesAutomaticModel", usesAutomaticModel);
    w.encode("selectedModel", selectedModel);
    w.encode("cloudAllowed", cloudAllowed);
    w.encode("keepRecordings", keepRecordings);
    w.encode("launchAtLogin", launchAtLogin);
    w.encode("hideDockIcon", hideDockIcon);
    w.encode("automaticallyInsert", automaticallyInsert);
    w.encode("cleanDictation", cleanDictation);
    w.encode("smartDictationCleanup", smartDictationCleanup);
    w.encode("learnFromEdits", learnFromEdits);
    w.encode("onboardingComplete", onboardingComplete);
}

DiagnosticExportDocument::Preferences DiagnosticExportDocument::Preferences::decode(const base::json::ObjectReader& r) {
    // Starts from the defaults and overwrites each member by name, so the order of these lines
    // does not affect which value lands where.
    Preferences p;
    p.language = r.required<std::string>("language");
    p.mode = r.required<std::string>("mode");
    p.timing = r.required<std::string>("timing");
    p.activationBehavior = r.required<std::string>("activationBehavior");
    p.usesAutomaticModel = r.required<bool>("usesAutomaticModel");
    p.selectedModel = r.required<std::string>("selectedModel");
    p.cloudAllowed = r.required<bool>("cloudAllowed");
    p.keepRecordings = r.required<bool>("keepRecordings");
    p.launchAtLogin = r.required<bool>("launchAtLogin");
    p.hideDockIcon = r.required<bool>("hideDockIcon");
    p.automaticallyInsert = r.required<bool>("automaticallyInsert");
    p.cleanDictation = r.required<bool>("cleanDictation");
    p.smartDictationCleanup = r.required<bool>("smartDictationCleanup");
    p.learnFromEdits = r.required<bool>("learnFromEdits");
    p.onboardingComplete = r.required<bool>("onboardingComplete");
    return p;
}

void DiagnosticExportDocument::ModelState::encode(base::json::ObjectWriter& w) const {
    w.encode("model", model);
    w.encode("status", status);
    // The one optional member of this record; decode reads it with optional to match, so a model
    // without a size remains distinct from one of 0 bytes.
    w.encode("installedBytes", installedBytes);
}

DiagnosticExportDocument::ModelState DiagnosticExportDocument::ModelState::decode(const base::json::ObjectReader& r) {
    // The braces fill members in declaration order. Model and status are both strings, so swapping
    // them here or in the struct would still compile and silently exchange the values.
    return ModelState{r.required<std::string>("model"), r.required<std::string>("status"),
                      r.optional<std::int64_t>("installedBytes")};
}

void DiagnosticExportDocument::CrashReport::encode(base::json::ObjectWriter& w) const {
    w.encode("fileName", fileName);
    w.encode("modifiedAt", modifiedAt);
    // Stored beside the contents so that a reader can tell a shortened report from a complete one
    // without examining the text.
    w.encode("truncated", truncated);
    w.encode("contents", contents);
}

DiagnosticExportDocument::CrashReport DiagnosticExportDocument::CrashReport::decode(const base::json::ObjectReader& r) {
    // Positional as well: the values must follow the struct's order of name, date, flag and
    // contents. Reordering the members means reordering this list.
    return CrashReport{r.required<std::string>("fileName"), r.required<base::Date>("modifiedAt"),
                       r.required<bool>("truncated"), r.required<std::string>("contents")};
}

void DiagnosticExportDocument::encode(base::json::ObjectWriter& w) const {
    w.encode("schemaVersion", schemaVersion);
    w.encode("generatedAt", generatedAt);
    w.encode("supportID", supportID);
    w.encode("sharingEnabled", sharingEnabled);
    w.encode("remoteEventsConfigured", remoteEventsConfigured);
    w.encode("crashReportingConfigured", crashReportingConfigured);
    // From here on the members are partly records of their own. The writer is given the typed
    // value, so their layout is defined by their own encoding and not by this method.
    w.encode("app", app);
    w.encode("os", os);
    w.encode("hardware", hardware);
    w.encode("sessionID", sessionID);
    w.encode("recordingPhase", recordingPhase);
    w.encode("engineReadiness", engineReadiness);
    w.encode("captureStalledSince", captureStalledSince);
    w.encode("hotkey", hotkey);
    w.encode("permissions", permissions);
    w.encode("preferences", preferences);
    w.encode("models", models);
    w.encode("historyCount", historyCount);
    w.encode("events", events);
    w.encode("eventsTruncatedToday", eventsTruncatedToday);
    w.encode("snapshot", snapshot);
    w.encode("crashReports", crashReports);
}

DiagnosticExportDocument DiagnosticExportDocument::decode(const base::json::ObjectReader& r) {
    DiagnosticExportDocument d;
    // The number is copied as read and not compared with the struct's default of 1; a caller that
    // depends on a particular layout must look at it after decoding.
    d.schemaVersion = r.required<std::int64_t>("schemaVersion");
    d.generatedAt = r.required<base::Date>("generatedAt");
    d.supportID = r.required<std::string>("supportID");
    d.sharingEnabled = r.required<bool>("sharingEnabled");
    d.remoteEventsConfigured = r.required<bool>("remoteEventsConfigured");
    d.crashReportingConfigured = r.required<bool>("crashReportingConfigured");
    d.app = r.required<DiagnosticAppInfo>("app");
    d.os = r.required<std::string>("os");
    d.hardware = r.required<DiagnosticHardware>("hardware");
    d.sessionID = r.required<base::UUID>("sessionID");
    d.recordingPhase = r.required<DiagnosticCapturePhase>("recordingPhase");
    d.engineReadiness = r.required<std::string>("engineReadiness");
    // Together with the snapshot, one of two members here read with optional, since the struct
    // itself allows them to have no value. The rest are requested with required, empty lists and
    // maps included.
    d.captureStalledSince = r.optional<base::Date>("captureStalledSince");
    d.hotkey = r.required<std::string>("hotkey");
    // The type argument has to name the member's full type, because the reader chooses the
    // conversion from it; this applies to the lists below too.
    d.permissions = r.required<std::map<std::string, std::string>>("permissions");
    d.preferences = r.required<Preferences>("preferences");
    // Each element is built by ModelState::decode, as crash reports further down are by
    // CrashReport::decode.
    d.models = r.required<std::vector<ModelState>>("models");
    d.historyCount = r.required<std::int64_t>("historyCount");
    d.events = r.required<std::vector<DiagnosticEnvelope>>("events");
    d.eventsTruncatedToday = r.required<bool>("eventsTruncatedToday");
    d.snapshot = r.optional<DiagnosticSnapshot>("snapshot");
    d.crashReports = r.required<std::vector<CrashReport>>("crashReports");
    return d;
}

}  // namespace vantoril::app
