/*
 * Finds, downloads and loads the files of one SenseVoice model set. encoderName maps the precision
 * to a model name, and requiredFiles builds on it the one file set used for the existence check,
 * the download and the recovery, so these cannot disagree. downloadAndLoad hands load to ModelHub
 * as the step to run on the model folder.
 */
#include "ossavin/asr/sensevoice/sensevoice_models.h"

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
namespace SenseVoiceNames = ModelNames::SenseVoice;

std::string_view SenseVoiceModels::encoderName(SenseVoiceEncoderPrecision precision) noexcept {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return SenseVoiceNames::encoderInt8;
        case SenseVoiceEncoderPrecision::fp32: return SenseVoiceNames::encoderFp32;
        // Leaves the switch for the shared return below, which also gives a value outside the
        // enumerators a usable name; the function is noexcept and has no error to report.
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return SenseVoiceNames::encoder;
}

std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
    // encoderName gives the bare name that loadCompiledModel takes, so the file extension is added
    // here. A new precision needs only its name in encoderName to be covered by the check and the
    // download.
    return {std::string(SenseVoiceNames::preprocessorFile), std::string(encoderName(precision)) + ".mlmodelc",
            std::string(SenseVoiceNames::vocabularyFile)};
}

fs::path SenseVoiceModels::folder(const DownloadContext& context) {
    return context.modelsRoot / folderName(Repo::senseVoiceSmall);
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    const auto cpu = configurationWithUnits(mlrt::ComputeUnits::cpuOnly);
    // Only the fp32 encoder may run on all compute units; int8 and fp16 are held to the CPU and
    // the Neural Engine. The preprocessor stays on the CPU for every precision.
    const auto encoderUnits =
        configurationWithUnits(precision == SenseVoiceEncoderPrecision::fp32 ? mlrt::ComputeUnits::all
                                                                             : mlrt::ComputeUnits::cpuAndNeuralEngine);
    // Filled locally and returned only at the end, so an exception from any of the three loads
    // leaves the caller without a half-filled set.
    SenseVoiceModels models;
    models.preprocessor = loadCompiledModel(folder, SenseVoiceNames::preprocessor, cpu, "SenseVoice");
    models.encoder = loadCompiledModel(folder, encoderName(precision), encoderUnits, "SenseVoice");
    models.vocabulary = readPieceVocabulary(folder);
    AppLogger("SenseVoiceModels")
        .info("Loaded SenseVoice (encoder: " + std::string(toString(precision)) +
              ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision,
                                   const DownloadContext& context) {
    // True only when no required file is reported incomplete; it opens no model, so load can still
    // fail afterwards.
    return ModelCache::incompleteFiles(context, folder, requiredFiles(precision)).empty();
}

fs::path SenseVoiceModels::download(const DownloadContext& context, SenseVoiceEncoderPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    return ModelHub::downloadRepository(context,
                                        {.repo = Repo::senseVoiceSmall,
                                         .requiredFiles = requiredFiles(precision),
                                         .family = "SenseVoice",
                                         .logCategory = "SenseVoiceModels",
                                         .variant = std::string(toString(precision))},
                                        force, progressHandler);
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(const DownloadContext& context, SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path target = folder(context);
    // The hub is given the root above the model folder, while the loader reads the folder itself,
    // that is modelsRoot joined with the repository's folder name. Both must come from the same
    // context, or the download and the load would look in different places.
    return ModelHub::loadWithRecovery(context, Repo::senseVoiceSmall, context.modelsRoot, requiredFiles(precision),
                                      std::string(toString(precision)), DownloadConfig{}, progressHandler,
                                      [&] { return load(target, precision); });
}

}  // namespace ossavin
