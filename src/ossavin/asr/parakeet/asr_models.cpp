/*
 * Turns a model version and an encoder precision into file names, a repository and sizes, and uses
 * them to download, check and load the set of models with its vocabulary. The hub-based paths
 * treat the given directory as a sibling marker: they go up to its parent and append the
 * repository's folder name. loadLocal instead reads straight from the folder it is given and never
 * goes to the hub. Loading ends in an AsrModels value holding the models, the configuration and a
 * token table keyed by id. A missing required model or a bad vocabulary throws, while a CTC head
 * fetched through load is optional.
 */
#include "ossavin/asr/parakeet/asr_models.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>

#include "base/fs/environment.h"
#include "base/fs/files.h"
#include "base/fs/xdg.h"
#include "base/json/parse.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/shared/app_logger.h"
#include "base/text/ascii.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

const AppLogger& asrModelsLogger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// Reads a key as a base-10 signed 64-bit id ("+"/"-" then digits only).
std::optional<int> readId(const std::string& key) {
    std::string_view text(key);
    // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand. The
    // next test then rejects "+" alone and "+-5".
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::size_t digitsFrom = text.front() == '-' ? 1 : 0;
    if (digitsFrom == text.size()) return std::nullopt;
    // Checking the digits first rejects keys such as "12a", " 7" and a lone "-", so what reaches
    // the conversion can fail only by overflow.
    for (std::size_t i = digitsFrom; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // A key such as "3000000000" fits the 64-bit value but not an int, so it is refused rather
    // than narrowed to another id.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// Low precision is off unless the caller asks for it. The local CTC head in load and the checks in
// isModelValid rely on that default.
std::shared_ptr<mlrt::Model> loadWithUnits(const fs::path& folder, mlrt::ComputeUnits units,
                                           bool allowLowPrecision = false) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecision;
    return mlrt::Model::load(folder, configuration);
}

// One hub group: one file, loaded with the given compute units.
std::map<std::string, std::shared_ptr<mlrt::Model>> loadGroup(Repo repo, const std::string& file,
                                                              const fs::path& modelsRoot, mlrt::ComputeUnits units,
                                                              const std::optional<std::string>& variant,
                                                              const AsrModels::ProgressHandler& progress) {
    // The units are captured by value, so the loader stays valid however the hub stores it.
    // Low-precision accumulation is switched on for every group loaded this way.
    std::function<std::shared_ptr<mlrt::Model>(const fs::path&)> loader = [units](const fs::path& folder) {
        return loadWithUnits(folder, units, true);
    };
    return ModelHub::loadModels(repo, std::vector<std::string>{file}, modelsRoot, loader, variant, DownloadConfig{},
                                progress);
}

// Gives null when the hub's result lacks the file, rather than throwing. load turns that null into
// a loadingFailed error for required models and accepts it for the CTC head.
std::shared_ptr<mlrt::Model> take(std::map<std::string, std::shared_ptr<mlrt::Model>>& group, const std::string& file) {
    auto it = group.find(file);
    return it == group.end() ? nullptr : it->second;
}

// Only v3 depends on the precision. The switch has no default case, so a compiler that warns about
// unhandled enumerators can point here when a version is added.
NameSet requiredSet(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
        case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return {};
}

// The version's models and its vocabulary: what a complete folder holds.
NameSet asrRequiredFiles(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    NameSet files = requiredSet(version, precision);
    // With the vocabulary in the set, modelsExist reports a folder that has all its models but no
    // vocabulary as incomplete.
    files.insert(vocabularyFileOf(version));
    return files;
}

}  // namespace

const char* toString(AsrModelVersion version) noexcept {
    switch (version) {
        case AsrModelVersion::v2: return "v2";
        case AsrModelVersion::v3: return "v3";
        case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
        case AsrModelVersion::tdtJa: return "tdtJa";
    }
    return "v3";
}

