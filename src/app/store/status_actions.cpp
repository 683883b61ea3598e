// The sidebar status, the support id reset and the diagnostics export.

#include <utility>

#include "app/diagnostics/diagnostic_export_service.h"
#include "app/store/app_store.h"
#include "app/stores/app_preferences.h"
#include "base/concurrency/task.h"
#include "core/models/raw_enum.h"

namespace vantoril::app {

namespace {

// Names for the exported report, kept apart from the texts shown to the user. The switch has no
// default, so a compiler that warns about unhandled enumerators points out a kind added later. The
// return after it covers a value outside the enumeration.
std::string_view statusName(const ModelRuntimeState::Status& status) {
    using Kind = ModelRuntimeState::Status::Kind;
    switch (status.kind()) {
        case Kind::checking: return "checking";
        case Kind::notInstalled: return "notInstalled";
        case Kind::configured: return "configured";
        case Kind::ready: return "ready";
        case Kind::researchOnly: return "researchOnly";
        case Kind::downloading: return "downloading";
        case Kind::failed: return "failed";
    }
    return "checking";
}

// Follows the same pattern as statusName, with cold as the answer for a value outside the
// enumeration.
std::string_view readinessName(const EngineReadiness& readiness) {
    switch (readiness.kind()) {
        case EngineReadiness::Kind::cold: return "cold";
        case EngineReadiness::Kind::preparing: return "preparing";
        case EngineReadiness::Kind::ready: return "ready";
        case EngineReadiness::Kind::failed: return "failed";
    }
    return "cold";
}

}  // namespace

// The first matching condition wins. While idle, a model being prepared hides any shortcut
// trouble, and shortcut trouble hides "Ready". In the other phases neither is looked at, so a
// running capture shows "Listening" even when the shortcut is unavailable.
std::string AppStore::statusLabel() const {
    using Kind = RecordingPhase::Kind;
    const auto& phase = recordingPhase();
    if (phase.is(Kind::idle) && engineReadiness().kind() == EngineReadiness::Kind::preparing) return "Loading model";
    // Idle is not ready while the shortcut cannot start a dictation.
    if (phase.is(Kind::idle)) {
        switch (globalShortcutStatus().kind) {
            // Leaves the inner switch only; the phase switch below then gives "Ready".
            case GlobalShortcutStatus::Kind::active: break;
            case GlobalShortcutStatus::Kind::inactive: return "Shortcut only in Vantoril";
            case GlobalShortcutStatus::Kind::unavailable: return "Shortcut unavailable";
            case GlobalShortcutStatus::Kind::needsBinding: return "Shortcut needs a key binding";
        }
    }
    switch (phase.kind()) {
        case Kind::idle: return "Ready";
        case Kind::preparing: return "Preparing model";
        case Kind::recording: return "Listening";
        case Kind::finalizing: return "Finishing";
        case Kind::failed: return "Needs attention";
        case Kind::transcribingFile: return "Transcribing file";
    }
    return "Ready";
}

void AppStore::resetSupportID() {
    // The reset hands back the old id, and the new one is read afterwards. The runtime needs both,
    // and the old one could not be asked for later.
    const std::string previous = preferences().resetSupportID();
    if (deps_.diagnosticsRuntime) deps_.diagnosticsRuntime->supportIDDidReset(previous, preferences().supportID());
    setNotice("Support ID reset; asking the diagnostics server to delete events sent under the old ID");
}

// Copies the store's state into a plain value that the background write can use without touching
// the store. Of the history only the number of entries is taken, not their texts. Fields whose
// source is absent, such as the permissions without a permission center, keep their defaults.
DiagnosticExportState AppStore::exportState() const {
    DiagnosticExportState state;
    state.supportID = preferences().supportID();
    state.sharingEnabled = preferences().shareDiagnostics();
    state.recordingPhase = diagnosticPhase(recordingPhase());
    state.engineReadiness = std::string(readinessName(engineReadiness()));
    // Set only while a capture is stalled, so an absent value means no stall at the time of the
    // export.
    if (captureStall()) state.captureStalledSince = captureStall()->since;
    state.hotkey = std::string(globalShortcutStatus().logDescription());
    if (const PermissionCenter* permissions = deps_.permissions) {
        state.microphonePermission = std::string(toString(permissions->microphone()));
        state.accessibilityPermission = std::string(toString(permissions->accessibility()));
        state.systemAudioPermission = std::string(toString(permissions->systemAudio()));
    }
    if (deps_.historyModel) state.historyCount = static_cast<std::int64_t>(deps_.historyModel->entries().size());
    auto& p = state.preferences;
    p.language = std::string(core::toString(preferences().language()));
    p.mode = std::string(core::toString(preferences().mode()));
    p.timing = std::string(core::toString(preferences().timing()));
    // Anything other than hold is reported as toggle, so a further behavior would need its own
    // name here.
    p.activationBehavior = preferences().activationBehavior() == CaptureActivationBehavior::hold ? "hold" : "toggle";
    p.usesAutomaticModel = preferences().usesAutomaticModel();
    p.selectedModel = preferences().selectedModelID().rawValue;
    p.cloudAllowed = preferences().cloudAllowed();
    p.keepRecordings = preferences().keepRecordings();
    p.launchAtLogin = preferences().launchAtLogin();
    p.hideDockIcon = preferences().hideDockIcon();
    p.automaticallyInsert = preferences().automaticallyInsert();
    p.cleanDictation = preferences().cleanDictation();
    p.smartDictationCleanup = preferences().smartDictationCleanup();
    p.learnFromEdits = preferences().learnFromEdits();
    p.onboardingComplete = preferences().onboardingComplete();
    // One row per known model, whether installed or not; the status name tells them apart.
    for (const auto& [id, model] : modelStates()) {
        state.models.push_back({id.rawValue, std::string(statusName(model.status)), model.installedBytes});
    }
    return state;
}

// Gathers everything on the store's side first and then writes the report in a separate task. True
// means the file was written and the store is still there. False can also mean that the store went
// away during the wait, in which case the file may exist all the same.
base::Async<bool> AppStore::writeDiagnosticsReport(std::filesystem::path destination) {
    const StoreLifetime life = lifetime();
    const base::Date at = now();
    DiagnosticExportState state = exportState();
    // Without a diagnostics runtime the sources are put together from the diagnostics object and
    // the defaults, so a report can still be exported.
    DiagnosticExportSources sources = deps_.diagnosticsRuntime
                                          ? deps_.diagnosticsRuntime->exportSources("vantoril")
                                          : DiagnosticExportSources{deps_.diagnostics.environment(),
                                                                    deps_.diagnostics.sessionID(),
                                                                    std::nullopt,
                                                                    DiagnosticExportService::defaultReportsDirectory(),
                                                                    {"vantoril", "Vantoril"},
                                                                    ScrubRules::fromEnvironment()};
    // Reading logs and reports and writing the file stay off the GUI thread.
    base::Task<void> write([state, sources, at, destination] {
        // The task holds copies of the state, sources, time and destination, so it stays valid if
        // the store is destroyed while it runs.
        DiagnosticExportService::write(DiagnosticExportService::makeDocument(state, sources, at), destination);
    });
    std::exception_ptr failure;
    try {
        co_await std::move(write);
    } catch (...) {
        // Held until the life check below, because logging the failure and showing the notice both
        // use members of the store.
        failure = std::current_exception();
    }
    if (life.expired()) co_return false;
    if (failure) {
        deps_.diagnostics.log(core::diagnostic_events::ErrorEvent::fromError(
            core::DiagnosticErrorDomain::diagnostics, failure, core::DiagnosticErrorStage::exportBundle));
        setNotice("Diagnostics export failed");
        co_return false;
    }
    setNotice("Diagnostics exported");
    co_return true;
}

}  // namespace vantoril::app
