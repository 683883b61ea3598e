/*
 * Obtains the segmentation and embedding models as a pair, together with the seconds it took to
 * get them. One route settles a base folder and lets the model hub supply and load both; the other
 * loads two given paths directly and involves no download. Both fall back to the same default
 * configuration when the caller passes none, and both return a pair only after each model has
 * loaded.
 */
#include "ossavin/diarizer/streaming/diarizer_models.h"

#include <chrono>
#include <vector>

#include "ossavin/diarizer/diarizer_error.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names_diarization.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

const AppLogger& modelsLogger() {
    static const AppLogger logger("DiarizerModels");
    return logger;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The folder the hub keeps the repository folder in. A `to` named like the
// repository folder is that folder; any other `to` becomes its parent, so
// the files always land inside what the caller named.
fs::path hubBaseDirectory(const DownloadContext& context, const std::optional<fs::path>& to) {
    if (!to) {
        if (context.modelsRoot.empty())
            throw DiarizerError::processingFailed("The download context names no models folder.");
        return context.modelsRoot;
    }
    // Normalising can leave a trailing separator, which makes the file name empty: `/m/x/` is
    // reduced to `/m/x` here. Without this step, a repository folder written with a trailing slash
    // would miss the name test below and gain a second level of the same name.
    fs::path folder = to->lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    // An empty path stays empty through the steps above and is refused instead of standing for the
    // working directory.
    if (folder.empty()) throw DiarizerError::processingFailed("The models folder given is empty.");
    if (folder.filename() == folderName(Repo::diarizer)) return folder.parent_path();
    return folder;
}

}  // namespace

std::set<std::string> DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

// The folder that download fills when no `to` is given.
fs::path DiarizerModels::defaultModelsDirectory(const DownloadContext& context) {
    return context.modelsRoot / folderName(Repo::diarizer);
}

mlrt::ModelConfiguration DiarizerModels::defaultConfiguration(const base::fs::Environment& env) {
    mlrt::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Only the presence of `CI` counts, not its content, so `CI=false` also selects the CPU and
    // Neural Engine and leaves the GPU out.
    configuration.computeUnits = env.value("CI") ? mlrt::ComputeUnits::cpuAndNeuralEngine : mlrt::ComputeUnits::all;
    return configuration;
}

DiarizerModels DiarizerModels::download(const DownloadContext& context, const std::optional<fs::path>& to,
                                        const std::optional<mlrt::ModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    modelsLogger().info("Checking for diarizer models...");
    // Started before the hub call, so the reported duration includes any downloading as well as
    // the loading.
    const auto start = std::chrono::steady_clock::now();
    const fs::path base = hubBaseDirectory(context, to);
    // Only the compute units of the configuration reach the hub's loads.
    mlrt::ModelConfiguration loadConfiguration;
    // A caller's compute units win; without a configuration the default's choice, including its
    // `CI` rule, applies.
    loadConfiguration.computeUnits = configuration.value_or(defaultConfiguration()).computeUnits;
    const std::set<std::string> names = requiredModelNames();
    auto models = ModelHub::loadModels(
        context, Repo::diarizer, std::vector<std::string>(names.begin(), names.end()), base,
        [&](const fs::path& folder) { return mlrt::Model::load(folder, loadConfiguration); }, std::nullopt,
        DownloadConfig{}, progressHandler);
    // Results are looked up by model file name, so these two constants must match names in the
    // required set.
    auto segmentation = models.find(std::string(ModelNames::Diarizer::segmentationFile));
    auto embedding = models.find(std::string(ModelNames::Diarizer::embeddingFile));
    // Both iterators are compared with end() before `second` is read. A null model counts as
    // missing, so the returned pair holds two usable pointers.
    if (segmentation == models.end() || embedding == models.end() || !segmentation->second || !embedding->second)
        throw DiarizerError::modelDownloadFailed();
    return DiarizerModels{segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<mlrt::ModelConfiguration>& configuration) {
    modelsLogger().info("Loading predownloaded models");
    // Here the whole configuration reaches both loads, including the low-precision GPU setting,
    // which download does not pass on.
    const mlrt::ModelConfiguration used = configuration.value_or(defaultConfiguration());
    const auto start = std::chrono::steady_clock::now();
    // The loads run one after the other and the duration covers both. An exception from either
    // passes to the caller unchanged.
    auto segmentation = mlrt::Model::load(localSegmentationModel, used);
    auto embedding = mlrt::Model::load(localEmbeddingModel, used);
    return DiarizerModels{std::move(segmentation), std::move(embedding), secondsSince(start)};
}

}  // namespace ossavin