// Token ids run from 0 up to, but not including, this value; loadLocal insists on each of them, so
// for v3 it checks 0 to 8191. The default covers v2 and tdtCtc110m. A new version with another
// vocabulary size needs its own case.
int blankIdOf(AsrModelVersion v) noexcept {
    switch (v) {
        case AsrModelVersion::v3: return 8192;
        case AsrModelVersion::tdtJa: return 3072;
        default: return 1024;
    }
}
int decoderLayersOf(AsrModelVersion v) noexcept { return v == AsrModelVersion::tdtCtc110m ? 1 : 2; }
int encoderHiddenSizeOf(AsrModelVersion v) noexcept { return v == AsrModelVersion::tdtCtc110m ? 512 : 1024; }
// Must agree with encoderFileOf: load and download dereference that function's result without a
// test whenever this returns false.
bool hasFusedEncoder(AsrModelVersion v) noexcept { return v == AsrModelVersion::tdtCtc110m; }

Repo repoOf(AsrModelVersion v) noexcept {
    switch (v) {
        case AsrModelVersion::v2: return Repo::parakeetV2;
        case AsrModelVersion::v3: return Repo::parakeetV3;
        case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

std::string vocabularyFileOf(AsrModelVersion v) {
    return v == AsrModelVersion::tdtJa ? "vocab.json" : "parakeet_vocab.json";
}
std::string preprocessorFileOf(AsrModelVersion) { return std::string(ModelNames::ASR::preprocessorFile); }

// Empty for the fused version, which has no separate encoder file. The precision picks the file
// for v3 only; v2 and tdtJa use the same name for every precision.
std::optional<std::string> encoderFileOf(AsrModelVersion v, ParakeetEncoderPrecision precision) {
    switch (v) {
        case AsrModelVersion::tdtCtc110m: return std::nullopt;
        case AsrModelVersion::v3: return std::string(encoderFileName(precision));
        default: return std::string(ModelNames::ASR::encoderFile);
    }
}

std::string decoderFileOf(AsrModelVersion v) {
    return std::string(v == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile);
}

std::string jointFileOf(AsrModelVersion v) {
    switch (v) {
        case AsrModelVersion::v3: return std::string(ModelNames::ASR::jointV3File);
        case AsrModelVersion::tdtJa: return std::string(ModelNames::TDTJa::jointFile);
        default: return std::string(ModelNames::ASR::jointFile);
    }
}

// The variant handed to the hub is the precision's name, and only v3 has one. Other versions pass
// none, so a precision given for them changes nothing.
std::optional<std::string> variantOf(AsrModelVersion v, ParakeetEncoderPrecision precision) {
    if (v != AsrModelVersion::v3) return std::nullopt;
    return std::string(toString(precision));
}

// The numeric error code is the enumerator's value, so reordering Kind would change the codes
// callers see.
AsrModelsError::AsrModelsError(Kind kind, const std::string& label, const std::string& description)
    : base::Error("Ossavin.AsrModelsError", label, static_cast<int>(kind), description), kind_(kind) {}

AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const fs::path& location) {
    return AsrModelsError(Kind::modelNotFound, "modelNotFound",
                          "ASR model '" + name + "' not found at: " + location.string());
}
AsrModelsError AsrModelsError::downloadFailed(const std::string& message) {
    return AsrModelsError(Kind::downloadFailed, "downloadFailed", "Failed to download ASR models: " + message);
}
AsrModelsError AsrModelsError::loadingFailed(const std::string& message) {
    return AsrModelsError(Kind::loadingFailed, "loadingFailed", "Failed to load ASR models: " + message);
}
AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& message) {
    return AsrModelsError(Kind::modelCompilationFailed, "modelCompilationFailed",
                          "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.");
}

mlrt::ModelConfiguration AsrModels::defaultConfiguration() {
    mlrt::ModelConfiguration c;
    c.allowLowPrecisionAccumulationOnGPU = true;
    c.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
    return c;
}

// A CI value in the process environment keeps the models on the CPU; otherwise the neural engine
// may be used too. enableFP16 sets low-precision accumulation in both cases.
mlrt::ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    mlrt::ModelConfiguration c;
    c.computeUnits = base::fs::Environment::process().value("CI") ? mlrt::ComputeUnits::cpuOnly
                                                                  : mlrt::ComputeUnits::cpuAndNeuralEngine;
    c.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return c;
}

// The last component is the repository's folder name, so going to the parent and appending that
// name again, as load and modelsExist do, leads back to this same directory.
fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return base::fs::dataHome() / "Ossavin" / "Models" / folderName(repoOf(version));
}

