#include "cli/commands/drift_fallback_run.h"

#include <optional>

#include "base/concurrency/cancellation.h"
#include "core/second_opinion/drift_fallback_pass.h"

namespace vantoril::cli {

core::TranscriptionResult applyingDriftFallback(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                                const core::TranscriptionResult& primary, std::ostream& notices,
                                                const base::Clock& clock) {
    if (request.mode == core::TranscriptionMode::meeting) return primary;
    namespace pass = core::DriftFallbackPass;
    std::optional<pass::Report> report;
    pass::Hooks hooks = pass::engineHooks(engine, request, {}, [&report](const pass::Report& r) { report = r; });
    // The tool loads an installed fallback before asking whether it is
    // loaded (the pass asks both questions in every case); a model that
    // cannot be loaded counts as not loaded.
    hooks.isResident = [&engine](const core::SpeechModelID& model) {
        if (engine.isPrepared(model)) return true;
        // Preparing a model that is not installed would download it.
        if (!engine.isInstalled(model)) return false;
        try {
            engine.prepare(model, {});
        } catch (const std::exception&) {
            return false;
        }
        return engine.isPrepared(model);
    };
    core::TranscriptionResult result = pass::apply(primary, request.languages, hooks, clock);
    base::checkCancellation();
    if (report)
        notices << "Language drift fallback to " << report->fallback.rawValue << ": " << core::toString(report->action)
                << '\n';
    return result;
}

}  // namespace vantoril::cli
