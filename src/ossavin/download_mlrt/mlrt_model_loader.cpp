/*
 * Connects the download layer, which passes models around as untyped shared pointers, to the model
 * runtime. The callback built here turns one compiled folder into a model; loadMlrtModels lends it
 * to ModelHub::loadModels through the context and then restores the type of each result.
 */
#include "ossavin/download_mlrt/mlrt_model_loader.h"

namespace ossavin {

ModelLoader mlrtModelLoader(mlrt::ComputeUnits computeUnits) {
    return [computeUnits](const std::filesystem::path& folder) -> std::shared_ptr<void> {
        mlrt::ModelConfiguration configuration;
        configuration.computeUnits = computeUnits;
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        return mlrt::Model::load(folder, configuration);
    };
}

std::map<std::string, std::shared_ptr<mlrt::Model>> loadMlrtModels(
    const DownloadContext& context, Repo repo, const std::vector<std::string>& modelNames,
    const std::filesystem::path& directory, mlrt::ComputeUnits computeUnits, const std::optional<std::string>& variant,
    const DownloadConfig& config, const DownloadProgressHandler& progressHandler) {
    // Work on a copy so the caller's context keeps its own loader. Replacing the loader is also
    // what makes the static cast below valid.
    DownloadContext withRuntime = context;
    withRuntime.modelLoader = mlrtModelLoader(computeUnits);
    std::map<std::string, std::shared_ptr<mlrt::Model>> models;
    // Every model here was made by mlrtModelLoader, so it is an mlrt::Model.
    for (auto& [name, model] :
         ModelHub::loadModels(withRuntime, repo, modelNames, directory, variant, config, progressHandler))
        models.emplace(name, std::static_pointer_cast<mlrt::Model>(model));
    return models;
}

}  // namespace ossavin