// Loads each model as a hub group of its own, which lets the preprocessor, encoder and remaining
// models run on different compute units. The preprocessor, encoder, decoder, joint and vocabulary
// are required where the version has them; a failing one ends the load with an exception, and no
// partial set is returned.
AsrModels AsrModels::load(const fs::path& directory, const std::optional<mlrt::ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          const std::optional<mlrt::ComputeUnits>& encoderComputeUnits,
                          const ProgressHandler& progressHandler) {
    asrModelsLogger().info("Loading ASR models from: " + directory.string());
    const mlrt::ModelConfiguration config = configuration.value_or(defaultConfiguration());
    // Only the parent of directory counts. Given /models/custom, files are looked for in /models
    // under the repository's folder name, not in custom.
    const fs::path root = directory.parent_path();
    const Repo repo = repoOf(version);
    const auto variant = variantOf(version, encoderPrecision);

    AsrModels set;
    set.version = version;
    set.configuration = config;
    const std::string preprocessorFile = preprocessorFileOf(version);
    // Logs only after a model was really returned; a null goes back to the caller, which decides
    // whether it is fatal.
    auto loadFrontEnd = [&](const std::string& file, mlrt::ComputeUnits units) {
        auto group = loadGroup(repo, file, root, units, variant, progressHandler);
        auto model = take(group, file);
        if (model) asrModelsLogger().info("Loaded " + file + " with compute units: " + mlrt::toString(units));
        return model;
    };
    if (hasFusedEncoder(version)) {
        set.preprocessor = loadFrontEnd(preprocessorFile, config.computeUnits);
    } else {
        // A separate preprocessor is pinned to the CPU whatever the configuration says. The
        // encoder takes its own units if given, else the configured ones. In the fused case there
        // is no encoder, so encoderComputeUnits has no effect.
        set.preprocessor = loadFrontEnd(preprocessorFile, mlrt::ComputeUnits::cpuOnly);
        set.encoder =
            loadFrontEnd(*encoderFileOf(version, encoderPrecision), encoderComputeUnits.value_or(config.computeUnits));
    }
    if (!set.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (set.usesSplitFrontend() && !set.encoder)
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

    const std::string decoderFile = decoderFileOf(version);
    auto decoderGroup = loadGroup(repo, decoderFile, root, config.computeUnits, variant, progressHandler);
    set.decoder = take(decoderGroup, decoderFile);
    if (!set.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string jointFile = jointFileOf(version);
    auto jointGroup = loadGroup(repo, jointFile, root, config.computeUnits, variant, progressHandler);
    set.joint = take(jointGroup, jointFile);
    // The extra hint appears for v3 alone, whose joint model has a different file name from the
    // other versions, so an existing folder may lack it.
    if (!set.joint)
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + jointFile +
            (version == AsrModelVersion::v3
                 ? " (required for v3; delete the models directory to force a fresh download)"
                 : ""));
    asrModelsLogger().info("Loaded " + jointFile);

    // The CTC head is looked for in the version's own folder first, then in a separate repository.
    // Failures of either step are logged as warnings, and the load goes on with ctcHead null, so
    // users of the set must test it.
    if (version == AsrModelVersion::tdtCtc110m) {
        const fs::path local = root / folderName(Repo::parakeetTdtCtc110m) / "CtcHead.mlmodelc";
        bool loaded = false;
        std::error_code ec;
        // The error_code overload makes an unreadable path count as absent instead of throwing,
        // which would end a load that can do without this model.
        if (fs::exists(local, ec)) {
            try {
                set.ctcHead = loadWithUnits(local, config.computeUnits);
                asrModelsLogger().info("[Beta] Loaded CTC head model from local directory");
                // Set only once loading has succeeded, so a damaged local copy falls through to
                // the hub instead of ending the search.
                loaded = true;
            } catch (const std::exception& error) {
                asrModelsLogger().warning(std::string("CTC head model found but failed to load: ") + error.what());
            }
        }
        if (!loaded) {
            try {
                // This repository is not the version's own, so no variant is passed along.
                auto group = loadGroup(Repo::parakeetCtc110m, "CtcHead.mlmodelc", root, config.computeUnits,
                                       std::nullopt, progressHandler);
                set.ctcHead = take(group, "CtcHead.mlmodelc");
                if (set.ctcHead) asrModelsLogger().info("[Beta] Loaded CTC head model from HF repo");
            } catch (const std::exception& error) {
                asrModelsLogger().warning(std::string("CTC head model not available: ") + error.what());
            }
        }
    }

    // Read from the repository's folder below root, after the hub calls above have run.
    // parseVocabulary throws on a missing or malformed file, which fails the whole load although
    // the models are already in memory.
    set.vocabulary = parseVocabulary(root / folderName(repo) / vocabularyFileOf(version));
    asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
    return set;
}

// Loads from folder itself, without the step to the parent that load takes, and downloads nothing.
// The configuration's low-precision setting is honoured for each model here.
AsrModels AsrModels::loadLocal(const fs::path& folder, AsrModelVersion version,
                               const std::optional<mlrt::ModelConfiguration>& configuration,
                               ParakeetEncoderPrecision encoderPrecision,
                               const std::optional<mlrt::ComputeUnits>& encoderComputeUnits) {
    const mlrt::ModelConfiguration config = configuration.value_or(defaultConfiguration());
    AsrModels set;
    set.version = version;
    set.configuration = config;
    // The vocabulary comes first because it is cheap to check: a wrong folder fails before any
    // model is loaded.
    set.vocabulary = parseVocabulary(folder / vocabularyFileOf(version));
    // Ids at or above the blank are allowed, but no gap below it is. With v2 the ids 0 to 1023
    // must be present, so a table that lacks 1023 is refused.
    for (int id = 0; id < blankIdOf(version); ++id)
        if (!set.vocabulary.count(id))
            throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");

    // Tells a missing file, reported as modelNotFound with its full path, from one that fails to
    // load, whose exception passes through as it is.
    auto component = [&](const std::string& name, mlrt::ComputeUnits units) {
        fs::path file = folder / name;
        std::error_code ec;
        if (!fs::exists(file, ec)) throw AsrModelsError::modelNotFound(name, file);
        return loadWithUnits(file, units, config.allowLowPrecisionAccumulationOnGPU);
    };
    if (auto encoderFile = encoderFileOf(version, encoderPrecision))
        set.encoder = component(*encoderFile, encoderComputeUnits.value_or(config.computeUnits));
    std::error_code ec;
    // Optional only by presence, and for any version: without the file ctcHead stays null, but a
    // file that exists and fails to load ends loadLocal, unlike in load.
    if (fs::exists(folder / "CtcHead.mlmodelc", ec)) set.ctcHead = component("CtcHead.mlmodelc", config.computeUnits);
    set.preprocessor = component(preprocessorFileOf(version),
                                 hasFusedEncoder(version) ? config.computeUnits : mlrt::ComputeUnits::cpuOnly);
    set.decoder = component(decoderFileOf(version), config.computeUnits);
    set.joint = component(jointFileOf(version), config.computeUnits);
    return set;
}

// The precision is fixed to int8, which matters for v3 alone. Callers wanting another one must use
// load.
AsrModels AsrModels::loadFromCache(const std::optional<mlrt::ModelConfiguration>& configuration,
                                   AsrModelVersion version,
                                   const std::optional<mlrt::ComputeUnits>& encoderComputeUnits,
                                   const ProgressHandler& progressHandler) {
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler);
}

