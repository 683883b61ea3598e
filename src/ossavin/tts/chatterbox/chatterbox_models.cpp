/*
 * Brings a model repository on disk to a complete state and turns it into a loaded set. Each
 * public load() describes its repository in an AssetPlan and passes it to loadSet(), which hands
 * loadRepository() a callback that reads and cross-checks the tokenizer, tables and voice.
 * loadRepository() takes the folder lock, clears leftovers, downloads what is incomplete, loads
 * the four models and then runs the callback, a second time after a re-fetch if the first run
 * fails. Files fetched here pass through a staging folder inside the repository folder before they
 * reach their final names.
 */
#include "ossavin/tts/chatterbox/chatterbox_models.h"

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/file_error.h"
#include "base/fs/links.h"
#include "base/value/uuid.h"
#include "ossavin/download/asset_downloader.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/chatterbox/chatterbox_text_support.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// One repository's files and wording.
struct AssetPlan {
    Repo repo;
    std::string label;  // "chatterbox" or "chatterbox-nano", in fetch descriptions
    // The order matters: prefill, decode, flow, vocoder. loadRepository() assigns them to the
    // core's slots by index, so swapped names would load the wrong model into a slot.
    std::vector<std::string> models;
    std::vector<std::string> auxFiles;
    std::optional<std::string> variant;
    std::string downloadingLine;
    // The folder path is appended directly, so the text has to end with a space.
    std::string foundLine;
    // A reference, so the logger must outlive the plan; the function-local statics below do.
    const AppLogger& logger;
};

fs::path modelsRoot(const DownloadContext& context, const std::optional<fs::path>& directory) {
    // A given directory is used as it is, without "Models" added. Creating a folder that exists
    // does nothing, so loadSet() and loadRepository() can both call this and get the same path.
    fs::path root = directory ? *directory : context.speechCacheRoot / "Models";
    fs::create_directories(root);
    return root;
}

// Makes a folder of the repository (and the repository folder above it)
// without going through a link someone planted there.
void makeRepositoryFolder(const fs::path& folder) {
    // A refusal is thrown as a write error with ELOOP, the system's code for a symbolic link
    // problem.
    if (!base::fs::makeOwnFolder(folder, 2)) throw base::fs::FileError::writing(folder, ELOOP);
}

// Names the folders in fetchAuxFiles() and finds them again in removeStaleStaging(), so both must
// keep using this one constant.
constexpr std::string_view kStagingPrefix = ".aux-staging-";

// Removes the staging folders a fetch that never finished (a crash, a killed
// process) left in the repository folder. A link under that name is removed
// itself, and nothing inside a staging folder is followed either.
void removeStaleStaging(const fs::path& repoDir, const AppLogger& logger) {
    std::error_code ec;
    std::vector<fs::path> stale;
    // The matches are gathered first and removed afterwards, so the folder does not change under
    // the iterator. A repository folder that does not exist yet sets ec, which ends the loop with
    // nothing to remove.
    for (fs::directory_iterator it(repoDir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(kStagingPrefix)) stale.push_back(it->path());
    for (const auto& folder : stale) {
        fs::remove_all(folder, ec);
        // A leftover that cannot be removed is logged and the load goes on, since new staging
        // folders get their own random names.
        if (ec) logger.warning("Could not remove a stale staging folder: " + ec.message());
    }
}

// The most bytes fetched for an auxiliary file: what its reader accepts.
std::size_t auxFileLimit(std::string_view file) {
    // The file name's ending decides: ".safetensors" gets the limit of the tensor reader, and any
    // other name gets the tokenizer file limit.
    return static_cast<std::size_t>(file.ends_with(".safetensors") ? SafetensorsFile::kMaximumFileBytes
                                                                   : chatterbox_text::kMaximumTokenizerFileBytes);
}

// Receives each file into a staging folder inside the repository folder and
// moves them into place only when every one has arrived.
void fetchAuxFiles(const DownloadContext& context, const AssetPlan& plan, const fs::path& repoDir,
                   const std::vector<std::string>& files) {
    if (files.empty()) return;
    // Being inside the repository folder keeps staging on the same file system as a rule, so the
    // renames below can move files without copying them. The random part keeps the name from
    // meeting an older leftover.
    const fs::path staging = repoDir / (std::string(kStagingPrefix) + base::UUID::random().uuidString());
    std::error_code ec;
    makeRepositoryFolder(staging);
    try {
        for (const auto& file : files) {
            const std::string address = context.baseURL + "/" +
                                        ModelRegistry::mapRepoPath(context, remotePath(plan.repo)) + "/resolve/main/" +
                                        file;
            // The base comes from the context, so the scheme is checked before a transfer starts:
            // anything but http or https is refused.
            if (!address.starts_with("http://") && !address.starts_with("https://"))
                throw ModelRegistryError::invalidURL(address);
            plan.logger.debug("Fetching " + plan.label + " " + file + " from " + address);
            AssetDownloader::Descriptor descriptor{
                plan.label + " " + file, address, staging / file, false,
                AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)};
            // The limit is set anew for each file, because tables and tokenizer files have
            // different maximum sizes.
            AssetDownloader::ensure(context.withFetchLimit(auxFileLimit(file)), descriptor, plan.logger);
        }
        // Starts after the loop above has received every file, so a failed transfer never touches
        // the files in place. A rename replaces an old file of the same name.
        for (const auto& file : files) {
            makeRepositoryFolder((repoDir / file).parent_path());
            fs::rename(staging / file, repoDir / file);
        }
    } catch (...) {
        // The error_code form does not throw for file system errors, so a failed cleanup does not
        // hide the fetch error that is rethrown.
        fs::remove_all(staging, ec);
        throw;
    }
    // A failure here is ignored: the files are already in place, and the next load removes the
    // folder.
    fs::remove_all(staging, ec);
}

