/*
 * Builds the detector's error values: each factory joins a kind with its user-facing text and,
 * where there is one, the bare reason as payload. All of them go through the private constructor,
 * which gives the base error the kind's label and its integer value as code, so reordering the
 * enumerators in the header changes the codes.
 */
#include "ossavin/vad/vad_error.h"

namespace ossavin {

namespace {

const char* vadErrorLabel(VadError::Kind kind) {
    switch (kind) {
        case VadError::Kind::modelProcessingFailed: return "modelProcessingFailed";
        case VadError::Kind::notInitialized: return "notInitialized";
        case VadError::Kind::modelLoadingFailed: return "modelLoadingFailed";
        case VadError::Kind::invalidModel: return "invalidModel";
        case VadError::Kind::invalidConfiguration: return "invalidConfiguration";
        // Leaves the switch for the return below, so the function still yields a string if kind
        // holds a value outside the enumerators.
        case VadError::Kind::noModelsFolder: break;
    }
    return "noModelsFolder";
}

}  // namespace

VadError::VadError(Kind kind, const std::string& description, std::string message)
    : base::Error("Ossavin.VadError", vadErrorLabel(kind), static_cast<int>(kind), description),
      kind_(kind),
      message_(std::move(message)) {}

VadError VadError::modelProcessingFailed(const std::string& message) {
    return {Kind::modelProcessingFailed, "Model processing failed: " + message, message};
}

VadError VadError::notInitialized() { return {Kind::notInitialized, "VAD system not initialized", {}}; }

VadError VadError::modelLoadingFailed() { return {Kind::modelLoadingFailed, "Failed to load VAD model", {}}; }

VadError VadError::invalidModel(const std::string& reason) {
    return {Kind::invalidModel, "Invalid VAD model: " + reason, reason};
}

VadError VadError::invalidConfiguration(const std::string& reason) {
    return {Kind::invalidConfiguration, "Invalid VAD segmentation setting: " + reason, reason};
}

VadError VadError::noModelsFolder() {
    return {Kind::noModelsFolder, "No folder for VAD models: the user's data folder is unknown", {}};
}

}  // namespace ossavin