// A call of load with v3 and int8 fixed. It has no retry loop of its own: an exception from load
// reaches the caller.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<mlrt::ModelConfiguration>& configuration,
                                          const std::optional<mlrt::ComputeUnits>& encoderComputeUnits,
                                          const ProgressHandler& progressHandler) {
    return load(directory.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration, AsrModelVersion::v3,
                ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

// Returns target, not the repository folder. Both name the same place when target ends in the
// repository's folder name; otherwise load and modelsExist still find the files, since they too
// start from the parent.
fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, const ProgressHandler& progressHandler) {
    const fs::path target = directory.value_or(defaultCacheDirectory(version));
    asrModelsLogger().info("Downloading ASR models to: " + target.string());
    const Repo repo = repoOf(version);
    const auto variant = variantOf(version, encoderPrecision);
    // Each pair is a model file and the units it is loaded with. The fused version has no encoder
    // entry, so encoderFileOf is dereferenced only in the other branch, where it has a value.
    std::vector<std::pair<std::string, mlrt::ComputeUnits>> groups;
    if (hasFusedEncoder(version)) {
        groups = {{preprocessorFileOf(version), mlrt::ComputeUnits::cpuAndNeuralEngine},
                  {decoderFileOf(version), mlrt::ComputeUnits::cpuAndNeuralEngine},
                  {jointFileOf(version), mlrt::ComputeUnits::cpuAndNeuralEngine}};
    } else {
        groups = {{preprocessorFileOf(version), mlrt::ComputeUnits::cpuOnly},
                  {*encoderFileOf(version, encoderPrecision), mlrt::ComputeUnits::cpuAndNeuralEngine},
                  {decoderFileOf(version), mlrt::ComputeUnits::cpuAndNeuralEngine},
                  {jointFileOf(version), mlrt::ComputeUnits::cpuAndNeuralEngine}};
    }
    // The repository lives in the folder's parent; each group is loaded once
    // as it arrives, so a damaged download is caught here.
    DownloadContext inParent = DownloadContext::standard();
    inParent.modelsRoot = target.parent_path();
    ModelHub::downloadRepository(inParent,
                                 {.repo = repo,
                                  .requiredFiles = asrRequiredFiles(version, encoderPrecision),
                                  .family = "ASR",
                                  .logCategory = "AsrModels",
                                  .fetch =
                                      [&](const DownloadContext& into) {
                                          // The loaded models are dropped at once; an exception
                                          // from loading is what matters. Files go under the root
                                          // the hub hands in, not under target, so the callback
                                          // must not use target itself.
                                          for (const auto& [file, units] : groups)
                                              loadGroup(repo, file, into.modelsRoot, units, variant, progressHandler);
                                          // The groups name model files only, so the vocabulary,
                                          // which is also in the required set, is made sure of
                                          // separately. It is fetched only if it did not arrive
                                          // with them.
                                          ensureVocabularyDownloaded(version, encoderPrecision,
                                                                     into.modelsRoot / folderName(repo));
                                      }},
                                 force);
    return target;
}

// download and load must get the same version and precision, since together they decide the file
// names and the hub variant. Force is false here; to force a download, call download directly.
AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<mlrt::ModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     const std::optional<mlrt::ComputeUnits>& encoderComputeUnits,
                                     const ProgressHandler& progressHandler) {
    fs::path folder = download(directory, false, version, encoderPrecision, progressHandler);
    return load(folder, configuration, version, encoderPrecision, encoderComputeUnits, progressHandler);
}