std::vector<std::string> missingAuxFiles(const fs::path& repoDir, const std::vector<std::string>& files) {
    std::vector<std::string> missing;
    std::error_code ec;
    // symlink_status() looks at the entry itself, so a link counts as present even when its target
    // is gone. Such a file is left to the re-fetch that follows a failed read.
    for (const auto& file : files)
        if (fs::symlink_status(repoDir / file, ec).type() == fs::file_type::not_found) missing.push_back(file);
    return missing;
}

// Makes sure the repository is complete, loads the four models on CPU and
// runs loadAux with the single re-fetch of broken auxiliary files.
ChatterboxModelCore loadRepository(const DownloadContext& context, const std::optional<fs::path>& directory,
                                   const AssetPlan& plan, const DownloadProgressHandler& progressHandler,
                                   const std::function<void()>& loadAux) {
    const fs::path root = modelsRoot(context, directory);
    const fs::path repoDir = root / folderName(plan.repo);
    // Held until the function returns, over the check, the download and the reads. It must come
    // before removeStaleStaging(), which would otherwise delete the staging folder of another load
    // still running in this process.
    FolderLock lock(repoDir);
    // The runtime keeps the programs' files inside the folder; the other
    // files are held to the same rule before any is read or fetched.
    for (const auto& file : plan.auxFiles) insideModelFolder(repoDir, file);
    removeStaleStaging(repoDir, plan.logger);
    std::set<std::string> required(plan.models.begin(), plan.models.end());
    required.insert(plan.auxFiles.begin(), plan.auxFiles.end());
    // One incomplete file, model or auxiliary, is enough to start the download branch.
    if (!ModelCache::incompleteFiles(context, repoDir, required).empty()) {
        plan.logger.info(plan.downloadingLine);
        ModelHub::download(context, plan.repo, root, plan.variant, {}, DownloadConfig{}, progressHandler);
        // The missing files are listed after the hub download, so whatever it brought is not
        // fetched twice. A file that exists but is broken is not listed here; reading it in
        // loadAux() shows that.
        fetchAuxFiles(context, plan, repoDir, missingAuxFiles(repoDir, plan.auxFiles));
    } else {
        plan.logger.info(plan.foundLine + repoDir.string());
    }
    ChatterboxModelCore core;
    core.repoDir = repoDir;
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = mlrt::ComputeUnits::cpuAndGPU;
    // Same order as plan.models, which must hold at least these four names.
    std::shared_ptr<mlrt::Model>* slots[] = {&core.prefill, &core.decode, &core.flow, &core.vocoder};
    for (std::size_t i = 0; i < 4; ++i)
        *slots[i] = mlrt::Model::load(insideModelFolder(repoDir, plan.models[i]), configuration);
    try {
        loadAux();
    } catch (const std::exception& error) {
        // Without network access a re-fetch cannot help, so the first error goes to the caller.
        if (context.offline) {
            plan.logger.warning(std::string("Offline mode: aux assets failed to load and re-fetch blocked. ") +
                                error.what());
            throw;
        }
        // A cancelled load says nothing about the files, so it ends here without a re-fetch.
        if (base::isCancellation(error)) throw;
        plan.logger.warning(std::string("Aux assets failed to load (") + error.what() + "); re-fetching");
        // Takes the whole list and not just the missing files, since the caught error does not
        // tell this code which file is broken.
        fetchAuxFiles(context, plan, repoDir, plan.auxFiles);
        // Outside any further try, so a second failure reaches the caller and there is no third
        // attempt.
        loadAux();
    }
    return core;
}

const AppLogger& multilingualLogger() {
    static const AppLogger logger("ChatterboxModels");
    return logger;
}

const AppLogger& nanoLogger() {
    static const AppLogger logger("ChatterboxNanoModels");
    return logger;
}

