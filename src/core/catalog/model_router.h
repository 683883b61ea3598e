#pragma once
// The automatic model choice: one catalogue model for a language, a mode, a
// cloud preference, live timing and a wish for frequent partial text. Pure;
// reads no state and never returns a model the catalogue lacks.

#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_mode.h"

namespace vantoril::core {

struct ModelRouter {
    ModelRouter() = delete;

    static SpeechModelID recommendedModel(SpeechLanguage language, TranscriptionMode mode, bool prefersCloud, bool live,
                                          bool frequentPartials);
};

}  // namespace vantoril::core
