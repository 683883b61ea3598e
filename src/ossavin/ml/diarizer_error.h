#pragma once
// The diarization error, with the two cases the model-array helpers throw.

#include "base/error/error.h"

namespace ossavin {

class DiarizerError : public base::Error {
public:
    // Case order of the full enumeration: processingFailed, notInitialized,
    // modelDownloadFailed, modelCompilationFailed, embeddingExtractionFailed,
    // invalidAudioData, memoryAllocationFailed, invalidArrayBounds.
    enum class Kind { memoryAllocationFailed = 6, invalidArrayBounds = 7 };

    static DiarizerError memoryAllocationFailed();  // "Failed to allocate ANE-aligned memory."
    static DiarizerError invalidArrayBounds();      // "Array bounds exceeded for zero-copy view."

    Kind kind() const noexcept { return kind_; }

private:
    DiarizerError(Kind kind, const char* label, const char* text);
    Kind kind_;
};

}  // namespace ossavin
