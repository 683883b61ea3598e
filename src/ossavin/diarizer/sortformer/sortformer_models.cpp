/*
 * Loads the main diarization model from a local folder or through the model hub, and runs it one
 * chunk at a time on input arrays allocated once. Both load paths choose compute units, time the
 * work and end in the same constructor, which validates the configuration and derives the array
 * shapes and the output limits from it. Each run refills those shared arrays, calls the model, and
 * copies its outputs into plain float vectors after checking their size against the limits.
 * Because the arrays are shared between runs, two runs on one object must not overlap.
 */
#include "ossavin/diarizer/sortformer/sortformer_models.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ossavin/download/model_hub.h"
#include "ossavin/download/repo.h"
#include "ossavin/ml/ane_memory_utils.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/system_info.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// Built on first use, so it doesn't depend on the initialization order of other static objects;
// the language makes that first construction thread-safe.
const AppLogger& sortformerModelsLogger() {
    static const AppLogger logger("SortformerModels");
    return logger;
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

// The steady clock never goes backwards, so a change to the system time during a long load can't
// distort the duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* variantCaseName(ModelNames::Sortformer::Variant variant) {
    using ModelNames::Sortformer::Variant;
    // There is no default case, which lets a compiler warn when an enumerator is added. Without a
    // case of its own, a new variant would be reported as efficientV2_1 by the final return.
    switch (variant) {
        case Variant::fastV2: return "fastV2";
        case Variant::fastV2_1: return "fastV2_1";
        case Variant::balancedV2: return "balancedV2";
        case Variant::balancedV2_1: return "balancedV2_1";
        case Variant::highContextV2: return "highContextV2";
        case Variant::highContextV2_1: return "highContextV2_1";
        case Variant::efficientV2_1: break;
    }
    return "efficientV2_1";
}

// A whole base-10 integer: optional sign, at least one digit, nothing else.
std::optional<std::int64_t> wholeNumber(const std::string& text) {
    // A signed 64-bit value needs at most 20 characters including its sign, so 24 leaves room for
    // a few leading zeros while bounding the scan.
    if (text.empty() || text.size() > 24) return std::nullopt;
    std::size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    // strtoll would skip leading spaces and stop quietly at trailing text, so the digits are
    // checked first: "+12" gives 12, while " 12", "12a" and a lone "-" give nothing.
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return std::nullopt;
    // strtoll sets errno on overflow but doesn't clear it on success, so an older ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

mlrt::MultiArray allocate(const mlrt::Shape& shape, mlrt::MultiArrayDataType type) {
    return ANEMemoryUtils::createAlignedArray(shape, type, true);
}

// Copies as many values as fit and zeroes the rest, so nothing from the previous run stays in a
// reused array. With 6 slots and 4 source values, the last 2 slots become 0; source values beyond
// the array's count are not copied. The array must hold Float32.
void fill(mlrt::MultiArray& array, std::span<const float> source) {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(array.count()), source.size());
    float* out = array.dataAs<float>();
    std::copy_n(source.data(), n, out);  // an empty source may have no data pointer
    std::fill(out + n, out + array.count(), 0.0f);
}

// Refuses a value outside 0 to 2147483647 before narrowing it, since the cast would otherwise hand
// the model a different length. The name only serves the error message.
void storeLength(mlrt::MultiArray& array, std::int64_t value, const char* name) {
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max())
        throw SortformerError::inferenceFailed(std::string(name) + " does not fit a 32-bit length");
    array.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(value);
}

// The array under the first name that holds one of `type`, or none.
std::optional<mlrt::MultiArray> output(const mlrt::DictionaryFeatureProvider& outputs,
                                       std::initializer_list<const char*> names, mlrt::MultiArrayDataType type) {
    // Earlier names take precedence, but a name that is absent or holds an invalid array or
    // another type is passed over rather than treated as an error. The caller decides whether
    // finding none is fatal.
    for (const char* name : names) {
        const auto value = outputs.featureValue(name);
        if (!value) continue;
        const mlrt::MultiArray& array = value->multiArrayValue();
        if (array.isValid() && array.dataType() == type) return array;
    }
    return std::nullopt;
}