// Loads the repository, then the tokenizer, the tables and the default voice,
// checks them against each other and the geometry, and fills the set.
template <class Set, class Geometry, class MakeTokenizer, class LoadTables>
Set loadSet(const DownloadContext& context, const std::optional<fs::path>& directory, const AssetPlan& plan,
            const DownloadProgressHandler& progressHandler, const Geometry& geometry, MakeTokenizer makeTokenizer,
            LoadTables loadTables) {
    Set set;
    const fs::path repoDir = modelsRoot(context, directory) / folderName(plan.repo);
    // Kept outside the set because the assignment below replaces the whole core part, voice
    // included, after the callback has run. A voice stored in the set by the callback would be
    // overwritten with the null pointer of the returned core. The tokenizer and tables belong to
    // the derived type and survive.
    std::shared_ptr<const ChatterboxTables::Voice> loadedVoice;
    static_cast<ChatterboxModelCore&>(set) = loadRepository(context, directory, plan, progressHandler, [&] {
        auto tokenizer = makeTokenizer(repoDir);
        auto tables = loadTables(repoDir / ModelNames::Chatterbox::tablesFile);
        auto voice = std::make_shared<const ChatterboxTables::Voice>(
            ChatterboxTables::loadVoice(repoDir / ModelNames::Chatterbox::defaultVoiceFile));
        // The three parts stay in locals until both checks pass, so a failed first attempt leaves
        // nothing in the set. A mismatch that throws here leads to the same re-fetch as an
        // unreadable file.
        ChatterboxTables::validate(*tables, *voice, geometry);
        // The tokenizer is checked against the number of rows in the text embedding table, where
        // its token ids are looked up.
        tokenizer->validate(tables->textEmb.rows);
        set.tokenizer = std::move(tokenizer);
        set.tables = std::move(tables);
        loadedVoice = std::move(voice);
    });
    set.voice = std::move(loadedVoice);
    return set;
}

}  // namespace

ChatterboxModels ChatterboxModels::load(const DownloadContext& context, const std::optional<fs::path>& directory,
                                        const ChatterboxGeometry& geometry,
                                        const DownloadProgressHandler& progressHandler) {
    namespace names = ModelNames::Chatterbox;
    const AssetPlan plan{Repo::chatterbox,
                         "chatterbox",
                         {std::string(names::prefillFile), std::string(names::decodeFile), std::string(names::flowFile),
                          std::string(names::vocoderFile)},
                         names::auxFiles(),
                         std::nullopt,
                         "Downloading Chatterbox Multilingual model files from the model hub\u2026",
                         "Chatterbox assets found in cache at ",
                         multilingualLogger()};
    return loadSet<ChatterboxModels>(
        context, directory, plan, progressHandler, geometry,
        [](const fs::path& repoDir) {
            // Runs inside the loadAux callback, so a tokenizer file that cannot be read is fetched
            // again once before the load fails.
            return std::make_shared<const ChatterboxTokenizer>(repoDir / names::tokenizerFile);
        },
        [](const fs::path& file) {
            return std::make_shared<const ChatterboxTables::Multilingual>(ChatterboxTables::load(file));
        });
}

ChatterboxNanoModels ChatterboxNanoModels::load(const DownloadContext& context,
                                                const std::optional<fs::path>& directory,
                                                ChatterboxNanoOutputCapacity capacity,
                                                const ChatterboxNanoGeometry& geometry,
                                                const DownloadProgressHandler& progressHandler) {
    namespace names = ModelNames::ChatterboxNano;
    const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
    // The plan names just the flow and vocoder of the chosen capacity. In a folder filled for
    // standard, a load for extended therefore finds those two incomplete and downloads with the
    // "extended" variant, while prefill and decode keep the same names.
    const AssetPlan plan{Repo::chatterboxNano,
                         "chatterbox-nano",
                         {std::string(names::prefillFile), std::string(names::decodeFile),
                          std::string(extended ? names::flowFileExtended : names::flowFile),
                          std::string(extended ? names::vocoderFileExtended : names::vocoderFile)},
                         names::auxFiles(),
                         extended ? std::optional<std::string>("extended") : std::nullopt,
                         "Downloading Chatterbox Nano model files from the model hub\u2026",
                         "Chatterbox Nano assets found in cache at ",
                         nanoLogger()};
    auto set = loadSet<ChatterboxNanoModels>(
        context, directory, plan, progressHandler, geometry,
        [](const fs::path& repoDir) {
            return std::make_shared<const ChatterboxNanoTokenizer>(
                repoDir / names::vocabFile, repoDir / names::mergesFile, repoDir / names::addedTokensFile);
        },
        [](const fs::path& file) {
            return std::make_shared<const ChatterboxTables::Nano>(ChatterboxTables::loadNano(file));
        });
    // loadSet() does not know the capacity, and the field defaults to standard, so without this
    // line an extended set would report the wrong one.
    set.capacity = capacity;
    return set;
}

}  // namespace ossavin
