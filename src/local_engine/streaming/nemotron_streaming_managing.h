#pragma once
// The operations the local engine uses of a multilingual streaming
// recogniser that reports token timings and the language it detected.
// Implementations are safe to call from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_term.h"

namespace vantoril::local {

class NemotronStreamingManaging {
public:
    struct FinalTranscript {
        std::string text;
        std::vector<ossavin::TokenTiming> tokenTimings;  // seconds since the stream began
    };

    virtual ~NemotronStreamingManaging() = default;

    virtual void loadModels(const std::filesystem::path& folder) = 0;
    // Clears every per-stream state; the models stay loaded.
    virtual void reset() = 0;
    // A locale hint, or none for automatic identification.
    virtual void setLanguage(const std::optional<std::string>& hint) = 0;
    // Replaces the bias terms; an empty list removes all bias.
    virtual void setCustomVocabulary(const std::vector<ossavin::CustomVocabularyTerm>& terms) = 0;
    // Decodes 16 kHz mono samples and returns the text so far.
    virtual std::string process(const std::vector<float>& samples) = 0;
    virtual std::string getPartialTranscript() const = 0;
    virtual std::optional<std::string> detectedLanguage() const = 0;
    virtual FinalTranscript finishWithTokenTimings() = 0;
    // Releases the models. Never throws.
    virtual void cleanup() noexcept = 0;
};

}  // namespace vantoril::local
