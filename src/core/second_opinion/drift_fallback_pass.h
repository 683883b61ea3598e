#pragma once
// Wraps one finished Spanish batch transcription: when its text drifted
// between Spanish and English, decodes the same audio again with a
// multilingual model and keeps whichever reading the drift rules prefer. The
// pass owns no engine and no audio; the caller lends it the checks and the
// rerun for the length of one call, and turns the report into its
// diagnostics event.

#include <cstdint>
#include <functional>

#include "base/time/clock.h"
#include "core/diagnostics/diagnostic_enums.h"
#include "core/engines/speech_engine.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_request.h"
#include "core/models/transcription_result.h"

namespace vantoril::core {

namespace DriftFallbackPass {

struct Report {
    SpeechModelID primary;
    SpeechModelID fallback;
    DiagnosticFallbackAction action = DiagnosticFallbackAction::kept;
    // Whole milliseconds from the installation check to the decision.
    std::int64_t durationMs = 0;

    friend bool operator==(const Report&, const Report&) = default;
};

// What the caller lends the pass. Every function is called on the calling
// thread, one after another and never overlapping, and none is kept after
// apply returns.
struct Hooks {
    // The fallback model's files are installed.
    std::function<bool(const SpeechModelID&)> isInstalled;
    // The fallback model is loaded and decodes without a cold load.
    std::function<bool(const SpeechModelID&)> isResident;
    // The fallback was wanted but is not loaded; callers start loading it in
    // the background. May be empty.
    std::function<void(const SpeechModelID&)> onNotResident;
    // Decodes the same audio again with the given model; may throw.
    std::function<TranscriptionResult(const SpeechModelID&)> rerun;
    // Receives the report, at most once per apply. May be empty.
    std::function<void(const Report&)> report;
};

// Returns the primary result unchanged (without calling anything) unless it
// comes from the Spanish batch model, the drift rules want a rerun, a
// multilingual model serves the languages and the catalogue lists it as
// available. Otherwise asks both checks in order and reruns only a resident
// model; returns the fallback result whole when the rules swap, else the
// primary. Never throws: a failing rerun reports failed and keeps the primary.
// The clock times the report; callers pass base::continuousClock().
TranscriptionResult apply(const TranscriptionResult& primary, const std::vector<SpeechLanguage>& languages,
                          const Hooks& hooks, const base::Clock& clock);

// Hooks over an engine for the audio of a file request: installed and loaded
// are the engine's own answers, and the rerun transcribes the request again
// with the fallback model and without the request's resume identity. The
// engine and request must outlive the hooks.
Hooks engineHooks(SpeechEngine& engine, const TranscriptionRequest& request,
                  std::function<void(const SpeechModelID&)> onNotResident, std::function<void(const Report&)> report);

}  // namespace DriftFallbackPass

}  // namespace vantoril::core
