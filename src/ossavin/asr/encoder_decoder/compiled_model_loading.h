#pragma once
// Loading one model of a recogniser's folder. Only compiled models load:
// there is no model compiler on this system, so a model present only as a
// package is refused with a message that says so.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mlrt/model/model.h"

namespace ossavin {

// folder/<name>.mlmodelc loaded with the configuration. When only
// folder/<name>.mlpackage exists: ASRError::processingFailed "compiled model
// required; packages cannot be compiled on this system: <package path>";
// when neither does: ASRError::processingFailed "<family> model not found:
// <name>". Load errors of the model runtime pass through.
std::shared_ptr<const mlrt::Model> loadCompiledModel(const std::filesystem::path& folder, std::string_view name,
                                                     const mlrt::ModelConfiguration& configuration,
                                                     std::string_view family);

mlrt::ModelConfiguration configurationWithUnits(mlrt::ComputeUnits units);

}  // namespace ossavin
