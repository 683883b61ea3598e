/*
 * Builds the recognisers' errors. Each factory chooses a kind, composes the description and passes
 * both to the private constructor, which hands the base class a domain, the kind's name and
 * number, the description and any cause. The raw message and the file are kept apart from the
 * description, so callers can read them without parsing text.
 */
#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

// Returns string literals, so the caller owns nothing. The final return covers a value outside the
// enumerators.
const char* toString(ASRError::Kind kind) noexcept {
    switch (kind) {
        case ASRError::Kind::processingFailed: return "processingFailed";
        case ASRError::Kind::unsupportedPlatform: return "unsupportedPlatform";
        case ASRError::Kind::streamingConversionFailed: return "streamingConversionFailed";
        case ASRError::Kind::fileAccessFailed: return "fileAccessFailed";
        case ASRError::Kind::encoderInstantiationFailed: return "encoderInstantiationFailed";
        case ASRError::Kind::notInitialized: return "notInitialized";
        case ASRError::Kind::invalidAudioData: return "invalidAudioData";
        case ASRError::Kind::modelLoadFailed: return "modelLoadFailed";
        case ASRError::Kind::modelCompilationFailed: return "modelCompilationFailed";
    }
    return "unknown";
}

// The base class receives the kind's number, which follows the declaration order: processingFailed
// is 0 and modelCompilationFailed is 8. Inserting or reordering enumerators changes the codes that
// callers see.
ASRError::ASRError(Kind kind, const std::string& description, std::string message, std::exception_ptr cause,
                   std::filesystem::path file)
    : base::Error("Ossavin.ASRError", toString(kind), static_cast<int>(kind), description, std::move(cause)),
      kind_(kind),
      message_(std::move(message)),
      file_(std::move(file)) {}

ASRError ASRError::processingFailed(const std::string& message) {
    return ASRError(Kind::processingFailed, "ASR processing failed: " + message, message);
}

ASRError ASRError::unsupportedPlatform(const std::string& message) {
    return ASRError(Kind::unsupportedPlatform, message, message);
}

// The cause is copied, not moved, because the same argument list also reads it for the description
// and the order of evaluation isn't fixed. The message stays empty.
ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    return ASRError(Kind::streamingConversionFailed, "Streaming audio conversion failed: " + base::describe(underlying),
                    {}, underlying);
}

ASRError ASRError::fileAccessFailed(const std::filesystem::path& file, std::exception_ptr underlying) {
    return ASRError(Kind::fileAccessFailed,
                    "Failed to access audio file at " + file.string() + ": " + base::describe(underlying), {},
                    underlying, file);
}

ASRError ASRError::encoderInstantiationFailed(const std::string& message) {
    return ASRError(Kind::encoderInstantiationFailed, "Encoder model program failed to instantiate: " + message,
                    message);
}

ASRError ASRError::notInitialized() {
    return ASRError(Kind::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

// The text is fixed, and 300 ms at 16 kHz means 4800 samples; a different minimum needs a new
// wording here.
ASRError ASRError::invalidAudioData() {
    return ASRError(Kind::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() { return ASRError(Kind::modelLoadFailed, "Failed to load Parakeet models."); }

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed, "Model compilation failed after recovery attempts.");
}

}  // namespace ossavin
