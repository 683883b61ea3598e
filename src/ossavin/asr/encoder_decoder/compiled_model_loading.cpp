/*
 * Finds a compiled model by folder and name and loads it, or throws an error that tells a
 * package-only model from a missing one. A small helper builds the configuration that the loader
 * takes.
 */
#include "ossavin/asr/encoder_decoder/compiled_model_loading.h"

#include <system_error>

#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

namespace fs = std::filesystem;

std::shared_ptr<const mlrt::Model> loadCompiledModel(const fs::path& folder, std::string_view name,
                                                     const mlrt::ModelConfiguration& configuration,
                                                     std::string_view family) {
    const fs::path compiled = folder / (std::string(name) + ".mlmodelc");
    std::error_code ec;
    // The compiled form wins when both exist. The error_code overload treats a failed lookup as
    // absence, so it ends in one of the errors below.
    if (fs::exists(compiled, ec)) return mlrt::Model::load(compiled, configuration);
    const fs::path package = folder / (std::string(name) + ".mlpackage");
    if (fs::exists(package, ec))
        throw ASRError::processingFailed("compiled model required; packages cannot be compiled on this system: " +
                                         package.string());
    throw ASRError::processingFailed(std::string(family) + " model not found: " + std::string(name));
}

mlrt::ModelConfiguration configurationWithUnits(mlrt::ComputeUnits units) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

}  // namespace ossavin
