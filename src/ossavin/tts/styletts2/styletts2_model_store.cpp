/*
 * Loads and hands out the models of the synthesis stages, with one mutex guarding the model maps
 * and the folder path. loadIfNeeded() comes first: it finds the folder and fills models_, from
 * which model() serves each stage. Token counts beyond the default size go through bucketModel(),
 * which fetches and loads a larger BERT or sampler into a cache of its own. Callers receive shared
 * pointers, so unload() only drops the store's own references and a prediction in progress keeps
 * its model alive.
 */
#include "ossavin/tts/styletts2/styletts2_model_store.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "ossavin/download/model_names.h"
#include "ossavin/tts/shared/model_folder_files.h"
#include "ossavin/tts/styletts2/styletts2_error.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// Lists each Stage once. A stage added to the enum needs an entry here too, or model() throws
// notInitialized for it even after loading.
constexpr std::array<StyleTTS2ModelStore::Stage, 8> kLoadOrder{
    StyleTTS2ModelStore::Stage::textEncoder,       StyleTTS2ModelStore::Stage::bert,
    StyleTTS2ModelStore::Stage::refEncoder,        StyleTTS2ModelStore::Stage::fusedDiffusionSampler,
    StyleTTS2ModelStore::Stage::durationPredictor, StyleTTS2ModelStore::Stage::fusedF0nHarSource,
    StyleTTS2ModelStore::Stage::decoderPre,        StyleTTS2ModelStore::Stage::decoderUpsample,
};

// Any stage but bert gets the sampler's name, so only those two may be passed. bert with 128 gives
// "bert_fp16_t128.mlmodelc".
std::string bucketFileName(StyleTTS2ModelStore::Stage stage, int t) {
    const char* stem = stage == StyleTTS2ModelStore::Stage::bert ? "bert_fp16_t" : "fused_diffusion_sampler_fp16_t";
    return stem + std::to_string(t) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(StyleTTS2StoreOptions options) : options_(std::move(options)) {}

// The names are returned as C strings, so the constants behind them must be null-terminated. The
// last stage leaves the switch to reach the final return, which gives every path a value.
const char* StyleTTS2ModelStore::fileName(Stage stage) noexcept {
    namespace names = ModelNames::StyleTTS2;
    switch (stage) {
        case Stage::textEncoder: return names::textEncoderFile.data();
        case Stage::bert: return names::bertFile.data();
        case Stage::refEncoder: return names::refEncoderFile.data();
        case Stage::fusedDiffusionSampler: return names::fusedDiffusionSamplerFile.data();
        case Stage::durationPredictor: return names::durationPredictorFile.data();
        case Stage::fusedF0nHarSource: return names::fusedF0nHarSourceFile.data();
        case Stage::decoderPre: return names::decoderPreFile.data();
        case Stage::decoderUpsample: break;
    }
    return names::decoderUpsampleFile.data();
}

mlrt::ComputeUnits StyleTTS2ModelStore::placement(Stage stage, mlrt::ComputeUnits requested) noexcept {
    using mlrt::ComputeUnits;
    // Comes before the table so that cpuOnly overrides it. Other requests do not change the
    // outcome: with cpuAndGPU requested, decoderPre still gets cpuAndNeuralEngine.
    if (requested == ComputeUnits::cpuOnly) return ComputeUnits::cpuOnly;
    switch (stage) {
        case Stage::bert:
        case Stage::fusedDiffusionSampler: return ComputeUnits::all;
        case Stage::refEncoder: return ComputeUnits::cpuAndGPU;
        case Stage::decoderPre: return ComputeUnits::cpuAndNeuralEngine;
        default: return ComputeUnits::cpuOnly;
    }
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::load(const fs::path& folder, const std::string& name,
                                                        mlrt::ComputeUnits units) const {
    const fs::path path = insideModelFolder(folder, name);
    std::error_code ec;
    // The status is read without following links and without throwing, so a link whose target is
    // gone passes this test and is left to Model::load.
    if (!fs::exists(fs::symlink_status(path, ec))) throw StyleTTS2Error::modelFileNotFound(name);
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.maximumThreads = options_.maximumThreads;
    // Only the runtime's load is wrapped, so corruptedModel is not reported for a bad path or an
    // absent file.
    try {
        return mlrt::Model::load(path, configuration);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::corruptedModel(name, error.what());
    }
}

void StyleTTS2ModelStore::loadIfNeeded() {
    // Held through download and loading: a second caller waits and then finds the models present,
    // and model() blocks meanwhile.
    std::lock_guard lock(mutex_);
    if (models_.contains(Stage::textEncoder)) return;
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(options_.location);
    // Set before the models load, as bucketModel() needs the folder for its own files.
    repoDirectory_ = folder;
    logger_.info("Loading StyleTTS2 models from " + folder.string() + "…");
    const auto start = std::chrono::steady_clock::now();
    for (Stage stage : kLoadOrder) {
        models_[stage] = load(folder, fileName(stage), placement(stage, options_.computeUnits));
        logger_.info(std::string("Loaded ") + fileName(stage));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info(fmt::format("StyleTTS2 default models loaded in {:.2f}s", elapsed.count()));
}

// The pointer is copied under the lock, so it stays valid after the lock is released, even if
// unload() runs next.
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::model(Stage stage) const {
    std::lock_guard lock(mutex_);
    auto it = models_.find(stage);
    if (it == models_.end()) throw StyleTTS2Error::notInitialized();
    return it->second;
}

// Relies on the sizes being in ascending order, as the first fit is returned: 58 gives 64, 65
// gives 128, and 257 throws.
int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
    for (int t : StyleTTS2Constants::bucketTokenSizes) {
        if (t >= tokenCount) return t;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bertModel(int tokenCount) {
    return bucketModel(tokenCount, Stage::bert);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::samplerModel(int tokenCount) {
    return bucketModel(tokenCount, Stage::fusedDiffusionSampler);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bucketModel(int tokenCount, Stage stage) {
    // Must run before the lock is taken: model() locks the same mutex, which is not recursive. A
    // count of 57 stays with the default model, 58 goes on to the 64 bucket.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return model(stage);
    const int t = resolveBucket(tokenCount);
    std::lock_guard lock(mutex_);
    // Separate maps, because both stages use the same sizes as keys and would otherwise overwrite
    // each other.
    auto& cache = stage == Stage::bert ? bucketBert_ : bucketSampler_;
    if (auto it = cache.find(t); it != cache.end()) return it->second;
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    StyleTTS2ResourceDownloader::ensureBucket(options_.location.context, t, *repoDirectory_);
    const std::string name = bucketFileName(stage, t);
    // The same units placement() gives for these two stages.
    const auto units =
        options_.computeUnits == mlrt::ComputeUnits::cpuOnly ? mlrt::ComputeUnits::cpuOnly : mlrt::ComputeUnits::all;
    ModelPtr loaded = load(*repoDirectory_, name, units);
    logger_.info("Loaded " + name);
    // Stored only once loading has succeeded, so a failed fetch or load leaves no entry and the
    // next call tries again.
    cache[t] = loaded;
    return loaded;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

// Clearing models_ also removes the text encoder entry that loadIfNeeded() tests, so a later call
// loads the default models again.
void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    models_.clear();
    bucketBert_.clear();
    bucketSampler_.clear();
}

}  // namespace ossavin
