#pragma once
// Compiled models loaded with the model runtime, for the download layer:
// a ModelLoader for a DownloadContext, and loadModels with compute units.

#include "mlrt/model/model.h"
#include "ossavin/download/model_hub.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ossavin {

// Loads a compiled model folder with these compute units and low-precision
// accumulation on the GPU allowed; the result holds an mlrt::Model.
ModelLoader mlrtModelLoader(mlrt::ComputeUnits computeUnits);

// ModelHub::loadModels with the model runtime in the context's place.
std::map<std::string, std::shared_ptr<mlrt::Model>> loadMlrtModels(
    const DownloadContext& context, Repo repo, const std::vector<std::string>& modelNames,
    const std::filesystem::path& directory, mlrt::ComputeUnits computeUnits,
    const std::optional<std::string>& variant = std::nullopt, const DownloadConfig& config = DownloadConfig{},
    const DownloadProgressHandler& progressHandler = {});

}  // namespace ossavin
