/*
 * Builds the error values of synthesis from a kind and one text. Each factory passes the shared
 * domain, its kind and the text to the constructor, which derives the label, the numeric code and
 * the sentence and keeps kind and text for callers to read.
 */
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

std::string message(TTSError::Kind kind, const std::string& payload) {
    switch (kind) {
        case TTSError::Kind::downloadFailed: return "Download failed: " + payload;
        case TTSError::Kind::corruptedModel: return "Model " + payload + " is corrupted";
        case TTSError::Kind::modelNotFound: return "Model " + payload + " not found";
        case TTSError::Kind::processingFailed: break;
    }
    return "Processing failed: " + payload;
}

}  // namespace

// The base is initialised before the members, so message() reads payload while it is still whole
// and only then is it moved into payload_. The code is the enumerator's position: modelNotFound
// gives 2, and reordering Kind would change the codes.
TTSError::TTSError(std::string domain, Kind kind, std::string payload)
    : base::Error(std::move(domain), label(kind), static_cast<int>(kind), message(kind, payload)),
      kind_(kind),
      payload_(std::move(payload)) {}

TTSError TTSError::downloadFailed(const std::string& detail) {
    return {"Ossavin.TTSError", Kind::downloadFailed, detail};
}

TTSError TTSError::corruptedModel(const std::string& name) { return {"Ossavin.TTSError", Kind::corruptedModel, name}; }

TTSError TTSError::modelNotFound(const std::string& name) { return {"Ossavin.TTSError", Kind::modelNotFound, name}; }

TTSError TTSError::processingFailed(const std::string& detail) {
    return {"Ossavin.TTSError", Kind::processingFailed, detail};
}

}  // namespace ossavin
