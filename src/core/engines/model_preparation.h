#pragma once
// What engines report while they install, load and warm up a model.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/raw_enum.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {

enum class ModelPreparationStage { install, load, warmup, ready };

template <>
struct RawEnum<ModelPreparationStage> {
    static constexpr std::string_view typeName = "ModelPreparationStage";
    static constexpr std::array<std::string_view, 4> rawValues = {"install", "load", "warmup", "ready"};
};

// Handed to a caller's progress callback; never persisted.
struct ModelPreparationProgress {
    SpeechModelID modelID;
    // 0.0 to 1.0: the constructor stores 0 for values at or below 0 (NaN
    // included) and 1 for values above 1.
    double fractionCompleted = 0;
    // Status line the user interface shows unchanged.
    std::string message;
    std::optional<ModelPreparationStage> stage;

    ModelPreparationProgress(SpeechModelID modelID, double fractionCompleted, std::string message,
                             std::optional<ModelPreparationStage> stage = std::nullopt)
        : modelID(std::move(modelID)),
          fractionCompleted(clamp(fractionCompleted)),
          message(std::move(message)),
          stage(stage) {}

    friend bool operator==(const ModelPreparationProgress&, const ModelPreparationProgress&) = default;

private:
    static double clamp(double fraction) {
        if (fraction > 1) return 1.0;
        if (fraction > 0) return fraction;
        return 0.0;
    }
};

}  // namespace vantoril::core
