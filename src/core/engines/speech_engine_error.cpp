/*
 * Builds the five speech engine errors through one private constructor. Each factory supplies the
 * kind, the payload and the finished description, and labelOf() turns the kind into the label
 * passed to base::Error. The model factories use the raw id as payload, so callers can read it
 * without parsing the text.
 */
#include "core/engines/speech_engine_error.h"

namespace vantoril::core {

namespace {

const char* labelOf(SpeechEngineError::Kind kind) {
    switch (kind) {
        case SpeechEngineError::Kind::unsupportedModel: return "unsupportedModel";
        case SpeechEngineError::Kind::modelNotPrepared: return "modelNotPrepared";
        case SpeechEngineError::Kind::unsupportedStreaming: return "unsupportedStreaming";
        case SpeechEngineError::Kind::invalidAudio: return "invalidAudio";
        case SpeechEngineError::Kind::unavailable: return "unavailable";
    }
    // Reached only for a value outside the enumerators, as the switch has no default.
    return "";
}

}  // namespace

// The enumerator's position becomes the number given to base::Error, 0 for unsupportedModel up to
// 4 for unavailable, so reordering Kind changes the numbers.
SpeechEngineError::SpeechEngineError(Kind kind, std::string payload, const std::string& description)
    : base::Error(domainName, labelOf(kind), static_cast<int>(kind), description),
      kind_(kind),
      payload_(std::move(payload)) {}

SpeechEngineError SpeechEngineError::unsupportedModel(const SpeechModelID& model) {
    return {Kind::unsupportedModel, model.rawValue, "Unsupported model: " + model.rawValue};
}

SpeechEngineError SpeechEngineError::modelNotPrepared(const SpeechModelID& model) {
    return {Kind::modelNotPrepared, model.rawValue, "Model is not prepared: " + model.rawValue};
}

SpeechEngineError SpeechEngineError::unsupportedStreaming(const SpeechModelID& model) {
    return {Kind::unsupportedStreaming, model.rawValue, "Model does not support streaming: " + model.rawValue};
}

SpeechEngineError SpeechEngineError::invalidAudio(const std::string& reason) {
    return {Kind::invalidAudio, reason, "Invalid audio: " + reason};
}

SpeechEngineError SpeechEngineError::unavailable(const std::string& message) {
    return {Kind::unavailable, message, message};
}

}  // namespace vantoril::core
