/*
 * Builds the two diarizer errors: each factory passes its kind, label and fixed text to the
 * constructor, which gives base::Error the kind's number, 6 or 7, as the code.
 */
#include "ossavin/ml/diarizer_error.h"

namespace ossavin {

DiarizerError::DiarizerError(Kind kind, const char* label, const char* text)
    : base::Error("Ossavin.DiarizerError", label, static_cast<int>(kind), text), kind_(kind) {}

DiarizerError DiarizerError::memoryAllocationFailed() {
    return DiarizerError(Kind::memoryAllocationFailed, "memoryAllocationFailed",
                         "Failed to allocate ANE-aligned memory.");
}

DiarizerError DiarizerError::invalidArrayBounds() {
    return DiarizerError(Kind::invalidArrayBounds, "invalidArrayBounds", "Array bounds exceeded for zero-copy view.");
}

}  // namespace ossavin
