#include "ossavin/tts/tts_error.h"

namespace ossavin {

namespace {

const char* label(TTSError::Kind kind) {
    switch (kind) {
        case TTSError::Kind::downloadFailed: return "downloadFailed";
        case TTSError::Kind::corruptedModel: return "corruptedModel";
        case TTSError::Kind::modelNotFound: return "modelNotFound";
        case TTSError::Kind::processingFailed: break;
    }
    return "processingFailed";
}

}  // namespace

TTSError::TTSError(Kind kind, const std::string& message, std::string payload)
    : base::Error("Ossavin.TTSError", label(kind), static_cast<int>(kind), message),
      kind_(kind),
      payload_(std::move(payload)) {}

TTSError TTSError::downloadFailed(const std::string& detail) {
    return {Kind::downloadFailed, "Download failed: " + detail, detail};
}

TTSError TTSError::corruptedModel(const std::string& name) {
    return {Kind::corruptedModel, "Model " + name + " is corrupted", name};
}

TTSError TTSError::modelNotFound(const std::string& name) {
    return {Kind::modelNotFound, "Model " + name + " not found", name};
}

TTSError TTSError::processingFailed(const std::string& detail) {
    return {Kind::processingFailed, "Processing failed: " + detail, detail};
}

}  // namespace ossavin
