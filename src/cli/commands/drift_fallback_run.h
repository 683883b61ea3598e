#pragma once
// The language-drift pass as the tool runs it: the --drift-fallback option,
// one pass over one transcription with the engine's answers, the
// preparation of fallback models before a benchmark, and the benchmark's
// tally of the pass's decisions.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "cli/support/command_line_input.h"
#include "core/diagnostics/diagnostic_enums.h"
#include "core/engines/speech_engine.h"
#include "core/models/transcription_request.h"
#include "core/models/transcription_result.h"
#include "core/second_opinion/drift_fallback_pass.h"

namespace vantoril::cli {

enum class DriftFallbackOption { app, off };

// "--drift-fallback" "app" or "off" (exact); absent means app for transcribe
// and off for benchmark. Throws CLIError::invalidValue for anything else.
DriftFallbackOption driftFallbackForTranscribe(const CommandLineInput& input);
DriftFallbackOption driftFallbackForBenchmark(const CommandLineInput& input);

// One pass over one transcription.
struct DriftFallbackRun {
    // The fallback's transcription when the pass swapped, else the primary.
    core::TranscriptionResult result;
    // Absent when the pass made no attempt.
    std::optional<core::DriftFallbackPass::Report> report;
    // The fallback transcription's processing time, when one completed.
    std::optional<double> rerunProcessingTime;

    using ModelCheck = std::function<bool(const core::SpeechModelID&)>;
    using ModelLoad = std::function<void(const core::SpeechModelID&)>;
    using Transcribe = std::function<core::TranscriptionResult(const core::TranscriptionRequest&)>;

    // A meeting transcription passes unchanged without a report. With `load`
    // every installed fallback counts as loaded and is loaded inside the
    // rerun (a failing load reports failed); without it a fallback that is
    // not loaded is skipped. The rerun asks for the request's audio with the
    // fallback model, no resume id and no context. Never throws.
    static DriftFallbackRun apply(const core::TranscriptionResult& primary, const core::TranscriptionRequest& request,
                                  const ModelCheck& isInstalled, const ModelCheck& isLoaded, const ModelLoad& load,
                                  const Transcribe& transcribe, const base::Clock& clock);
};

// The line transcribe prints on standard error after a pass that reported
// ("Language drift fallback to MODEL: ACTION" and a line feed), or none.
std::optional<std::string> driftFallbackNotice(const DriftFallbackRun& run);

// The pass against the tool's local engine; loadsFallback lets it load an
// installed fallback that is not loaded yet.
DriftFallbackRun applyingDriftFallback(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                       const core::TranscriptionResult& primary, bool loadsFallback,
                                       const base::Clock& clock);

// Loads, before a benchmark, each installed fallback model the cases'
// languages call for, once each in ascending id order. Models that are not
// installed are never downloaded; research-only ones are skipped; errors are
// ignored.
void prepareDriftFallbackModels(core::SpeechEngine& engine,
                                const std::vector<std::vector<core::SpeechLanguage>>& languageLists);

// A benchmark's tally of the pass's decisions.
struct BenchmarkDriftFallback {
    std::map<core::DiagnosticFallbackAction, std::int64_t> actionCounts;
    double preparationSeconds = 0;

    void record(const DriftFallbackRun& run);
    // The seven settings entries: "driftFallback", the preparation time and
    // one count per action.
    std::map<std::string, std::string> settings() const;
    // What the case records: the primary unchanged when no fallback
    // transcription completed; otherwise the run's text, words, segments
    // and languages under the primary's model id and metrics, with both
    // processing times added.
    static core::TranscriptionResult caseResult(const core::TranscriptionResult& primary, const DriftFallbackRun& run);
};

}  // namespace vantoril::cli
