#pragma once
// The local engine's multilingual Nemotron recogniser: the speech package's
// multilingual streaming recogniser behind the engine's streaming seam.
// Custom vocabulary terms are kept for the session and bias the decoder.

#include <mutex>

#include "local_engine/streaming/nemotron_streaming_managing.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"

namespace vantoril::local {

class OssaNemotronMultilingualManager final : public NemotronStreamingManaging {
public:
    void loadModels(const std::filesystem::path& folder) override;
    void reset() override;
    void setLanguage(const std::optional<std::string>& hint) override;
    void setCustomVocabulary(const std::vector<ossavin::CustomVocabularyTerm>& terms) override;
    std::string process(const std::vector<float>& samples) override;
    std::string getPartialTranscript() const override;
    std::optional<std::string> detectedLanguage() const override;
    FinalTranscript finishWithTokenTimings() override;
    void cleanup() noexcept override;

    std::vector<ossavin::CustomVocabularyTerm> customVocabulary() const;

private:
    // The recogniser's partial read records the detected language, so it is
    // not const; this wrapper's reads are.
    mutable ossavin::StreamingNemotronMultilingualAsrManager recogniser_;
    mutable std::mutex mutex_;
    std::vector<ossavin::CustomVocabularyTerm> terms_;
};

}  // namespace vantoril::local
