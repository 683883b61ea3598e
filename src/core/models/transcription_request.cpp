/*
 * Gives a request built without languages one entry, automatic, so engines receive a non-empty
 * list.
 */
#include "core/models/transcription_request.h"

namespace vantoril::core {

std::vector<SpeechLanguage> normalizedRequestLanguages(std::vector<SpeechLanguage> languages) {
    if (languages.empty()) return {SpeechLanguage::automatic};
    return languages;
}

}  // namespace vantoril::core
