/*
 * Finds, downloads and loads the parts of the Canary recogniser for one precision. The precision
 * chooses the encoder and decoder by name, while the preprocessor, projection and vocabulary names
 * do not depend on it. downloadAndLoad() first has the hub complete the folder, then passes the
 * returned path to load(), which fills one record and returns it. modelsExist() and download()
 * both take their file list from requiredModels(), so the check and the download agree on what a
 * complete folder holds.
 */
#include "ossavin/asr/canary/canary_models.h"

#include <system_error>

#include "ossavin/asr/encoder_decoder/compiled_model_loading.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;
namespace CanaryNames = ModelNames::Canary;

std::string_view CanaryModels::encoderName(CanaryPrecision precision) noexcept {
    switch (precision) {
        case CanaryPrecision::fp16: return CanaryNames::encoder;
        case CanaryPrecision::int8: return CanaryNames::encoderInt8;
        // Leaves the switch for the final return, so a value outside the enumeration also gets the
        // int4 name and the function has a result on every path. decoderName() follows the same
        // pattern, which keeps encoder and decoder paired.
        case CanaryPrecision::int4: break;
    }
    return CanaryNames::encoderInt4;
}

std::string_view CanaryModels::decoderName(CanaryPrecision precision) noexcept {
    switch (precision) {
        case CanaryPrecision::fp16: return CanaryNames::decoder;
        case CanaryPrecision::int8: return CanaryNames::decoderInt8;
        case CanaryPrecision::int4: break;
    }
    return CanaryNames::decoderInt4;
}

fs::path CanaryModels::folder(const DownloadContext& context) {
    return context.modelsRoot / folderName(Repo::canary1bV2);
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    const auto preprocessorConfiguration = configurationWithUnits(mlrt::ComputeUnits::cpuOnly);
    // int8 keeps the encoder and decoder on the CPU; fp16 and int4 may also use the Neural Engine.
    // The projection has its own configuration because it may use the Neural Engine even when the
    // precision is int8.
    const auto encoderDecoderConfiguration = configurationWithUnits(
        precision == CanaryPrecision::int8 ? mlrt::ComputeUnits::cpuOnly : mlrt::ComputeUnits::cpuAndNeuralEngine);
    const auto projectionConfiguration = configurationWithUnits(mlrt::ComputeUnits::cpuAndNeuralEngine);

    // Built in a local record: a failure releases whatever was loaded.
    CanaryModels models;
    models.preprocessor = loadCompiledModel(folder, CanaryNames::preprocessor, preprocessorConfiguration, "Canary");
    models.encoder = loadCompiledModel(folder, encoderName(precision), encoderDecoderConfiguration, "Canary");
    models.decoder = loadCompiledModel(folder, decoderName(precision), encoderDecoderConfiguration, "Canary");
    models.projection = loadCompiledModel(folder, CanaryNames::projection, projectionConfiguration, "Canary");
    models.tokenizer = std::make_shared<const Tokenizer>(folder / CanaryNames::vocabularyFile);
    // Reached only once all four models and the vocabulary have loaded, so this line in the log
    // means a usable set.
    AppLogger("CanaryModels").info("Loaded Canary (encoder/decoder: " + std::string(toString(precision)) + ")");
    return models;
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
    // The list depends on the precision, so a folder that passes for one precision may still be
    // incomplete for another.
    return ModelCache::incompleteFiles(folder, CanaryNames::requiredModels(precision)).empty();
}

fs::path CanaryModels::download(const DownloadContext& context, CanaryPrecision precision, bool force,
                                const DownloadProgressHandler& progressHandler) {
    const std::string name(toString(precision));
    return ModelHub::downloadRepository(context,
                                        {.repo = Repo::canary1bV2,
                                         .requiredFiles = CanaryNames::requiredModels(precision),
                                         .family = "Canary",
                                         .logCategory = "CanaryModels",
                                         .detail = " (" + name + ")",
                                         .variant = name},
                                        force, progressHandler);
}

CanaryModels CanaryModels::downloadAndLoad(const DownloadContext& context, CanaryPrecision precision,
                                           const DownloadProgressHandler& progressHandler) {
    // The download runs to its end before loading starts, and an error from it leaves load()
    // uncalled. The same precision must go to both calls, or load() would look for an encoder and
    // decoder that were not requested.
    return load(download(context, precision, false, progressHandler), precision);
}

}  // namespace ossavin
