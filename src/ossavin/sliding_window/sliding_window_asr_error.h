#pragma once
// The error of the sliding-window recogniser and its session.

#include <exception>
#include <string>

#include "base/error/error.h"
#include "ossavin/shared/audio_stream.h"

namespace ossavin {

class SlidingWindowAsrError : public base::Error {
public:
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    // "A stream already exists for source: " + the source's name.
    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    // "Audio buffer processing failed: " + the underlying error's text.
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
    // "Audio conversion failed: " + the underlying error's text.
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
    // "Model processing failed: " + the underlying error's text.
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
    // "Invalid configuration: " + message.
    static SlidingWindowAsrError invalidConfiguration(const std::string& message);
    // "ASR models have not been loaded".
    static SlidingWindowAsrError modelsNotLoaded();
    // "Audio buffer overflow occurred".
    static SlidingWindowAsrError bufferOverflow();

    Kind kind() const noexcept { return kind_; }

private:
    SlidingWindowAsrError(Kind kind, const std::string& description, std::exception_ptr cause = nullptr);
    Kind kind_;
};

const char* toString(SlidingWindowAsrError::Kind kind) noexcept;
// "microphone" or "system", as sources are named in messages.
const char* audioSourceName(AudioSource source) noexcept;

}  // namespace ossavin
