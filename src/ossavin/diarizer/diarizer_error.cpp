/*
 * Builds the diarizer errors. The factories pair a case with its fixed English text and go through
 * the private constructor, which hands base::Error the domain, the case's name, its number and the
 * message; processingFailed alone appends text from the caller.
 */
#include "ossavin/diarizer/diarizer_error.h"

namespace ossavin {

namespace {

// There is no default label, so a compiler that checks switches can report a newly added case. The
// last case breaks to the return below the switch, which also gives a value outside the
// enumerators a valid string.
const char* label(DiarizerError::Kind kind) {
    switch (kind) {
        case DiarizerError::Kind::processingFailed: return "processingFailed";
        case DiarizerError::Kind::notInitialized: return "notInitialized";
        case DiarizerError::Kind::modelDownloadFailed: return "modelDownloadFailed";
        case DiarizerError::Kind::modelCompilationFailed: return "modelCompilationFailed";
        case DiarizerError::Kind::embeddingExtractionFailed: return "embeddingExtractionFailed";
        case DiarizerError::Kind::invalidAudioData: return "invalidAudioData";
        case DiarizerError::Kind::memoryAllocationFailed: return "memoryAllocationFailed";
        case DiarizerError::Kind::invalidArrayBounds: break;
    }
    return "invalidArrayBounds";
}

}  // namespace

// The number is the enumerator's position, processingFailed 0 up to invalidArrayBounds 7, so
// inserting or reordering cases changes the codes of those behind.
DiarizerError::DiarizerError(Kind kind, const std::string& message)
    : base::Error("Ossavin.DiarizerError", label(kind), static_cast<int>(kind), message), kind_(kind) {}

DiarizerError DiarizerError::processingFailed(const std::string& message) {
    return {Kind::processingFailed, "Processing failed: " + message};
}
DiarizerError DiarizerError::notInitialized() {
    return {Kind::notInitialized, "Diarization system not initialized. Call initialize() first."};
}
DiarizerError DiarizerError::modelDownloadFailed() {
    return {Kind::modelDownloadFailed, "Failed to download required models."};
}
DiarizerError DiarizerError::modelCompilationFailed() {
    return {Kind::modelCompilationFailed, "Failed to compile the diarization models."};
}
DiarizerError DiarizerError::embeddingExtractionFailed() {
    return {Kind::embeddingExtractionFailed, "Failed to extract speaker embedding from audio."};
}
DiarizerError DiarizerError::invalidAudioData() { return {Kind::invalidAudioData, "Invalid audio data provided."}; }
DiarizerError DiarizerError::memoryAllocationFailed() {
    return {Kind::memoryAllocationFailed, "Failed to allocate aligned memory."};
}
DiarizerError DiarizerError::invalidArrayBounds() {
    return {Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view."};
}

}  // namespace ossavin
