/*
 * Makes a model folder complete on disk, then turns it into a ready model set. The load step takes
 * the folder's lock, compares the folder with the list of required files and, if something is
 * incomplete, runs the hub download followed by a pass over the speaker references. The runtime
 * models and the tokenizer are opened only after that. The same helper builds a reference's
 * relative path for the check, the fetch and the later lookup, so the three agree.
 */
#include "ossavin/tts/neutts/neutts_models.h"

#include "ossavin/download/asset_downloader.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/neutts/neutts_types.h"
#include "ossavin/tts/tts_types.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace ossavin {

namespace fs = std::filesystem;
namespace Names = ModelNames::NeuTts;

namespace {

std::string referenceFile(std::string_view speaker) { return "samples/" + std::string(speaker) + ".json"; }

// The references are listed beside the models and the tokenizer, so a folder with whole models but
// one absent reference still takes the download path.
std::set<std::string> requiredFiles() {
    std::set<std::string> files(Names::requiredModels().begin(), Names::requiredModels().end());
    files.emplace(Names::tokenizerFile);
    for (const auto speaker : NeuTtsConstants::speakers) files.insert(referenceFile(speaker));
    return files;
}

// Runs after the hub download and fills in only the references that are still absent. It must be
// called with the folder's lock held, as load() does, because it tests for a file and then writes
// it.
void ensureSpeakerReferences(const DownloadContext& context, const fs::path& repoDir, const AppLogger& logger) {
    // Checked before the folder is made or anything is fetched into it.
    for (const auto speaker : NeuTtsConstants::speakers) insideModelFolder(repoDir, referenceFile(speaker));
    fs::create_directories(repoDir / "samples");
    for (const auto speaker : NeuTtsConstants::speakers) {
        const std::string relative = referenceFile(speaker);
        std::error_code ec;
        // The status is that of the entry itself, not of a link's target, so even a dangling link
        // counts as present and is left alone. An error while looking reads as absent and leads to
        // a fetch.
        if (fs::exists(fs::symlink_status(repoDir / relative, ec))) continue;
        AssetDownloader::Descriptor descriptor;
        descriptor.description = "neutts " + relative;
        descriptor.remoteURL = ModelRegistry::resolveModel(context, "Corvenel/neutts-2e-coreml", relative, "main");
        descriptor.destinationURL = repoDir / relative;
        descriptor.skipIfExists = true;
        descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter);
        logger.debug("Fetching " + descriptor.description + " from " + descriptor.remoteURL);
        AssetDownloader::ensure(context, descriptor, logger);
    }
}

std::shared_ptr<mlrt::Model> loadModel(const fs::path& folder, mlrt::ComputeUnits units) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    return mlrt::Model::load(folder, configuration);
}

}  // namespace

fs::path NeuTtsModels::referencePath(const fs::path& repoDir, std::string_view speaker) {
    return insideModelFolder(repoDir, referenceFile(speaker));
}

NeuTtsModels NeuTtsModels::load(const DownloadContext& context, const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("NeuTtsModels");
    const fs::path root = TtsCacheDirectory::modelsFolder(context.speechCacheRoot, directory);
    const fs::path repoDir = root / folderName(Repo::neuTts);
    {
        // The lock ends with this block, before the slow model loads. A loader that waited here
        // makes its own check afterwards and finds the files the first one fetched.
        const FolderLock lock(repoDir);
        // A bundle counts only when it is whole: a cut download leaves the
        // folder in place with parts missing or unfinished.
        if (ModelCache::incompleteFiles(context, repoDir, requiredFiles()).empty()) {
            logger.info("NeuTTS-2E assets found in cache at " + repoDir.string());
        } else {
            logger.info("Downloading NeuTTS-2E model assets from the model hub\u2026");
            ModelHub::download(context, Repo::neuTts, root, std::nullopt, {}, DownloadConfig{}, progressHandler);
            ensureSpeakerReferences(context, repoDir, logger);
        }
    }
    // Filled step by step and returned only at the end: if any load throws, the models opened so
    // far are released and the caller gets no partial set.
    NeuTtsModels models;
    models.prefill = loadModel(insideModelFolder(repoDir, Names::prefillFile), mlrt::ComputeUnits::all);
    models.decode = loadModel(insideModelFolder(repoDir, Names::decodeFile), mlrt::ComputeUnits::cpuAndGPU);
    models.codec = loadModel(insideModelFolder(repoDir, Names::codecFile), mlrt::ComputeUnits::cpuAndNeuralEngine);
    models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / Names::tokenizerFile);
    models.repoDir = repoDir;
    return models;
}

}  // namespace ossavin
