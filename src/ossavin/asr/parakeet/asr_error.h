#pragma once
// The recognisers' common error. what() is the user-facing description.

#include <exception>
#include <filesystem>
#include <string>

#include "base/error/error.h"

namespace ossavin {

class ASRError : public base::Error {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    // "ASR processing failed: " + message.
    static ASRError processingFailed(const std::string& message);
    // The message itself.
    static ASRError unsupportedPlatform(const std::string& message);
    // "Streaming audio conversion failed: " + the underlying error's text.
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    // "Failed to access audio file at <path>: " + the underlying error's text.
    static ASRError fileAccessFailed(const std::filesystem::path& file, std::exception_ptr underlying);
    // "Encoder model program failed to instantiate: " + message.
    static ASRError encoderInstantiationFailed(const std::string& message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const noexcept { return kind_; }
    // The message payload of processingFailed, unsupportedPlatform and
    // encoderInstantiationFailed; empty for the other cases.
    const std::string& message() const noexcept { return message_; }
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    ASRError(Kind kind, const std::string& description, std::string message = {}, std::exception_ptr cause = nullptr,
             std::filesystem::path file = {});

    Kind kind_;
    std::string message_;
    std::filesystem::path file_;
};

const char* toString(ASRError::Kind kind) noexcept;

}  // namespace ossavin
