/*
 * Builds the errors of the sliding-window recogniser. Each factory fixes a kind and its message
 * and passes both to the one constructor, which hands them on to the base error; factories that
 * wrap another failure also keep it as the cause.
 */
#include "ossavin/sliding_window/sliding_window_asr_error.h"

namespace ossavin {

const char* audioSourceName(AudioSource source) noexcept {
    // Any source other than the microphone is named "system".
    return source == AudioSource::microphone ? "microphone" : "system";
}

const char* toString(SlidingWindowAsrError::Kind kind) noexcept {
    using K = SlidingWindowAsrError::Kind;
    // There is no default case, so a compiler can warn when a new kind has no name; the return
    // after the switch covers values outside the enumeration.
    switch (kind) {
        case K::streamAlreadyExists: return "streamAlreadyExists";
        case K::audioBufferProcessingFailed: return "audioBufferProcessingFailed";
        case K::audioConversionFailed: return "audioConversionFailed";
        case K::modelProcessingFailed: return "modelProcessingFailed";
        case K::invalidConfiguration: return "invalidConfiguration";
        case K::modelsNotLoaded: return "modelsNotLoaded";
        case K::bufferOverflow: return "bufferOverflow";
    }
    return "unknown";
}

// The kind is stored twice: typed in kind_ for callers that switch on it, and as the base error's
// number. That number follows declaration order, from 0 for streamAlreadyExists to 6 for
// bufferOverflow, so reordering the enumeration changes the codes.
SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, const std::string& description, std::exception_ptr cause)
    : base::Error("Ossavin.SlidingWindowAsrError", toString(kind), static_cast<int>(kind), description,
                  std::move(cause)),
      kind_(kind) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Kind::streamAlreadyExists, std::string("A stream already exists for source: ") + audioSourceName(source)};
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    // The underlying error goes into the text and is also kept as the cause, so its original type
    // can still be recovered.
    return {Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + base::describe(underlying),
            underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    return {Kind::audioConversionFailed, "Audio conversion failed: " + base::describe(underlying), underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    return {Kind::modelProcessingFailed, "Model processing failed: " + base::describe(underlying), underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& message) {
    return {Kind::invalidConfiguration, "Invalid configuration: " + message};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Kind::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace ossavin
