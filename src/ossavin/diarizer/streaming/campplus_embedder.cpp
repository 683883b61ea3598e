/*
 * Turns audio into one unit-length speaker vector by running two CAM++ models in sequence, and
 * finds, downloads and loads that pair. Samples go to the preprocessor as `waveform`, its
 * `features` array goes to the network as `feats`, and the network's `embedding` is checked and
 * scaled to length 1. The embedder is built from the loaded pair, and its mutex covers both
 * predictions, so concurrent calls on one embedder take turns.
 */
#include "ossavin/diarizer/streaming/campplus_embedder.h"

#include <cmath>
#include <string>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names_diarization.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

const AppLogger& campLogger() {
    static const AppLogger logger("CampPlus");
    return logger;
}

// Looks at the path itself without following a symbolic link, so a link to a folder does not count
// as one. A missing or unreadable path gives false through the error code instead of an exception.
bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// Loads `<name>.mlmodelc` from the folder on the given compute units. Finding only
// `<name>.mlpackage` changes nothing but the log: the call still ends in the not-found error.
std::shared_ptr<mlrt::Model> loadByName(const fs::path& folder, std::string_view name,
                                        mlrt::ComputeUnits computeUnits) {
    const std::string text(name);
    const fs::path compiled = folder / (text + ".mlmodelc");
    if (isDirectory(compiled)) {
        mlrt::ModelConfiguration configuration;
        configuration.computeUnits = computeUnits;
        return mlrt::Model::load(compiled, configuration);
    }
    // The error-code overload keeps a failed lookup from throwing a filesystem error in place of
    // the ASRError below.
    std::error_code ec;
    if (fs::exists(folder / (text + ".mlpackage"), ec))
        campLogger().warning("CAM++ model " + text +
                             " is present only as a package; packages are not read, only compiled model folders.");
    throw ASRError::processingFailed("CAM++ model not found: " + text);
}

// The multi-array output `name`, or the error.
mlrt::MultiArray arrayOutput(const mlrt::FeatureProvider& output, const char* name, const char* message) {
    auto value = output.featureValue(name);
    // The order matters: presence is tested before the value is dereferenced, and the type before
    // it is read as an array.
    if (!value || value->type() != mlrt::FeatureType::multiArray || !value->multiArrayValue().isValid())
        throw ASRError::processingFailed(message);
    return value->multiArrayValue();
}

}  // namespace

fs::path CampPlusModels::repositoryFolder(const DownloadContext& context) {
    // Joining an empty root with the folder name would give a relative path, and the cache would
    // then depend on the working directory.
    if (context.modelsRoot.empty())
        throw ASRError::processingFailed("The download context names no models folder for the CAM++ models.");
    return context.modelsRoot / folderName(Repo::campPlus);
}

bool CampPlusModels::modelsExist(const fs::path& folder) {
    return ModelCache::incompleteFiles(folder, ModelNames::CampPlus::requiredModels()).empty();
}

fs::path CampPlusModels::download(const DownloadContext& context, bool force,
                                  const DownloadProgressHandler& progressHandler) {
    repositoryFolder(context);  // refuses a context without a models folder
    return ModelHub::downloadRepository(context,
                                        {.repo = Repo::campPlus,
                                         .requiredFiles = ModelNames::CampPlus::requiredModels(),
                                         .family = "CAM++",
                                         .logCategory = "CampPlus",
                                         .detail = {},
                                         .variant = {},
                                         .fetch = {}},
                                        force, progressHandler);
}

CampPlusModels CampPlusModels::load(const fs::path& folder) {
    // The preprocessor is loaded first, so when both models are absent the error names the
    // preprocessor. No half-filled pair is ever returned.
    auto preprocessor = loadByName(folder, ModelNames::CampPlus::preprocessor, mlrt::ComputeUnits::cpuOnly);
    auto model = loadByName(folder, ModelNames::CampPlus::model, mlrt::ComputeUnits::cpuAndGPU);
    campLogger().info("Loaded CAM++ speaker-embedding models");
    return CampPlusModels{std::move(preprocessor), std::move(model)};
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadContext& context,
                                               const DownloadProgressHandler& progressHandler) {
    return load(download(context, false, progressHandler));
}

std::unique_ptr<CampPlusEmbedder> CampPlusEmbedder::load(const DownloadContext& context,
                                                         const DownloadProgressHandler& progressHandler) {
    return std::make_unique<CampPlusEmbedder>(CampPlusModels::downloadAndLoad(context, progressHandler));
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) const {
    if (audio.empty()) throw ASRError::processingFailed("CAM++ needs at least one sample of audio.");
    // The limit is inclusive: 16000 * 600 = 9,600,000 samples pass and one more is refused, before
    // any array is allocated.
    if (audio.size() > maxSamples)
        throw ASRError::processingFailed("CAM++ embeds at most " + std::to_string(maxSamples / 16000) +
                                         " s of audio at a time.");
    // Taken after the argument checks, so a refused call does not wait, and held until return,
    // which keeps the two predictions of one call together.
    std::lock_guard guard(lock_);
    mlrt::MultiArray waveform({1, static_cast<std::int64_t>(audio.size())}, mlrt::MultiArrayDataType::Float32);
    float* samples = waveform.dataAs<float>();
    // The preprocessor is fed samples on the signed 16-bit scale, still as floats: 0.5 becomes
    // 16384.
    for (std::size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * 32768.0f;

    const auto features = models_.preprocessor->prediction(mlrt::DictionaryFeatureProvider{{"waveform", waveform}});
    const mlrt::MultiArray feats = arrayOutput(*features, "features", "CAM++ preprocessor produced no `features`");
    const auto output = models_.model->prediction(mlrt::DictionaryFeatureProvider{{"feats", feats}});
    const mlrt::MultiArray values = arrayOutput(*output, "embedding", "CAM++ produced no `embedding`");
    // Checked before the count sizes the vector: a negative count would turn into a huge size in
    // the cast to size_t.
    if (values.count() < 1 || values.count() > maxEmbeddingValues)
        throw ASRError::processingFailed("CAM++ produced an embedding of " + std::to_string(values.count()) +
                                         " values.");

    std::vector<float> embedding(static_cast<std::size_t>(values.count()));
    float sum = 0;
    for (std::size_t i = 0; i < embedding.size(); ++i) {
        embedding[i] = static_cast<float>(values.value(static_cast<std::int64_t>(i)));
        sum += embedding[i] * embedding[i];
    }
    // One test on the sum covers every value, since a NaN or infinity carries into it. Finite
    // values whose squares overflow are refused too: 1e20 squared is beyond the float range.
    if (!std::isfinite(sum)) throw ASRError::processingFailed("CAM++ produced an embedding that is not finite.");
    const float norm = std::sqrt(sum);
    // Guards the division below, and also refuses vectors that are tiny but not exactly zero.
    // Otherwise (3, 4) has norm 5 and becomes (0.6, 0.8).
    if (norm <= 1e-9f) throw ASRError::processingFailed("CAM++ produced an all-zero embedding.");
    for (float& v : embedding) v /= norm;
    return embedding;
}

std::vector<float> CampPlusEmbedder::embed(const fs::path& audioFile) const {
    // The lock must not be taken here: the span overload locks the same non-recursive mutex. File
    // conversion therefore runs outside the lock.
    return embed(AudioConverter().resampleAudioFile(audioFile));
}

// Does no normalising of its own, so the result is a cosine only for unit vectors such as those
// from embed: (0.6, 0.8) with (1, 0) gives 0.6. Two empty spans count as equal in length and give
// 0.
std::optional<float> CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return std::nullopt;
    float sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace ossavin
