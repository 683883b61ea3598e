/*
 * Builds the Paraformer model set from one folder and sees to it that the folder is complete. The
 * completeness check and the download both ask requiredFiles() what a precision needs, while
 * load() opens the same models by bare name, so those two lists must stay in step.
 * downloadAndLoad() joins the steps: it works out the folder and hands load() to the hub as a
 * callback. The functions keep no state between calls.
 */
#include "ossavin/asr/paraformer/paraformer_models.h"

#include <system_error>

#include "ossavin/asr/encoder_decoder/compiled_model_loading.h"
#include "ossavin/asr/encoder_decoder/piece_vocabulary.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;
namespace ParaformerNames = ModelNames::ParaformerZh;

// Gives the bare model name: requiredFiles() appends ".mlmodelc" to it and load() passes it on as
// it is, so an extension added here would appear twice in the file list.
std::string_view ParaformerModels::encoderName(ParaformerPrecision precision) noexcept {
    return precision == ParaformerPrecision::int8 ? ParaformerNames::encoderInt8 : ParaformerNames::encoder;
}

std::string_view ParaformerModels::decoderName(ParaformerPrecision precision) noexcept {
    return precision == ParaformerPrecision::int8 ? ParaformerNames::decoderInt8 : ParaformerNames::decoder;
}

// Only the encoder and decoder entries depend on the precision; the other three are common to
// both.
std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    return {std::string(ParaformerNames::preprocessorFile), std::string(encoderName(precision)) + ".mlmodelc",
            std::string(ParaformerNames::cifAlphasFile), std::string(decoderName(precision)) + ".mlmodelc",
            std::string(ParaformerNames::vocabularyFile)};
}

fs::path ParaformerModels::folder(const DownloadContext& context) {
    return context.modelsRoot / folderName(Repo::paraformerLargeZh);
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
    // Only the preprocessor is held to the CPU; the other three models may also use the Neural
    // Engine.
    const auto cpu = configurationWithUnits(mlrt::ComputeUnits::cpuOnly);
    const auto neural = configurationWithUnits(mlrt::ComputeUnits::cpuAndNeuralEngine);
    // Filled step by step but returned only at the end, so an exception midway releases what was
    // loaded so far and the caller gets no partial set.
    ParaformerModels models;
    models.preprocessor = loadCompiledModel(folder, ParaformerNames::preprocessor, cpu, "Paraformer");
    models.encoder = loadCompiledModel(folder, encoderName(precision), neural, "Paraformer");
    models.cifAlphas = loadCompiledModel(folder, ParaformerNames::cifAlphas, neural, "Paraformer");
    models.decoder = loadCompiledModel(folder, decoderName(precision), neural, "Paraformer");
    models.vocabulary = readPieceVocabulary(folder);
    AppLogger("ParaformerModels")
        .info("Loaded Paraformer (encoder/decoder: " + std::string(toString(precision)) +
              ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision,
                                   const DownloadContext& context) {
    return ModelCache::incompleteFiles(context, folder, requiredFiles(precision)).empty();
}

fs::path ParaformerModels::download(const DownloadContext& context, ParaformerPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    // The repository is fetched whole (both precisions); the precision only
    // decides which files must be complete.
    return ModelHub::downloadRepository(context,
                                        {.repo = Repo::paraformerLargeZh,
                                         .requiredFiles = requiredFiles(precision),
                                         .family = "Paraformer",
                                         .logCategory = "ParaformerModels"},
                                        force, progressHandler);
}

ParaformerModels ParaformerModels::downloadAndLoad(const DownloadContext& context, ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path target = folder(context);
    // Loading runs inside the recovery call, so a load failure surfaces where the hub can react to
    // it. The lambda refers to target and precision by reference and therefore must not outlive
    // this call.
    return ModelHub::loadWithRecovery(context, Repo::paraformerLargeZh, context.modelsRoot, requiredFiles(precision),
                                      std::nullopt, DownloadConfig{}, progressHandler,
                                      [&] { return load(target, precision); });
}

}  // namespace ossavin
