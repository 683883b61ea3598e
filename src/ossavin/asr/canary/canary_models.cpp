#include "ossavin/asr/canary/canary_models.h"

#include <system_error>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;
namespace N = ModelNames::Canary;

namespace {

std::shared_ptr<const mlrt::Model> loadModel(std::string_view name, const fs::path& folder,
                                             const mlrt::ModelConfiguration& configuration) {
    const fs::path compiled = folder / (std::string(name) + ".mlmodelc");
    std::error_code ec;
    if (fs::exists(compiled, ec)) return mlrt::Model::load(compiled, configuration);
    const fs::path package = folder / (std::string(name) + ".mlpackage");
    if (fs::exists(package, ec))
        throw ASRError::processingFailed("compiled model required; packages cannot be compiled on this system: " +
                                         package.string());
    throw ASRError::processingFailed("Canary model not found: " + std::string(name));
}

mlrt::ModelConfiguration withUnits(mlrt::ComputeUnits units) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

}  // namespace

std::string_view CanaryModels::encoderName(CanaryPrecision precision) noexcept {
    switch (precision) {
        case CanaryPrecision::fp16: return N::encoder;
        case CanaryPrecision::int8: return N::encoderInt8;
        case CanaryPrecision::int4: break;
    }
    return N::encoderInt4;
}

std::string_view CanaryModels::decoderName(CanaryPrecision precision) noexcept {
    switch (precision) {
        case CanaryPrecision::fp16: return N::decoder;
        case CanaryPrecision::int8: return N::decoderInt8;
        case CanaryPrecision::int4: break;
    }
    return N::decoderInt4;
}

fs::path CanaryModels::folder(const DownloadContext& context) {
    return context.modelsRoot / folderName(Repo::canary1bV2);
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    const auto preprocessorConfiguration = withUnits(mlrt::ComputeUnits::cpuOnly);
    const auto encoderDecoderConfiguration = withUnits(
        precision == CanaryPrecision::int8 ? mlrt::ComputeUnits::cpuOnly : mlrt::ComputeUnits::cpuAndNeuralEngine);
    const auto projectionConfiguration = withUnits(mlrt::ComputeUnits::cpuAndNeuralEngine);

    // Built in a local record: a failure releases whatever was loaded.
    CanaryModels models;
    models.preprocessor = loadModel(N::preprocessor, folder, preprocessorConfiguration);
    models.encoder = loadModel(encoderName(precision), folder, encoderDecoderConfiguration);
    models.decoder = loadModel(decoderName(precision), folder, encoderDecoderConfiguration);
    models.projection = loadModel(N::projection, folder, projectionConfiguration);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / N::vocabularyFile);
    AppLogger("CanaryModels").info("Loaded Canary (encoder/decoder: " + std::string(toString(precision)) + ")");
    return models;
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
    std::error_code ec;
    for (const auto& name : N::requiredModels(precision))
        if (!fs::exists(folder / name, ec)) return false;
    return true;
}

fs::path CanaryModels::download(const DownloadContext& context, CanaryPrecision precision, bool force,
                                const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("CanaryModels");
    const fs::path target = folder(context);
    if (force) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
    } else if (modelsExist(target, precision)) {
        logger.info("Canary models already present at: " + target.string());
        return target;
    }
    logger.info("Downloading Canary models (" + std::string(toString(precision)) + ") from HuggingFace...");
    ModelHub::download(context, Repo::canary1bV2, context.modelsRoot, std::string(toString(precision)), {},
                       DownloadConfig{}, progressHandler);
    logger.info("Successfully downloaded Canary models");
    return target;
}

CanaryModels CanaryModels::downloadAndLoad(const DownloadContext& context, CanaryPrecision precision,
                                           const DownloadProgressHandler& progressHandler) {
    return load(download(context, precision, false, progressHandler), precision);
}

}  // namespace ossavin
