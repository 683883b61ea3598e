#pragma once
// The common error of engines and of the streaming slot. what() is the
// user-facing description, shown unchanged.

#include <string>

#include "base/error/error.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {

class SpeechEngineError : public base::Error {
public:
    enum class Kind { unsupportedModel, modelNotPrepared, unsupportedStreaming, invalidAudio, unavailable };

    static constexpr const char* domainName = "VantorilCore.SpeechEngineError";

    // "Unsupported model: <id>"
    static SpeechEngineError unsupportedModel(const SpeechModelID& model);
    // "Model is not prepared: <id>"
    static SpeechEngineError modelNotPrepared(const SpeechModelID& model);
    // "Model does not support streaming: <id>"
    static SpeechEngineError unsupportedStreaming(const SpeechModelID& model);
    // "Invalid audio: <reason>"
    static SpeechEngineError invalidAudio(const std::string& reason);
    // The message itself, a complete sentence for the user.
    static SpeechEngineError unavailable(const std::string& message);

    Kind kind() const noexcept { return kind_; }
    // The model id of the first three kinds, the text of the last two.
    const std::string& payload() const noexcept { return payload_; }

private:
    SpeechEngineError(Kind kind, std::string payload, const std::string& description);

    Kind kind_;
    std::string payload_;
};

}  // namespace vantoril::core
