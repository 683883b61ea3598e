#pragma once
// The two inputs of a transcription: a file request and the configuration of a
// live streaming session. Both apply the language rule: an empty list of
// languages becomes [automatic]; any other list is kept as given.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/value/uuid.h"
#include "core/models/app_context.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_mode.h"
#include "core/vocabulary/vocabulary_bias_term.h"

namespace vantoril::core {

// Empty becomes [automatic]; anything else is returned unchanged (not
// reordered, not de-duplicated).
std::vector<SpeechLanguage> normalizedRequestLanguages(std::vector<SpeechLanguage> languages);

struct TranscriptionRequest {
    std::filesystem::path audioURL;
    SpeechModelID modelID;
    std::vector<SpeechLanguage> languages;
    TranscriptionMode mode;
    // Identity of this piece of work, for engines that keep the progress of a
    // long file; absent means no progress is kept.
    std::optional<base::UUID> resumeID;
    std::optional<AppContext> context;
    std::optional<std::string> prompt;
    std::vector<VocabularyBiasTerm> vocabulary;

    TranscriptionRequest(std::filesystem::path audioURL, SpeechModelID modelID, std::vector<SpeechLanguage> languages,
                         TranscriptionMode mode, std::optional<base::UUID> resumeID = std::nullopt,
                         std::optional<AppContext> context = std::nullopt,
                         std::optional<std::string> prompt = std::nullopt,
                         std::vector<VocabularyBiasTerm> vocabulary = {})
        : audioURL(std::move(audioURL)),
          modelID(std::move(modelID)),
          languages(normalizedRequestLanguages(std::move(languages))),
          mode(mode),
          resumeID(std::move(resumeID)),
          context(std::move(context)),
          prompt(std::move(prompt)),
          vocabulary(std::move(vocabulary)) {}
};

struct StreamingSessionConfiguration {
    SpeechModelID modelID;
    std::vector<SpeechLanguage> languages;
    TranscriptionMode mode;
    std::optional<AppContext> context;
    std::optional<std::string> prompt;
    std::vector<VocabularyBiasTerm> vocabulary;

    StreamingSessionConfiguration(SpeechModelID modelID, std::vector<SpeechLanguage> languages, TranscriptionMode mode,
                                  std::optional<AppContext> context = std::nullopt,
                                  std::optional<std::string> prompt = std::nullopt,
                                  std::vector<VocabularyBiasTerm> vocabulary = {})
        : modelID(std::move(modelID)),
          languages(normalizedRequestLanguages(std::move(languages))),
          mode(mode),
          context(std::move(context)),
          prompt(std::move(prompt)),
          vocabulary(std::move(vocabulary)) {}
};

}  // namespace vantoril::core
