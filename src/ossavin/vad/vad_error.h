#pragma once
// The Silero detector's error. what() is the user-facing description.

#include <string>

#include "base/error/error.h"

namespace ossavin {

class VadError : public base::Error {
public:
    enum class Kind {
        modelProcessingFailed,
        notInitialized,
        modelLoadingFailed,
        invalidModel,
        invalidConfiguration,
        noModelsFolder,
    };

    // "Model processing failed: " + message.
    static VadError modelProcessingFailed(const std::string& message);
    // "VAD system not initialized"
    static VadError notInitialized();
    // "Failed to load VAD model"
    static VadError modelLoadingFailed();
    // "Invalid VAD model: " + reason (a model whose inputs do not have the
    // detector's names, types or element counts).
    static VadError invalidModel(const std::string& reason);
    // "Invalid VAD segmentation setting: " + reason.
    static VadError invalidConfiguration(const std::string& reason);
    // "No folder for VAD models: the user's data folder is unknown"
    static VadError noModelsFolder();

    Kind kind() const noexcept { return kind_; }
    // The payload of modelProcessingFailed, invalidModel and invalidConfiguration.
    const std::string& message() const noexcept { return message_; }

private:
    VadError(Kind kind, const std::string& description, std::string message);
    Kind kind_;
    std::string message_;
};

}  // namespace ossavin