// The folder is derived as in load, so a true answer speaks of the files load would read. It
// checks against the required set and loads nothing.
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    const fs::path folder = directory.parent_path() / folderName(repoOf(version));
    return ModelCache::incompleteFiles(folder, asrRequiredFiles(version, encoderPrecision)).empty();
}

// Without a version, guesses it from the lowercased path. The whole path is searched, parents
// included, and the first match in the order below wins. A path that matches nothing is treated as
// v3, and the check is made for int8.
bool AsrModels::modelsExist(const fs::path& directory) {
    const std::string path = base::text::asciiLowercased(directory.string());
    // Folder names may lack the "-coreml" part of the repository name, so it is removed before
    // comparing: a name like "Abc-coreml" is searched for as "abc", which matches both forms.
    auto key = [](Repo repo) {
        return base::text::asciiLowercased(base::text::replacingAll(repoName(repo), "-coreml", ""));
    };
    AsrModelVersion version = AsrModelVersion::v3;
    if (path.find("parakeet-tdt-ctc-110m") != std::string::npos)
        version = AsrModelVersion::tdtCtc110m;
    else if (path.find(key(Repo::parakeetV2)) != std::string::npos)
        version = AsrModelVersion::v2;
    else if (path.find(key(Repo::parakeetV3)) != std::string::npos)
        version = AsrModelVersion::v3;
    else if (path.find("parakeet-ja") != std::string::npos)
        version = AsrModelVersion::tdtJa;
    return modelsExist(directory, version, ParakeetEncoderPrecision::int8);
}

