/*
 * Runs the shared drift pass with the tool's engine behind its hooks and carries the outcome on.
 * applyingDriftFallback wraps the engine's calls as functions, and DriftFallbackRun::apply hands
 * them to the pass and gathers the result, the report and the rerun's time in one
 * DriftFallbackRun. That value then feeds either the printed notice or the benchmark's tally and
 * case result. For benchmarks, the fallback models can be loaded beforehand, outside any single
 * transcription.
 */
#include "cli/commands/drift_fallback_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "cli/support/cli_error.h"
#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/language_drift_fallback.h"

namespace vantoril::cli {

namespace {

// The two public functions differ only in the value they pass as absent, which is returned when
// the option was not given.
DriftFallbackOption driftFallbackOption(const CommandLineInput& input, DriftFallbackOption absent) {
    const auto text = input.value("--drift-fallback");
    if (!text) return absent;
    if (*text == "app") return DriftFallbackOption::app;
    if (*text == "off") return DriftFallbackOption::off;
    throw CLIError::invalidValue("--drift-fallback", *text);
}

// The actions that settings writes out. record counts whatever action a report holds, so one
// missing from this list would be tallied but never appear in the settings.
constexpr core::DiagnosticFallbackAction kActions[] = {
    core::DiagnosticFallbackAction::skippedNotInstalled, core::DiagnosticFallbackAction::skippedNotResident,
    core::DiagnosticFallbackAction::kept, core::DiagnosticFallbackAction::swapped,
    core::DiagnosticFallbackAction::failed};

}  // namespace

DriftFallbackOption driftFallbackForTranscribe(const CommandLineInput& input) {
    return driftFallbackOption(input, DriftFallbackOption::app);
}

DriftFallbackOption driftFallbackForBenchmark(const CommandLineInput& input) {
    return driftFallbackOption(input, DriftFallbackOption::off);
}

DriftFallbackRun DriftFallbackRun::apply(const core::TranscriptionResult& primary,
                                         const core::TranscriptionRequest& request, const ModelCheck& isInstalled,
                                         const ModelCheck& isLoaded, const ModelLoad& load,
                                         const Transcribe& transcribe, const base::Clock& clock) {
    // Starts as the primary with no report and no time, which is what a meeting request returns at
    // once.
    DriftFallbackRun run{primary, std::nullopt, std::nullopt};
    if (request.mode == core::TranscriptionMode::meeting) return run;
    namespace pass = core::DriftFallbackPass;
    pass::Hooks hooks;
    hooks.isInstalled = isInstalled;
    // An empty load function tests false, and then the real loaded state decides. With load, the
    // answer is true so that the pass goes on to the rerun, where the loading happens.
    hooks.isResident = [&](const core::SpeechModelID& model) { return load ? true : isLoaded(model); };
    hooks.rerun = [&](const core::SpeechModelID& model) {
        if (load) load(model);
        const core::TranscriptionRequest rerun(request.audioURL, model, request.languages, request.mode, std::nullopt,
                                               std::nullopt, request.prompt, request.vocabulary);
        core::TranscriptionResult result = transcribe(rerun);
        // Noted as soon as the transcription returns, before the pass decides. The time is
        // therefore present even when the primary is kept, and absent when load or transcribe
        // throws.
        run.rerunProcessingTime = result.metrics.processingTime;
        return result;
    };
    hooks.report = [&](const pass::Report& report) { run.report = report; };
    // The hooks hold references to run and to the arguments, so they are valid only during this
    // call.
    run.result = pass::apply(primary, request.languages, hooks, clock);
    return run;
}

std::optional<std::string> driftFallbackNotice(const DriftFallbackRun& run) {
    if (!run.report) return std::nullopt;
    return "Language drift fallback to " + run.report->fallback.rawValue + ": " +
           std::string(core::toString(run.report->action)) + "\n";
}

DriftFallbackRun applyingDriftFallback(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                       const core::TranscriptionResult& primary, bool loadsFallback,
                                       const base::Clock& clock) {
    // Left empty unless loading is allowed; apply reads the emptiness as "use only what is already
    // loaded".
    DriftFallbackRun::ModelLoad load;
    if (loadsFallback) load = [&engine](const core::SpeechModelID& model) { engine.prepare(model, {}); };
    return DriftFallbackRun::apply(
        primary, request, [&engine](const core::SpeechModelID& m) { return engine.isInstalled(m); },
        [&engine](const core::SpeechModelID& m) { return engine.isPrepared(m); }, load,
        [&engine](const core::TranscriptionRequest& r) { return engine.transcribe(r); }, clock);
}

void prepareDriftFallbackModels(core::SpeechEngine& engine,
                                const std::vector<std::vector<core::SpeechLanguage>>& languageLists) {
    std::vector<std::string> models;
    for (const auto& languages : languageLists)
        if (const auto model = core::LanguageDriftFallback::fallbackModel(languages)) models.push_back(model->rawValue);
    // unique removes only neighbouring duplicates, so the sort must come first: ids b, a, b become
    // a, b, and each model is prepared once.
    std::sort(models.begin(), models.end());
    models.erase(std::unique(models.begin(), models.end()), models.end());
    for (const auto& id : models) {
        const core::SpeechModelID model(id);
        const auto descriptor = core::VantorilModels::descriptor(model);
        if (!descriptor || descriptor->integrationStatus == core::ModelIntegrationStatus::researchOnly) continue;
        // The try sits inside the loop so that one model's failure does not keep the next ones
        // from loading.
        try {
            // Only what is installed: preparing anything else would download it.
            if (engine.isInstalled(model)) engine.prepare(model, {});
        } catch (const std::exception&) {
            // Not loaded: the benchmark reports it as not resident.
        }
    }
}

void BenchmarkDriftFallback::record(const DriftFallbackRun& run) {
    // A run without a report made no attempt and counts towards no action; a first count starts
    // from zero.
    if (run.report) ++actionCounts[run.report->action];
}

std::map<std::string, std::string> BenchmarkDriftFallback::settings() const {
    std::map<std::string, std::string> settings{
        {"driftFallback", "app"}, {"driftFallbackPreparationSeconds", fmt::format("{:.6f}", preparationSeconds)}};
    // Every listed action gets an entry, with "0" when it never occurred, so the set of keys is
    // the same for each benchmark.
    for (const auto action : kActions) {
        std::string name(core::toString(action));
        // Capitalised to fit inside the key, as "kept" would give "driftFallbackKeptCount". The
        // cast to unsigned char is needed because toupper is undefined for negative values.
        name.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(name.front())));
        const auto count = actionCounts.find(action);
        settings["driftFallback" + name + "Count"] = std::to_string(count == actionCounts.end() ? 0 : count->second);
    }
    return settings;
}

core::TranscriptionResult BenchmarkDriftFallback::caseResult(const core::TranscriptionResult& primary,
                                                             const DriftFallbackRun& run) {
    // Tests the rerun's time, not whether the text was swapped. A rerun whose text was rejected
    // still cost time, and the case has to show it.
    if (!run.rerunProcessingTime) return primary;
    core::TranscriptionMetrics metrics = primary.metrics;
    // A primary of 2.0 s and a rerun of 1.5 s record 3.5 s. The other metrics stay those of the
    // primary.
    metrics.processingTime = primary.metrics.processingTime + *run.rerunProcessingTime;
    return core::TranscriptionResult(run.result.text, run.result.rawText, primary.modelID, run.result.detectedLanguages,
                                     run.result.segments, run.result.words, metrics);
}

}  // namespace vantoril::cli