// All values of an array in row-major order as floats, refusing more than `limit`.
std::vector<float> floats(const mlrt::MultiArray& array, std::int64_t limit, const char* name) {
    // Checked before the copy is allocated, so an unexpectedly large output costs no extra memory.
    if (array.count() > limit)
        throw SortformerError::inferenceFailed(std::string(name) + " holds more than " + std::to_string(limit) +
                                               " values");
    // Copying into a fresh Float32 array converts other element types, such as the Float16
    // embeddings, and lets the values be read straight through one pointer.
    mlrt::MultiArray dense(array.shape(), mlrt::MultiArrayDataType::Float32);
    dense.copyFrom(array);
    const float* data = dense.dataAs<float>();
    return {data, data + dense.count()};
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<mlrt::Model> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration), preEncoderDims_(config.preEncoderDims) {
    // Must come before the sizes are used as a divisor and as array shapes below.
    SortformerSettings::validate(config);
    const std::int64_t melFrames = SortformerSettings::chunkMelFrames(config);
    // Rounds up, so a partly filled group of mel frames still counts as one encoder frame: with a
    // factor of 8, 112 mel frames give 14 and 113 give 15.
    const std::int64_t chunkFrames = (melFrames + config.subsamplingFactor - 1) / config.subsamplingFactor;
    // One value per speaker for every frame of cache, FIFO and chunk together. With 4 speakers,
    // 188 cache frames, 40 FIFO frames and 14 chunk frames the limit is 4 × 242 = 968.
    maxPredictions_ = std::int64_t{config.numSpeakers} * (config.spkcacheLen + config.fifoLen + chunkFrames);
    maxEmbeddings_ = std::int64_t{config.preEncoderDims} * chunkFrames;
    chunkArray_ = allocate({1, melFrames, config.melFeatures}, mlrt::MultiArrayDataType::Float32);
    fifoArray_ = allocate({1, config.fifoLen, config.preEncoderDims}, mlrt::MultiArrayDataType::Float32);
    spkcacheArray_ = allocate({1, config.spkcacheLen, config.preEncoderDims}, mlrt::MultiArrayDataType::Float32);
    chunkLengthArray_ = allocate({1}, mlrt::MultiArrayDataType::Int32);
    fifoLengthArray_ = allocate({1}, mlrt::MultiArrayDataType::Int32);
    spkcacheLengthArray_ = allocate({1}, mlrt::MultiArrayDataType::Int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<mlrt::ComputeUnits> computeUnits) {
    const AppLogger& log = sortformerModelsLogger();
    log.info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    mlrt::ModelConfiguration configuration;
    // An explicit choice by the caller wins over the recommendation.
    configuration.computeUnits = computeUnits.value_or(recommendedComputeUnits(config));
    auto model = mlrt::Model::load(mainModelPath, configuration);
    log.info("Loaded main Sortformer model (computeUnits=" +
             std::to_string(static_cast<int>(configuration.computeUnits)) + ")");
    const double elapsed = secondsSince(start);
    log.info("Models loaded in " + secondsText(elapsed) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHub(const DownloadContext& context, const SortformerConfig& config,
                                               const std::optional<fs::path>& cacheDirectory,
                                               std::optional<mlrt::ComputeUnits> computeUnits,
                                               const DownloadProgressHandler& progressHandler) {
    const AppLogger& log = sortformerModelsLogger();
    log.info("Loading Sortformer models from the model hub...");
    const auto start = std::chrono::steady_clock::now();
    // The bundle's file name is derived from the variant, so a configuration without one is
    // refused before the hub is asked for anything. load() takes a path instead and has no such
    // requirement.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    SortformerSettings::validate(config);
    const fs::path directory = cacheDirectory.value_or(context.modelsRoot);
    const std::string file = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
    log.info("Downloading Sortformer models from the model hub from bundle: " + file + "...");
    auto model = loadRepositoryModel(context, directory, file, computeUnits.value_or(recommendedComputeUnits(config)),
                                     progressHandler);
    if (!model) throw SortformerError::modelLoadFailed("Failed to load Sortformer models from the model hub");
    // Counts from the start of the call, so any download time is included in the duration stored
    // with the models.
    const double elapsed = secondsSince(start);
    log.info("Sortformer models loaded from the model hub in " + secondsText(elapsed) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

std::shared_ptr<mlrt::Model> SortformerModels::loadRepositoryModel(const DownloadContext& context,
                                                                   const fs::path& directory, const std::string& file,
                                                                   mlrt::ComputeUnits computeUnits,
                                                                   const DownloadProgressHandler& progressHandler) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // The loader lambda holds the local configuration by reference, so it may only be called while
    // this function is running. A result without the requested file becomes a null pointer, which
    // loadFromHub() turns into modelLoadFailed.
    auto models = ModelHub::loadModels(
        context, Repo::sortformer, {file}, directory,
        [&](const fs::path& folder) { return mlrt::Model::load(folder, configuration); }, file, DownloadConfig{},
        progressHandler);
    const auto found = models.find(file);
    return found == models.end() ? nullptr : found->second;
}

mlrt::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                             std::uint64_t physicalMemoryBytes) {
    using ModelNames::Sortformer::ModelPrecision;
    using ModelNames::Sortformer::Variant;
    // An absent variant equals neither value, so it counts as not high-context and gets all units.
    // Past the next check the variant is therefore known to be set, which makes dereferencing it
    // for the warning valid.
    const bool highContext =
        config.modelVariant == Variant::highContextV2 || config.modelVariant == Variant::highContextV2_1;
    if (!highContext || config.precision != ModelPrecision::fp16) return mlrt::ComputeUnits::all;
    // Measured in units of 2^30 bytes with 8 itself included: 8589934592 bytes is 8.0 and gets all
    // units, while 6442450944 bytes is 6.0 and gets the CPU only.
    const double gib = static_cast<double>(physicalMemoryBytes) / static_cast<double>(std::uint64_t{1} << 30);
    if (gib >= 8.0) return mlrt::ComputeUnits::all;
    char memory[32];
    std::snprintf(memory, sizeof memory, "%.1f", gib);
    sortformerModelsLogger().warning(std::string("Loading large fp16 ") + variantCaseName(*config.modelVariant) +
                                     " head on a " + memory +
                                     "GB host with CPU-only compute units to keep the model build short. Use the "
                                     "palettized precision for the smaller build, or pass compute units explicitly "
                                     "to override.");
    return mlrt::ComputeUnits::cpuOnly;
}

mlrt::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    return recommendedComputeUnits(config, SystemInfo::readHostFacts().physicalMemory);
}

// load() and loadFromHub() build their own configurations, so a change here doesn't reach the
// models they load.
mlrt::ModelConfiguration SortformerModels::defaultConfiguration(bool onCI) {
    mlrt::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = onCI ? mlrt::ComputeUnits::cpuAndNeuralEngine : mlrt::ComputeUnits::all;
    return configuration;
}

mlrt::ModelConfiguration SortformerModels::defaultConfiguration() {
    // Only the variable's presence counts, so CI=false also selects the CI setting.
    return defaultConfiguration(std::getenv("CI") != nullptr);
}

// All or nothing: one missing key or one value that isn't a whole number gives no result, so a
// caller never sees a partly filled geometry.
std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    const auto& metadata = mainModel_->description().userMetadata;
    std::int64_t values[5];
    // The values are passed on by position, so this order must stay in step with the fields of
    // EmbeddedConfig.
    const char* keys[] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len"};
    for (int i = 0; i < 5; ++i) {
        const auto found = metadata.find(keys[i]);
        if (found == metadata.end()) return std::nullopt;
        const auto value = wholeNumber(found->second);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo,
                                                                 std::int64_t fifoLength) const {
    // The method is const to its callers but overwrites the input arrays, so callers have to
    // serialize runs on the same object.
    auto& self = const_cast<SortformerModels&>(*this);
    fill(self.chunkArray_, chunk);
    fill(self.fifoArray_, fifo);
    fill(self.spkcacheArray_, spkcache);
    // The arrays are zero-padded to full size, so these lengths are what tells the model how many
    // entries are real. A length that can't be stored throws before the model runs.
    storeLength(self.chunkLengthArray_, chunkLength, "chunk_lengths");
    storeLength(self.fifoLengthArray_, fifoLength, "fifo_lengths");
    storeLength(self.spkcacheLengthArray_, spkcacheLength, "spkcache_lengths");
    const mlrt::DictionaryFeatureProvider inputs{
        {"chunk", chunkArray_},       {"chunk_lengths", chunkLengthArray_},
        {"spkcache", spkcacheArray_}, {"spkcache_lengths", spkcacheLengthArray_},
        {"fifo", fifoArray_},         {"fifo_lengths", fifoLengthArray_}};
    const auto outputs = mainModel_->prediction(inputs);

    using Type = mlrt::MultiArrayDataType;
    MainModelOutput result;
    const auto preds = output(*outputs, {"speaker_preds_out", "speaker_preds"}, Type::Float32);
    if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    result.predictions = floats(*preds, maxPredictions_, "speaker_preds");

    std::optional<std::int64_t> length;
    // Looks up one name at a time, so an empty array under the first name still lets the second be
    // tried.
    for (const char* name : {"chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths"}) {
        const auto array = output(*outputs, {name}, Type::Int32);
        if (array && array->count() >= 1) {
            length = array->dataAs<std::int32_t>()[0];
            break;
        }
    }
    if (!length)
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");

    auto embs = output(*outputs, {"chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs"}, Type::Float32);
    // Float32 is preferred under either name; Float16 is accepted only under this one and is
    // widened by floats() below.
    if (!embs) embs = output(*outputs, {"chunk_pre_encoder_embs_out"}, Type::Float16);
    if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    result.chunkEmbeddings = floats(*embs, maxEmbeddings_, "chunk_pre_encoder_embs");
    // A length beyond what the model returned cannot be honoured.
    const auto frames = static_cast<std::int64_t>(result.chunkEmbeddings.size()) / preEncoderDims_;
    // With 512 values per frame, 7168 embedding values make 14 frames, so a reported length of 20
    // becomes 14 and a negative one becomes 0. Readers can then take chunkLength whole frames
    // without running past the embeddings.
    result.chunkLength = std::clamp<std::int64_t>(*length, 0, frames);
    return result;
}

}  // namespace ossavin
