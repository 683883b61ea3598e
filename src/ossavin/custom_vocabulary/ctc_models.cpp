/*
 * Finds, fetches, checks and loads the two compiled models and the token table that make up a
 * CtcModels value. Two routes lead there: downloadAndLoad runs download and then load, both going
 * through the registry with the folder's parent as models root, while loadDirect opens the files
 * of the given folder itself. Both routes end in readVocabulary, which turns the JSON table into a
 * map from id to text. The path constants below serve the completeness check and both loaders, so
 * the routes agree on the files. Failures leave as exceptions; no partly filled CtcModels is
 * returned.
 */
#include "ossavin/custom_vocabulary/ctc_models.h"

#include <charconv>
#include <limits>
#include <span>
#include <vector>

#include "base/fs/xdg.h"
#include "base/json/parse.h"
#include "ossavin/asr/parakeet/asr_models.h"
#include "ossavin/custom_vocabulary/input_limits.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download_mlrt/mlrt_model_loader.h"
#include "ossavin/download/model_names.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

const AppLogger& ctcModelsLog() {
    static const AppLogger instance("CtcModels");
    return instance;
}

// These strings are built during static initialisation, so the functions below must not be called
// from a static initialiser in another source file, where the order is not fixed.
const std::string melPath(ModelNames::CTC::melSpectrogramPath);
const std::string encoderPath(ModelNames::CTC::audioEncoderPath);
const std::string vocabularyFile(ModelNames::CTC::vocabularyPath);

// Both compiled models and the token table.
std::set<std::string> ctcRequiredFiles() {
    std::set<std::string> files(ModelNames::CTC::requiredModels().begin(), ModelNames::CTC::requiredModels().end());
    files.insert(vocabularyFile);
    return files;
}

// Accepts one optional sign and then digits to the very end: "+7" gives 7, "-3" gives -3, while
// "", "+", "12a" and " 7" give nothing. std::from_chars takes a minus but no plus, hence the plus
// is removed by hand.
std::optional<int> decimalId(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this test "+-5" would lose its plus and then parse as -5.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first foreign character, so the end position must be
    // compared too; a number too large for int arrives here through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Loads one model folder, and when that fails says so: there is no model
// compiler on this platform, so the first error is the one reported.
std::shared_ptr<mlrt::Model> loadCompiled(const fs::path& folder, const std::string& name,
                                          const mlrt::ModelConfiguration& configuration) {
    // With an error code, exists returns false instead of throwing, so a folder that cannot be
    // examined is also reported as modelNotFound.
    std::error_code ec;
    if (!fs::exists(folder, ec)) throw AsrModelsError::modelNotFound(name, folder);
    try {
        auto model = mlrt::Model::load(folder, configuration);
        ctcModelsLog().info("Loaded " + name + " directly from: " + folder.string());
        return model;
    } catch (const std::exception&) {
        ctcModelsLog().info("Direct load failed, attempting compilation...");
        throw;
    }
}

}  // namespace

std::string_view toString(CtcModelVariant variant) noexcept {
    // Whatever is not ctc110m is taken as ctc06b, here and in displayName and repo; a third
    // variant would need its own branch in each, and in the parser below.
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

// The inverse of toString; the match is exact, including case.
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw) noexcept {
    if (raw == "ctc110m") return CtcModelVariant::ctc110m;
    if (raw == "ctc06b") return CtcModelVariant::ctc06b;
    return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) noexcept {
    return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant, const base::fs::Environment& env) {
    return base::fs::dataHome(env) / "Ossavin" / "Models" / folderName(repo(variant));
}

