#pragma once
// The cloud implementation of the engine contract: batch transcription of a
// file, with or without speaker labels. A long file is cut into pieces that
// are uploaded one after another, each with the transcript so far as prompt
// context; with a resume id every finished piece is recorded, so a run that
// failed part-way continues with the first piece not yet done.
//
// The key is never stored: the engine asks the provider the caller gives it
// whenever it needs the key and remembers only which key passed the check
// (in memory). Live transcription runs over the realtime WebSocket, one
// session per capture.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/openai/checkpoint_store.h"
#include "cloud/openai/configuration.h"
#include "cloud/openai/service_client.h"
#include "core/engines/speech_engine.h"

namespace vantoril::cloud {

class OpenAISpeechEngine : public core::SpeechEngine {
public:
    // Returns the API key, empty when none is set; may throw (the keychain's errors).
    using APIKeyProvider = std::function<std::string()>;

    OpenAISpeechEngine(OpenAIConfiguration configuration, APIKeyProvider apiKeyProvider,
                       std::filesystem::path checkpointRoot, platform::HttpSessionConfig session = {});

    const std::string& engineID() const noexcept override { return engineID_; }
    const std::vector<core::SpeechModelDescriptor>& modelDescriptors() const noexcept override;
    bool isInstalled(const core::SpeechModelID& model) override { return isPrepared(model); }
    bool isPrepared(const core::SpeechModelID& model) override;
    void prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) override;
    void remove(const core::SpeechModelID&) override {}
    core::TranscriptionResult transcribe(const core::TranscriptionRequest& request) override;
    std::shared_ptr<core::StreamingTranscriptionSession> makeStreamingSession(
        const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler& onPartial) override;

    void validateCredentials();

    // Seconds of audio in the file. A length the decoder cannot tell is an
    // error: counting it as 0 s would slip past the duration limits.
    static double audioDuration(const std::filesystem::path& audio);

private:
    bool serves(const core::SpeechModelID& model) const;
    void validateCredentials(const std::string& apiKey);
    core::TranscriptionResult transcribeInPieces(const core::TranscriptionRequest& request, double duration,
                                                 const std::string& apiKey);
    core::TranscriptionResult transcribeWithSpeakers(const core::TranscriptionRequest& request, double duration,
                                                     const std::string& apiKey);

    std::string engineID_ = "openai-transcription";
    OpenAIConfiguration configuration_;
    APIKeyProvider apiKeyProvider_;
    OpenAIServiceClient client_;
    OpenAIFileTranscriptionCheckpointStore checkpointStore_;
    std::mutex mutex_;  // guards validatedAPIKey_ only; never held across a request
    std::optional<std::string> validatedAPIKey_;
};

}  // namespace vantoril::cloud
