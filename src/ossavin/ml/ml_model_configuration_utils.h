#pragma once
// The package's standard model configuration, its models folder, and the
// prediction call every model goes through.

#include <filesystem>
#include <memory>
#include <optional>

#include "base/fs/environment.h"
#include "mlrt/model/model.h"
#include "ossavin/download/repo.h"

namespace ossavin {

struct MLModelConfigurationUtils {
    // A configuration with low-precision accumulation on the GPU allowed and
    // the given compute units.
    static mlrt::ModelConfiguration defaultConfiguration(mlrt::ComputeUnits computeUnits);
    // <data home>/Ossavin/Models, then the repository's folder when given.
    // Nothing is created.
    static std::filesystem::path defaultModelsDirectory(
        std::optional<Repo> repo = std::nullopt, const base::fs::Environment& env = base::fs::Environment::process());
};

// Runs one prediction (blocking; call it from a worker thread); errors pass
// through unchanged.
std::shared_ptr<mlrt::FeatureProvider> compatPrediction(const mlrt::Model& model, const mlrt::FeatureProvider& input,
                                                        const mlrt::PredictionOptions& options = {});

}  // namespace ossavin
