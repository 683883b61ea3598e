#pragma once
// Errors of the diarizers. Two errors are equal when their case and message
// are.

#include <string>

#include "base/error/error.h"

namespace ossavin {

class DiarizerError : public base::Error {
public:
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    // "Processing failed: <message>"
    static DiarizerError processingFailed(const std::string& message);
    // "Diarization system not initialized. Call initialize() first."
    static DiarizerError notInitialized();
    // "Failed to download required models."
    static DiarizerError modelDownloadFailed();
    // "Failed to compile the diarization models."
    static DiarizerError modelCompilationFailed();
    // "Failed to extract speaker embedding from audio."
    static DiarizerError embeddingExtractionFailed();
    // "Invalid audio data provided."
    static DiarizerError invalidAudioData();
    // "Failed to allocate aligned memory."
    static DiarizerError memoryAllocationFailed();
    // "Array bounds exceeded for zero-copy view."
    static DiarizerError invalidArrayBounds();

    Kind kind() const noexcept { return kind_; }
    bool operator==(const DiarizerError& other) const noexcept {
        return kind_ == other.kind_ && std::string_view(what()) == other.what();
    }

private:
    DiarizerError(Kind kind, const std::string& message);
    Kind kind_;
};

}  // namespace ossavin
