/*
 * Maps a request to one catalogue id through ordered early returns: cloud preference first, then
 * English, then live use, and last a switch over the language for recordings.
 */
#include "core/catalog/model_router.h"

#include "core/catalog/vantoril_models.h"

namespace vantoril::core {

SpeechModelID ModelRouter::recommendedModel(SpeechLanguage language, TranscriptionMode mode, bool prefersCloud,
                                            bool live, bool frequentPartials) {
    using M = VantorilModels;
    // The first rule that applies decides.
    if (prefersCloud) {
        // Live is tested before the mode, so a live meeting gets openAILiveTranscribe and not
        // openAIDiarize.
        if (live) return M::openAILiveTranscribe;
        return mode == TranscriptionMode::meeting ? M::openAIDiarize : M::openAITranscribe;
    }
    if (language == SpeechLanguage::english) {
        if (live) return frequentPartials ? M::parakeetUnifiedEnglish320 : M::parakeetUnifiedEnglish1120;
        return M::parakeetUnifiedEnglishBatch;
    }
    if (live) {
        if (isLatinNemotronRoute(language)) return frequentPartials ? M::nemotronLatin1120 : M::nemotronLatin2240;
        return M::nemotronFull1120;
    }
    // Reached only for local, non-live requests in a language other than English; automatic shares
    // the Spanish choice.
    switch (language) {
        case SpeechLanguage::french:
        case SpeechLanguage::german:
        case SpeechLanguage::italian:
        case SpeechLanguage::portuguese: return frequentPartials ? M::nemotronLatin1120 : M::nemotronLatin2240;
        case SpeechLanguage::automatic:
        case SpeechLanguage::spanish: return M::parakeetTDTSpanishBatch;
        default: return M::nemotronFull1120;
    }
}

}  // namespace vantoril::core
