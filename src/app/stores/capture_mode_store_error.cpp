/*
 * Turns a kind of store failure into a base::Error with its label, number and user-facing
 * sentence.
 */
#include "app/stores/capture_mode_store_error.h"

namespace vantoril::app {
namespace {
const char* message(CaptureModeStoreError::Kind kind) {
    return kind == CaptureModeStoreError::Kind::protectedMode ? "Built-in modes cannot be changed or deleted."
                                                              : "Give the mode a name before saving.";
}
const char* label(CaptureModeStoreError::Kind kind) {
    return kind == CaptureModeStoreError::Kind::protectedMode ? "protectedMode" : "emptyName";
}
}  // namespace

// The number is the enumerator's position, protectedMode 0 and emptyName 1, so reordering Kind
// changes it.
CaptureModeStoreError::CaptureModeStoreError(Kind kind)
    : base::Error("Vantoril.CaptureModeStoreError", label(kind), static_cast<int>(kind), message(kind)), kind_(kind) {}

}  // namespace vantoril::app