// Goes further than modelsExist by loading each required model. The vocabulary is checked for
// presence only, and a CTC head is not looked at. Failures are logged and returned as false.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path target = defaultCacheDirectory(version);
    if (!modelsExist(target, version, encoderPrecision)) {
        asrModelsLogger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path folder = target.parent_path() / folderName(repoOf(version));
    std::vector<std::pair<std::string, std::string>> checks{{"Preprocessor", preprocessorFileOf(version)}};
    // The fused version yields no encoder name, so it is checked with three models instead of
    // four.
    if (auto encoderFile = encoderFileOf(version, encoderPrecision)) checks.push_back({"Encoder", *encoderFile});
    checks.push_back({"Decoder", decoderFileOf(version)});
    checks.push_back({"Joint", jointFileOf(version)});
    for (const auto& [label, file] : checks) {
        try {
            // The model is discarded at once; only whether loading throws counts. On the CPU alone
            // this says that the files can be loaded, not that other compute units accept them.
            loadWithUnits(folder / file, mlrt::ComputeUnits::cpuOnly);
        } catch (const std::exception& error) {
            asrModelsLogger().error("Model validation failed: " + label + " - " + error.what());
            return false;
        }
    }
    return true;
}

// Only the parent of targetDir is used, with the repository's folder name appended, so the file
// lands where load looks for it. The precision is ignored because the vocabulary depends on the
// version alone.
void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision,
                                           const fs::path& targetDir) {
    const Repo repo = repoOf(version);
    const fs::path file = targetDir.parent_path() / folderName(repo) / vocabularyFileOf(version);
    const std::string name = file.filename().string();
    std::error_code ec;
    // Presence is the whole test: an existing file is kept without reading it, and no network is
    // touched.
    if (fs::exists(file, ec)) return;
    asrModelsLogger().info("Vocabulary " + name + " missing after model download; fetching directly");
    const std::string address =
        ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(remotePath(repo)) + "/resolve/main/" + name;
    // The base address comes from the registry, so one without a scheme is reported as an invalid
    // URL before a request is tried.
    if (address.find("://") == std::string::npos) throw ModelRegistryError::invalidURL(address);
    std::vector<std::uint8_t> bytes = ModelHub::fetchFile(address, name, 4, 1.0);
    // The folder may not exist yet, so it is created before the write. The atomic write matters
    // because a half-written file would pass the presence test above on the next call and never be
    // fetched again.
    fs::create_directories(file.parent_path());
    base::fs::writeAtomically(file, bytes);
    asrModelsLogger().info("Downloaded vocabulary " + name + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

// Accepts two layouts. In an array the position is the id: ["a","b"] gives 0 for a and 1 for b. In
// an object the key is the id: {"0":"a","x":"b"} keeps only 0, as "x" is no number. An empty array
// or object gives an empty vocabulary, not a failure.
std::optional<Vocabulary> AsrModels::vocabularyFromDocument(const base::json::Value& document) {
    Vocabulary vocabulary;
    if (document.isArray()) {
        int id = 0;
        for (const auto& piece : document.asArray()) {
            if (!piece.isString()) return std::nullopt;
            vocabulary[id++] = piece.asString();
        }
        return vocabulary;
    }
    if (!document.isObject()) return std::nullopt;
    for (const auto& [key, piece] : document.asObject()) {
        // A value that is not a string rejects the whole document, even under a key that would
        // have been skipped.
        if (!piece.isString()) return std::nullopt;
        // Different spellings can name one id, such as "1", "+1" and "01"; the one visited last
        // wins.
        if (auto id = readId(key)) vocabulary[*id] = piece.asString();
    }
    return vocabulary;
}

// A missing file throws modelNotFound; a file that cannot be read, parsed or understood throws
// loadingFailed. Whether the ids are complete is not checked here, only in loadLocal.
Vocabulary AsrModels::parseVocabulary(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        asrModelsLogger().warning("Vocabulary file not found at " + file.string() +
                                  ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(file.filename().string(), file);
    }
    base::json::Value document;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("The file could not be opened.");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        document = base::json::parse(text);
        // Checked inside the try block so that a bare number or string is logged with the file's
        // path, like a syntax error, before loadingFailed is thrown.
        if (!document.isArray() && !document.isObject())
            throw std::runtime_error("The top level of the document is not an array or an object.");
    } catch (const std::exception& error) {
        asrModelsLogger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    // An array or object can still be refused here, when one of its entries is not a string.
    auto parsed = vocabularyFromDocument(document);
    if (!parsed) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    Vocabulary vocabulary = std::move(*parsed);
    asrModelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                           file.string());
    return vocabulary;
}

}  // namespace ossavin
