#pragma once
// The language-drift pass after a batch transcription, as the application
// runs it once the fallback model is loaded: the tool prepares an installed
// fallback model that is not loaded yet, then lets the pass decide.

#include <ostream>

#include "base/time/clock.h"
#include "core/engines/speech_engine.h"
#include "core/models/transcription_request.h"
#include "core/models/transcription_result.h"

namespace vantoril::cli {

// Returns the result to print: the fallback's when the pass swapped, else
// the primary. A meeting transcription passes unchanged. When the pass made a
// report, one line "Language drift fallback to <model>: <action>" goes to
// `notices`. Failures of the fallback stay inside the pass; cancellation of
// the calling task is rethrown afterwards.
core::TranscriptionResult applyingDriftFallback(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                                const core::TranscriptionResult& primary, std::ostream& notices,
                                                const base::Clock& clock);

}  // namespace vantoril::cli