mlrt::ModelConfiguration CtcModels::defaultConfiguration() {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = mlrt::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

bool CtcModels::modelsExist(const fs::path& folder) {
    return ModelCache::incompleteFiles(folder, ctcRequiredFiles()).empty();
}

fs::path CtcModels::download(const std::optional<fs::path>& folder, CtcModelVariant variant, bool force,
                             const DownloadContext& context) {
    // The default path is computed even when a folder is given, and it comes from the process
    // environment, not from the context.
    const fs::path target = folder.value_or(defaultCacheDirectory(variant));
    ctcModelsLog().info("Preparing CTC models (" + std::string(displayName(variant)) + ") at: " + target.string());
    // The repository is fetched into the folder's parent; each model is
    // loaded once as it arrives, so a damaged download is caught here.
    DownloadContext inParent = context;
    // The folder must come without a trailing separator: the parent of "/m/x" is "/m", but the
    // parent of "/m/x/" is "/m/x".
    inParent.modelsRoot = target.parent_path();
    ModelHub::downloadRepository(inParent,
                                 {.repo = repo(variant),
                                  .requiredFiles = ctcRequiredFiles(),
                                  .family = "CTC",
                                  .logCategory = "CtcModels",
                                  .detail = " (" + std::string(displayName(variant)) + ")",
                                  .fetch =
                                      [&](const DownloadContext& into) {
                                          // The models go under the root handed in by the hub,
                                          // which need not be the final one, so use
                                          // into.modelsRoot and not inParent. The loaded results
                                          // are dropped; only a failure to load matters.
                                          for (const std::string& name : {melPath, encoderPath})
                                              loadMlrtModels(context, repo(variant), std::vector<std::string>{name},
                                                             into.modelsRoot, mlrt::ComputeUnits::cpuAndNeuralEngine);
                                      }},
                                 force);
    return target;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant, const DownloadContext& context) {
    ctcModelsLog().info("Loading CTC models (" + std::string(displayName(variant)) + ") from: " + folder.string());
    // The models are looked up from the parent, the token table from the folder itself, so the two
    // belong together only if the folder carries the repository's name.
    const fs::path parent = folder.parent_path();
    const mlrt::ModelConfiguration configuration = defaultConfiguration();
    auto models = loadMlrtModels(context, repo(variant), std::vector<std::string>{melPath, encoderPath}, parent,
                                 configuration.computeUnits);
    auto mel = models.find(melPath);
    auto encoder = models.find(encoderPath);
    // The end checks come first because the null checks dereference the iterators.
    if (mel == models.end() || encoder == models.end() || !mel->second || !encoder->second)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    // Read after the models, since the registry load may still have to fetch missing files.
    auto vocabulary = readVocabulary(folder);
    ctcModelsLog().info("Successfully loaded CTC models (" + std::string(displayName(variant)) + ") and vocabulary");
    return CtcModels{mel->second, encoder->second, configuration, std::move(vocabulary), variant, folder};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant,
                                     const DownloadContext& context) {
    // With force false a complete folder is kept, and the path download returns is the one loaded.
    return load(download(folder, variant, false, context), variant, context);
}

// Uses the folder directly rather than its parent, so the folder's name does not matter here.
CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    ctcModelsLog().info("Loading CTC models directly from: " + folder.string());
    const mlrt::ModelConfiguration configuration = defaultConfiguration();
    auto mel = loadCompiled(folder / melPath, std::string(ModelNames::CTC::melSpectrogram), configuration);
    auto encoder = loadCompiled(folder / encoderPath, std::string(ModelNames::CTC::audioEncoder), configuration);
    ctcModelsLog().info(std::string("CTC models loaded with computeUnits: ") +
                        mlrt::toString(configuration.computeUnits));
    auto vocabulary = readVocabulary(folder);
    ctcModelsLog().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                        " vocab tokens)");
    return CtcModels{mel, encoder, configuration, std::move(vocabulary), variant, folder};
}

std::map<int, std::string> CtcModels::readVocabulary(const fs::path& folder) {
    const fs::path path = folder / vocabularyFile;
    std::error_code ec;
    if (!fs::exists(path, ec)) throw AsrModelsError::modelNotFound(vocabularyFile, path);
    const auto bytes = readBoundedFile(path, BoostingInputLimits::maxTokenTableFileBytes, "CTC token table");
    const base::json::Value root = base::json::parse(std::span<const std::uint8_t>(bytes));
    if (!root.isObject())
        throw AsrModelsError::loadingFailed("CTC token table " + path.string() + " is not a JSON object");
    // Checked before the map is built, and counts every entry, including those whose key will be
    // skipped.
    if (root.size() > BoostingInputLimits::maxTokenPieces)
        throw BoostingInputError::tooManyEntries("CTC token table", BoostingInputLimits::maxTokenPieces);
    std::map<int, std::string> vocabulary;
    for (const auto& [key, value] : root.asObject()) {
        // The value is tested before the key, so a text that is not a string fails the load even
        // under a key that is not a number.
        if (!value.isString())
            throw AsrModelsError::loadingFailed("CTC token table " + path.string() +
                                                " has a token text that is not a string");
        // Different spellings can name one id: "7", "+7" and "007" all become 7, and the entry
        // visited last wins.
        if (auto id = decimalId(key)) vocabulary[*id] = value.asString();
    }
    // Tests the result and not the JSON object: {"a": "x"} has an entry but yields no token, and
    // ends here.
    if (vocabulary.empty()) throw AsrModelsError::loadingFailed("CTC token table " + path.string() + " has no tokens");
    ctcModelsLog().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                        path.string());
    return vocabulary;
}

}  // namespace ossavin
