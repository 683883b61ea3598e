/*
 * Supplies default model settings, the models path and a plain forwarding prediction call. Each
 * function works from its arguments alone and keeps no state between calls.
 */
#include "ossavin/ml/ml_model_configuration_utils.h"

#include "base/fs/xdg.h"

namespace ossavin {

mlrt::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(mlrt::ComputeUnits computeUnits) {
    mlrt::ModelConfiguration c;
    c.computeUnits = computeUnits;
    c.allowLowPrecisionAccumulationOnGPU = true;
    return c;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo,
                                                                        const base::fs::Environment& env) {
    std::filesystem::path folder = base::fs::dataHome(env) / "Ossavin" / "Models";
    // Without a repository the result is the common parent folder, so callers must not treat it as
    // belonging to one model.
    if (repo) folder /= folderName(*repo);
    return folder;
}

std::shared_ptr<mlrt::FeatureProvider> compatPrediction(const mlrt::Model& model, const mlrt::FeatureProvider& input,
                                                        const mlrt::PredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace ossavin
