/*
 * Loads a speaker diarization graph with its weight files and runs it on one chunk of mel features
 * at a time. The download path and the plain directory path meet in one loader, which checks the
 * graph's shapes against the configuration before the constructor allocates the working arrays. A
 * run validates the streaming state, overwrites those shared arrays and passes them to a common
 * prediction step, which copies the outputs into plain float vectors. The streaming state is only
 * read here, so the caller has to advance it from the returned predictions and embeddings.
 */
#include "ossavin/diarizer/nemotron3/nemotron3_models.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "base/fs/files.h"
#include "mlrt/array/half.h"
#include "mlrt/array/model_error.h"
#include "mlrt/model/feature_provider.h"
#include "mlrt/ops/blas_library.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names_diarization.h"
#include "ossavin/download/repo.h"
#include "ossavin/ml/ane_memory_utils.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

using Nemotron3Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a load or a prediction
// cannot distort the result.
double secondsSince(Nemotron3Clock::time_point start) {
    return std::chrono::duration<double>(Nemotron3Clock::now() - start).count();
}

// The function-local static is built on first use, and only once even if several threads get here
// together.
const AppLogger& nemotron3ModelsLogger() {
    static const AppLogger logger("Nemotron3Models");
    return logger;
}

std::string nemotron3ShapeText(const mlrt::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// The model's feature `name` must exist and take `expected` as its shape:
// as its fixed shape, or within its flexible (ranged or enumerated) shapes.
// An output without a declared shape is checked when it is read.
void requireGeometry(const mlrt::FeatureDescription* feature, const char* name, const mlrt::Shape& expected,
                     bool shapeOptional = false) {
    // Only an existing feature without a declared shape is let through. A missing one is still an
    // error, even when its shape is optional, because callers pass the lookup's result straight in
    // without a null check.
    if (shapeOptional && feature && feature->shape.empty()) return;
    if (!feature) throw Nemotron3Error::modelLoadFailed(std::string("The model has no feature \"") + name + "\".");
    if (feature->shape == expected) return;
    // Without a flexible constraint the exact comparison above was the only chance, so a differing
    // fixed shape goes straight to the final error.
    if (feature->shapeConstraint.kind != mlrt::ShapeConstraint::Kind::unspecified) {
        try {
            feature->validateShape(expected);
            return;
        } catch (const mlrt::ModelError& e) {
            // The runtime's own error is rethrown as a load failure that also names the feature
            // and the shape the configuration asked for.
            throw Nemotron3Error::modelLoadFailed(std::string("The model's \"") + name +
                                                  "\" does not take the configuration's shape " +
                                                  nemotron3ShapeText(expected) + ": " + e.what());
        }
    }
    throw Nemotron3Error::modelLoadFailed(std::string("The model's \"") + name + "\" has shape " +
                                          nemotron3ShapeText(feature->shape) + ", the configuration expects " +
                                          nemotron3ShapeText(expected) + ".");
}

// The caller must make sure that `bytes` holds at least `count` floats, since the copy is not
// checked here. Copying with memcpy avoids reading floats through a char pointer of unknown
// alignment; the values are taken in the host's byte order.
std::vector<float> floatsOfFile(const std::string& bytes, std::size_t count) {
    std::vector<float> values(count);
    std::memcpy(values.data(), bytes.data(), count * sizeof(float));
    return values;
}

// Copies `source` row by row into the float array `target` ([1, rows,
// width], rows possibly padded to the aligned stride), zero-filling the
// rest; a source longer than the array is refused.
void copyPadded(std::span<const float> source, mlrt::MultiArray& target, const char* what) {
    const std::int64_t count = target.count();
    if (static_cast<std::int64_t>(source.size()) > count)
        throw Nemotron3Error::invalidState(std::string(what) + " holds " + std::to_string(source.size()) +
                                           " values, more than its input's " + std::to_string(count) + ".");
    const mlrt::Shape& shape = target.shape();
    const std::int64_t width = shape.back();
    // The distance between row starts can exceed the width in an aligned array. With a width of 3
    // and a row stride of 16, source value 3 opens row 1 and lands at offset 16, not at offset 3.
    const std::int64_t rowStride = shape.size() >= 2 ? target.strides()[shape.size() - 2] : width;
    float* out = target.dataAs<float>();
    // The arrays are reused from chunk to chunk, so everything is cleared first; otherwise a
    // shorter source would leave rows of the previous chunk behind it. The row padding is cleared
    // along with the values.
    std::memset(target.data(), 0, target.storageBytes());
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(source.size()); at += width) {
        // The last row may be partial: 7 values at a width of 3 are copied as 3, 3 and 1, and the
        // rest of that row stays zero.
        const std::int64_t n = std::min<std::int64_t>(width, static_cast<std::int64_t>(source.size()) - at);
        std::copy_n(source.data() + at, n, out + (at / width) * rowStride);
    }
}

// The array must be an Int32 one with at least one element. The narrowing loses nothing for the
// lengths passed here, because checkState has already bounded them by int-sized configuration
// limits.
void setLength(mlrt::MultiArray& array, std::int64_t value) {
    array.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(value);
}

// Counts logical elements and ignores strides, so row padding is not included. A zero dimension
// gives 0, and an empty shape gives 1.
std::int64_t denseCount(const mlrt::Shape& shape) {
    std::int64_t count = 1;
    for (std::int64_t d : shape) count *= d;
    return count;
}

}  // namespace

// Working arrays held through a shared pointer, which is how the const run methods can write to
// them and why copies of the model see the same storage. Which members are valid depends on the
// graph form: the packed arrays exist only for the split graph, `embs` only for the monolithic
// one.
struct Nemotron3Models::Buffers {
    mlrt::MultiArray chunk, chunkLength, spkcache, spkcacheLength, fifo, fifoLength;
    mlrt::MultiArray packed, attnBias, outputMask;
    mlrt::MultiArray preds, hires, embs;
    mlrt::PredictionOptions options;
};

// Allocates every array from the configuration alone, so loadGraph has to compare the model's
// shapes with that same configuration first. The body reads `config_` because the parameter has
// already been moved from.
Nemotron3Models::Nemotron3Models(Nemotron3Config config, std::shared_ptr<mlrt::Model> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : config_(std::move(config)),
      model_(std::move(model)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)),
      compilationDuration_(compilationDuration),
      buffers_(std::make_shared<Buffers>()) {
    const Nemotron3Config& c = config_;
    // C is the number of encoder frames in a chunk, T the rows of the whole sequence, D the
    // embedding width and S the number of speakers; the later methods use the same letters.
    const std::int64_t C = c.chunkEncFrames(), T = c.packedFrames(), D = c.preEncoderDims, S = c.numSpeakers;
    const auto f32 = mlrt::MultiArrayDataType::Float32;
    const auto i32 = mlrt::MultiArrayDataType::Int32;
    const auto f16 = mlrt::MultiArrayDataType::Float16;
    Buffers& b = *buffers_;
    // The chunk input is counted in mel frames, hence encoder frames times the subsampling factor:
    // 10 encoder frames at a factor of 8 need 80 mel rows.
    b.chunk = ANEMemoryUtils::createAlignedArray({1, C * c.subsamplingFactor, c.melFeatures}, f32, true);
    b.spkcache = ANEMemoryUtils::createAlignedArray({1, c.spkcacheLen, D}, f32, true);
    b.fifo = ANEMemoryUtils::createAlignedArray({1, c.fifoLen, D}, f32, true);
    b.chunkLength = ANEMemoryUtils::createAlignedArray({1}, i32, true);
    b.spkcacheLength = ANEMemoryUtils::createAlignedArray({1}, i32, true);
    b.fifoLength = ANEMemoryUtils::createAlignedArray({1}, i32, true);
    if (c.splitGraph) {
        b.packed = ANEMemoryUtils::createAlignedArray({1, T, D}, f32, true);
        // runSplit fills these two by plain index from 0 to T - 1, without looking at strides, so
        // they must stay contiguous. Allocating them with row padding would put the values in the
        // wrong places.
        b.attnBias = mlrt::MultiArray({1, 1, 1, T}, f32);
        b.outputMask = mlrt::MultiArray({1, T, 1}, f32);
    }
    // The outputs are 16-bit floats and are widened by floats() on readback. The keys used for the
    // backings must equal the graph's output names, which loadGraph has looked up under the same
    // strings.
    b.preds = mlrt::MultiArray({1, T, S}, f16);
    b.hires = mlrt::MultiArray({1, T * c.upsampleFactor, S}, f16);
    b.options.outputBackings.emplace("speaker_preds", b.preds);
    b.options.outputBackings.emplace("speaker_preds_10ms", b.hires);
    // A split graph does not return embeddings, so `embs` stays invalid there and no backing is
    // registered for it.
    if (!c.splitGraph) {
        b.embs = mlrt::MultiArray({1, C, D}, f16);
        b.options.outputBackings.emplace("chunk_pre_encode_embs", b.embs);
    }
}

fs::path Nemotron3Models::repositoryDirectory(const fs::path& cacheDirectory) {
    return cacheDirectory / folderName(Repo::nemotron3Diarization);
}

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      mlrt::ComputeUnits computeUnits) {
    return loadGraph(config, directory / config.modelFileName, directory, computeUnits);
}

// Common end of both public loaders. Everything that can be wrong with the files is reported from
// here as an exception, so a constructed object has a graph, a silence embedding of D floats and,
// for the split form, a projection of the full size.
Nemotron3Models Nemotron3Models::loadGraph(const Nemotron3Config& config, const fs::path& modelURL,
                                           const fs::path& directory, mlrt::ComputeUnits computeUnits) {
    config.validate();
    const auto start = Nemotron3Clock::now();
    // With an error code, a path that cannot be examined counts as not found instead of raising a
    // filesystem exception.
    std::error_code ignored;
    if (!fs::exists(modelURL, ignored)) {
        fs::path package = modelURL;
        package.replace_extension("mlpackage");
        if (!fs::exists(package, ignored))
            throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                                  modelURL.parent_path().string());
        // The runtime reports packages, which it cannot compile, itself.
        mlrt::ModelConfiguration packageConfiguration;
        packageConfiguration.computeUnits = computeUnits;
        mlrt::Model::load(package, packageConfiguration);
    }
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    std::shared_ptr<mlrt::Model> model = mlrt::Model::load(modelURL, configuration);

    // The model's embedded geometry must be the configuration's: a chunk,
    // cache or FIFO of another size would be cut or padded silently.
    const mlrt::ModelDescription& description = model->description();
    const std::int64_t C = config.chunkEncFrames(), T = config.packedFrames(), D = config.preEncoderDims,
                       S = config.numSpeakers;
    // The split graph sees only the packed sequence, so its inputs can confirm no more than T and
    // D. The monolithic graph exposes the chunk, cache and FIFO sizes one by one, and each is
    // compared.
    if (config.splitGraph) {
        requireGeometry(description.input("packed"), "packed", {1, T, D});
        requireGeometry(description.input("attn_bias"), "attn_bias", {1, 1, 1, T});
        requireGeometry(description.input("output_mask"), "output_mask", {1, T, 1});
    } else {
        requireGeometry(description.input("chunk"), "chunk", {1, C * config.subsamplingFactor, config.melFeatures});
        requireGeometry(description.input("spkcache"), "spkcache", {1, config.spkcacheLen, D});
        requireGeometry(description.input("fifo"), "fifo", {1, config.fifoLen, D});
        requireGeometry(description.output("chunk_pre_encode_embs"), "chunk_pre_encode_embs", {1, C, D}, true);
    }
    requireGeometry(description.output("speaker_preds"), "speaker_preds", {1, T, S}, true);
    requireGeometry(description.output("speaker_preds_10ms"), "speaker_preds_10ms", {1, T * config.upsampleFactor, S},
                    true);

    const std::string silenceName(ModelNames::Nemotron3::silenceEmbeddingFile);
    std::optional<std::string> silence;
    // An unreadable file is treated like an absent one, so both end in the same load error with
    // the file name and the directory.
    try {
        silence = base::fs::readRegularFile(directory / silenceName, maxSilenceEmbeddingBytes);
    } catch (const std::exception&) {
        silence.reset();
    }
    if (!silence) throw Nemotron3Error::modelLoadFailed("Missing " + silenceName + " in " + directory.string());
    const std::size_t silenceCount = silence->size() / sizeof(float);
    // The embedding must be exactly one row of D floats, as wide as the cache rows it is used
    // with.
    if (static_cast<std::int64_t>(silenceCount) != config.preEncoderDims)
        throw Nemotron3Error::modelLoadFailed(silenceName + " has " + std::to_string(silenceCount) +
                                              " floats, expected " + std::to_string(config.preEncoderDims));
    std::vector<float> silenceEmbedding = floatsOfFile(*silence, silenceCount);

    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        const std::string projectionName(ModelNames::Nemotron3::preEncodeProjectionFile);
        // The projection maps F × M stacked mel values to D dimensions.
        const std::uintmax_t expectedBytes = static_cast<std::uintmax_t>(config.subsamplingFactor) *
                                             config.melFeatures * config.preEncoderDims * sizeof(float);
        std::optional<std::string> bytes;
        try {
            bytes = base::fs::readRegularFile(directory / projectionName, expectedBytes);
        } catch (const std::exception&) {
            bytes.reset();
        }
        // The size has to match exactly, because the matrix product in runSplit reads the full
        // matrix through a bare pointer and has no length to check against.
        if (!bytes || bytes->size() != expectedBytes)
            throw Nemotron3Error::modelLoadFailed("Split-graph mode requires " + projectionName + " ([" +
                                                  std::to_string(config.subsamplingFactor * config.melFeatures) + "," +
                                                  std::to_string(config.preEncoderDims) + "] fp32) in " +
                                                  directory.string());
        projection = floatsOfFile(*bytes, expectedBytes / sizeof(float));
    }
    // The time covers the model load, the shape checks and the reading of the weight files.
    // Downloads are not part of it, as they finish before loadGraph is called. This value is what
    // compilationDuration() returns.
    const double duration = secondsSince(start);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", duration);
    nemotron3ModelsLogger().info(std::string("Loaded Nemotron 3 diarization model in ") + seconds + "s");
    return Nemotron3Models(config, std::move(model), std::move(silenceEmbedding), std::move(projection), duration);
}

// Works in the order discard, fill, load, stamp. A cache that carried the current stamp gets a
// second attempt from an empty folder if loading fails; files fetched into a fresh folder do not,
// and their error goes to the caller.
Nemotron3Models Nemotron3Models::loadFromHuggingFace(const DownloadContext& context, const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     mlrt::ComputeUnits computeUnits,
                                                     const DownloadProgressHandler& progressHandler) {
    // An invalid configuration is refused before the lock is taken and before any cached file is
    // deleted or downloaded.
    config.validate();
    const fs::path baseDirectory = cacheDirectory.value_or(context.modelsRoot);
    const fs::path repository = repositoryDirectory(baseDirectory);
    const std::string remoteModel = config.hubSubdirectory() + "/" + config.modelFileName;
    const fs::path modelLocation = repository / remoteModel;
    const fs::path stampPath = repository / std::string(ModelNames::Nemotron3::weightsVersionFile);
    const std::string release(ModelNames::Nemotron3::weightsVersion);
    constexpr std::uintmax_t maxStampBytes = 4096;

    // Checking, filling, loading and stamping the folder is one step for
    // every other loader of this repository in the process.
    FolderLock folderLock(repository);

    // Returns the stamp without surrounding white space, which is needed for the comparison
    // because the stamp is written with a line break: "abc\n" reads back as "abc". A missing or
    // unreadable file gives no value, which compares unequal to every release.
    auto readStamp = [&]() -> std::optional<std::string> {
        try {
            std::optional<std::string> text = base::fs::readRegularFile(stampPath, maxStampBytes);
            if (!text) return std::nullopt;
            const std::size_t first = text->find_first_not_of(" \t\r\n");
            if (first == std::string::npos) return std::string();
            return text->substr(first, text->find_last_not_of(" \t\r\n") - first + 1);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    std::error_code ignored;
    // Deletes the whole repository folder unless its stamp equals the current release; a missing
    // or unreadable stamp counts as a mismatch. One stamp covers the folder, so the files of all
    // model variants in it go together.
    auto discardStale = [&] {
        if (!fs::exists(repository, ignored)) return;
        const std::optional<std::string> tag = readStamp();
        if (tag && *tag == release) return;
        // Only a tag of our own form is repeated in the log.
        const bool printable = tag && tag->size() <= 64 && std::all_of(tag->begin(), tag->end(), [](char ch) {
                                   // The cast matters because isalnum is undefined for negative
                                   // values, which a plain char from an arbitrary file can have.
                                   return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.';
                               });
        nemotron3ModelsLogger().info("Cached Nemotron 3 models are from " +
                                     (!tag        ? std::string("an earlier release")
                                      : printable ? *tag
                                                  : std::string("an unknown release")) +
                                     "; replacing with " + release + ".");
        fs::remove_all(repository);
    };
    // Fetches only what is absent, so with a complete folder it needs no network. A stamped cache
    // filled for one variant can gain another variant's subdirectory or the projection file here
    // without losing what it holds.
    auto fill = [&] {
        // Either of the two files is taken as proof that the model is present; the download starts
        // only when both are absent.
        if (!fs::exists(modelLocation / "coremldata.bin", ignored) &&
            !fs::exists(modelLocation / "model.mil", ignored)) {
            nemotron3ModelsLogger().info("Downloading " + remoteModel + " from " +
                                         std::string(remotePath(Repo::nemotron3Diarization)) + "...");
            ModelHub::downloadSubdirectory(context, Repo::nemotron3Diarization, remoteModel, repository,
                                           DownloadConfig{}, progressHandler);
        }
        std::set<std::string> missing;
        missing.insert(std::string(ModelNames::Nemotron3::silenceEmbeddingFile));
        if (config.splitGraph) missing.insert(std::string(ModelNames::Nemotron3::preEncodeProjectionFile));
        std::erase_if(missing, [&](const std::string& name) { return fs::exists(repository / name, ignored); });
        // Each missing weight file is fetched by name from the repository root.
        for (const std::string& name : missing)
            ModelHub::download(context, Repo::nemotron3Diarization, baseDirectory, name);
    };
    // The stamp is written after loadGraph has returned, so a folder whose load threw is not
    // marked as good. Failing to write it does not fail the load, since the models are already in
    // memory.
    auto loadAndStamp = [&] {
        Nemotron3Models models = loadGraph(config, modelLocation, repository, computeUnits);
        try {
            base::fs::writeAtomically(stampPath, release + "\n");
        } catch (const std::exception&) {
            // An unstamped cache is only checked and refilled on the next load.
        }
        return models;
    };

    discardStale();
    // Read after the stale check and before filling: true means that the folder survived from an
    // earlier successful load, false that it was absent or has just been deleted.
    const bool wasStamped = readStamp() == release;
    fill();
    try {
        return loadAndStamp();
    } catch (const Nemotron3Error&) {
        // Without an earlier stamp, the files that failed were fetched by this very call, so they
        // are not fetched a second time and the error is passed on.
        if (!wasStamped) throw;
    } catch (const mlrt::ModelError&) {
        if (!wasStamped) throw;
    }
    nemotron3ModelsLogger().info("The cached Nemotron 3 models failed to load; fetching them again.");
    // Removing the folder also removes its stamp. If the second load fails too, its error reaches
    // the caller and the folder stays unstamped, so the next call starts by deleting it.
    fs::remove_all(repository);
    fill();
    return loadAndStamp();
}

// Guards the unchecked pointer copies in run and runSplit, and so has to be called before either
// touches the shared arrays. It modifies nothing, and a refused chunk leaves the state as it was.
void Nemotron3Models::checkState(const Nemotron3StreamingState& state, std::int64_t chunkLength,
                                 const Nemotron3Config& config) const {
    // The arrays were sized from the configuration given at load time. A caller's configuration is
    // accepted only if these sizes agree, and the run methods then compute with the stored one.
    if (config.chunkEncFrames() != config_.chunkEncFrames() || config.spkcacheLen != config_.spkcacheLen ||
        config.fifoLen != config_.fifoLen || config.preEncoderDims != config_.preEncoderDims ||
        config.numSpeakers != config_.numSpeakers || config.splitGraph != config_.splitGraph)
        throw Nemotron3Error::invalidState("the configuration differs from the one the model was loaded with");
    const std::int64_t D = config_.preEncoderDims;
    // The state's arrays must have full capacity whatever their valid lengths are; those lengths
    // are checked separately below.
    if (static_cast<std::int64_t>(state.spkcache.size()) != std::int64_t{config_.spkcacheLen} * D ||
        static_cast<std::int64_t>(state.fifo.size()) != std::int64_t{config_.fifoLen} * D)
        throw Nemotron3Error::invalidState("the state's cache or FIFO does not have its configured size");
    if (state.spkcacheLength < 0 || state.spkcacheLength > config_.spkcacheLen || state.fifoLength < 0 ||
        state.fifoLength > config_.fifoLen)
        throw Nemotron3Error::invalidState("the state's cache or FIFO length is out of range");
    if (chunkLength < 0 || chunkLength > config_.chunkMelFrames())
        throw Nemotron3Error::invalidState("chunk length " + std::to_string(chunkLength) + " is outside 0..." +
                                           std::to_string(config_.chunkMelFrames()));
}

// Feeds the cache, FIFO and chunk at full capacity and lets the three length inputs tell the graph
// how much of each is valid.
Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) const {
    checkState(state, chunkLength, config);
    const auto start = Nemotron3Clock::now();
    Buffers& b = *buffers_;
    copyPadded(chunk, b.chunk, "The chunk");
    copyPadded(state.spkcache, b.spkcache, "The speaker cache");
    copyPadded(state.fifo, b.fifo, "The FIFO");
    setLength(b.chunkLength, chunkLength);
    setLength(b.spkcacheLength, state.spkcacheLength);
    setLength(b.fifoLength, state.fifoLength);
    mlrt::DictionaryFeatureProvider input;
    input.set("chunk", b.chunk);
    input.set("chunk_lengths", b.chunkLength);
    input.set("spkcache", b.spkcache);
    input.set("spkcache_lengths", b.spkcacheLength);
    input.set("fifo", b.fifo);
    input.set("fifo_lengths", b.fifoLength);
    Output output;
    output.inputPrepSeconds = secondsSince(start);
    // Rounds up, so a partly filled last encoder frame still counts: with a factor of 8, 17 mel
    // frames give (17 + 7) / 8 = 3, while 16 give 2.
    output.chunkLength = (chunkLength + config_.subsamplingFactor - 1) / config_.subsamplingFactor;
    return predict(input, std::move(output), true);
}

// Does on the CPU what the monolithic graph does inside: projects the chunk, joins the valid rows
// of cache, FIFO and chunk without gaps, and marks which rows are in use.
Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) const {
    if (!config_.splitGraph || !preEncodeProjection_)
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    checkState(state, chunkLength, config);
    const auto start = Nemotron3Clock::now();
    Buffers& b = *buffers_;
    const std::int64_t C = config_.chunkEncFrames(), D = config_.preEncoderDims, T = config_.packedFrames();
    // One encoder frame is made from K consecutive values, the subsampling factor's worth of mel
    // frames laid end to end. The chunk is dense and row-major, so frame i simply starts at value
    // i × K and no rearranging is needed.
    const std::int64_t K = std::int64_t{config_.subsamplingFactor} * config_.melFeatures;
    // Must come before the copy into `stacked`, which has room for exactly C × K values.
    if (static_cast<std::int64_t>(chunk.size()) > C * K)
        throw Nemotron3Error::invalidState("The chunk holds " + std::to_string(chunk.size()) +
                                           " values, more than its input's " + std::to_string(C * K) + ".");
    std::vector<float> stacked(static_cast<std::size_t>(C * K), 0.0f);
    std::copy(chunk.begin(), chunk.end(), stacked.begin());
    std::vector<float> embeddings(static_cast<std::size_t>(C * D));
    // Multiplies the C × K stacked frames by the K × D projection into C × D embeddings. All C
    // rows are projected, those made of zeros included; only the first L of them enter the packed
    // sequence.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(C), static_cast<int>(D),
                static_cast<int>(K), 1.0f, stacked.data(), static_cast<int>(K), preEncodeProjection_->data(),
                static_cast<int>(D), 0.0f, embeddings.data(), static_cast<int>(D));

    const std::int64_t s = state.spkcacheLength, f = state.fifoLength;
    const std::int64_t L = (chunkLength + config_.subsamplingFactor - 1) / config_.subsamplingFactor;
    const std::int64_t n = s + f + L;
    // Keeps the packed rows inside the T rows allocated by the constructor, and catches a model
    // whose packed array was not set up for this size.
    if (n > T || b.packed.count() != T * D)
        throw Nemotron3Error::invalidState("the packed sequence would exceed its " + std::to_string(T) + " rows");
    // Only valid rows are joined, so offsets depend on the current lengths. With s = 3, f = 2 and
    // L = 4, the FIFO starts at row 3, the chunk at row 5, and n is 9.
    std::vector<float> rows(static_cast<std::size_t>(n * D));
    std::copy_n(state.spkcache.data(), s * D, rows.data());
    std::copy_n(state.fifo.data(), f * D, rows.data() + s * D);
    std::copy_n(embeddings.data(), L * D, rows.data() + (s + f) * D);
    copyPadded(rows, b.packed, "The packed sequence");
    float* bias = b.attnBias.dataAs<float>();
    float* mask = b.outputMask.dataAs<float>();
    // All T entries are rewritten on each call, because n changes from chunk to chunk. With n = 9,
    // entries 0 to 8 get bias 0 and mask 1, and the others the large negative bias and mask 0.
    for (std::int64_t i = 0; i < T; ++i) {
        bias[i] = i < n ? 0.0f : -30000.0f;
        mask[i] = i < n ? 1.0f : 0.0f;
    }
    mlrt::DictionaryFeatureProvider input;
    input.set("packed", b.packed);
    input.set("attn_bias", b.attnBias);
    input.set("output_mask", b.outputMask);
    Output output;
    output.inputPrepSeconds = secondsSince(start);
    // The full C × D embeddings are returned, not just the L valid rows; `chunkLength` tells the
    // caller how many count.
    output.chunkEmbeddings = std::move(embeddings);
    output.chunkLength = L;
    return predict(input, std::move(output), false);
}

// Shared last step of both graph forms. `output` arrives with its preparation time and chunk
// length already set and, for the split graph, its embeddings, which must therefore not be
// overwritten when `withEmbeddings` is false.
Nemotron3Models::Output Nemotron3Models::predict(const mlrt::FeatureProvider& input, Output output,
                                                 bool withEmbeddings) const {
    Buffers& b = *buffers_;
    auto clock = Nemotron3Clock::now();
    const std::shared_ptr<mlrt::DictionaryFeatureProvider> result = model_->prediction(input, b.options);
    output.predictSeconds = secondsSince(clock);
    clock = Nemotron3Clock::now();
    // The graph writes into the backings; an output it returns on its own wins.
    auto pick = [&](const char* name, const mlrt::MultiArray& backing) -> std::optional<mlrt::MultiArray> {
        // An absent result, a missing feature, another value type or an invalid array all lead to
        // the backing; there is no value only if the backing is invalid as well.
        if (result) {
            std::optional<mlrt::FeatureValue> value = result->featureValue(name);
            if (value && value->type() == mlrt::FeatureType::multiArray && value->multiArrayValue().isValid())
                return value->multiArrayValue();
        }
        if (backing.isValid()) return backing;
        return std::nullopt;
    };
    // Dereferencing without a test relies on the constructor, which allocates `preds` and `hires`
    // for both graph forms. `embs` is allocated for only one of them, hence the explicit check
    // further down.
    output.predictions = floats(*pick("speaker_preds", b.preds));
    output.highResPredictions = floats(*pick("speaker_preds_10ms", b.hires));
    if (withEmbeddings) {
        const std::optional<mlrt::MultiArray> embs = pick("chunk_pre_encode_embs", b.embs);
        if (!embs) throw Nemotron3Error::inferenceFailed("Missing chunk_pre_encode_embs output");
        output.chunkEmbeddings = floats(*embs);
    }
    output.readbackSeconds = secondsSince(clock);
    return output;
}

// Picks the cheapest way the layout allows: row copies, one block copy, or element by element. The
// result is a separate vector, so it stays valid when the next chunk overwrites the backing.
std::vector<float> Nemotron3Models::floats(const mlrt::MultiArray& array) {
    const mlrt::Shape& shape = array.shape();
    const mlrt::Shape& strides = array.strides();
    const std::int64_t count = denseCount(shape);
    std::vector<float> out(static_cast<std::size_t>(count));
    // Splits a dense index into coordinates from the last dimension backwards and applies the
    // strides. For shape [2, 3] with strides [16, 1], index 4 is column 1 of row 1 and is read at
    // offset 17.
    auto element = [&](std::int64_t linear) {
        std::int64_t offset = 0;
        for (std::size_t d = shape.size(); d-- > 0;) {
            offset += (linear % shape[d]) * strides[d];
            linear /= shape[d];
        }
        switch (array.dataType()) {
            case mlrt::MultiArrayDataType::Float32: return array.dataAs<float>()[offset];
            case mlrt::MultiArrayDataType::Float16: return mlrt::halfToFloat(array.dataAs<std::uint16_t>()[offset]);
            case mlrt::MultiArrayDataType::Float64: return static_cast<float>(array.dataAs<double>()[offset]);
            case mlrt::MultiArrayDataType::Int32: break;
        }
        return static_cast<float>(array.dataAs<std::int32_t>()[offset]);
    };
    const bool floatType =
        array.dataType() == mlrt::MultiArrayDataType::Float32 || array.dataType() == mlrt::MultiArrayDataType::Float16;
    // Valid only for the two types in `floatType` and for elements that lie next to each other;
    // the test on the last stride below ensures both before it is called.
    auto copyRun = [&](std::int64_t from, std::int64_t n, float* to) {
        if (array.dataType() == mlrt::MultiArrayDataType::Float32)
            std::memcpy(to, array.dataAs<float>() + from, static_cast<std::size_t>(n) * sizeof(float));
        else
            mlrt::halfToFloat(array.dataAs<std::uint16_t>() + from, to, static_cast<std::size_t>(n));
    };
    if (count == 0) return out;
    if (!floatType || strides.size() != shape.size() || strides.empty() || strides.back() != 1) {
        for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = element(i);
        return out;
    }
    const std::size_t rank = shape.size();
    // The usual case for [1, rows, width] outputs. Leading dimensions of size 1 add no offset, so
    // only the row stride matters: with a width of 4 and a row stride of 16, row 1 moves from
    // offset 16 to offset 4.
    const bool leadingOnes =
        rank >= 2 && std::all_of(shape.begin(), shape.end() - 2, [](std::int64_t d) { return d == 1; });
    if (leadingOnes) {
        const std::int64_t rows = shape[rank - 2], width = shape[rank - 1], rowStride = strides[rank - 2];
        for (std::int64_t r = 0; r < rows; ++r) copyRun(r * rowStride, width, out.data() + r * width);
        return out;
    }
    // Compares each stride with the product of the dimensions after it. Dimensions of size 1 are
    // exempt, since their stride is not used. Shape [2, 3, 4] is dense with strides [12, 4, 1],
    // but not with [24, 8, 1], which falls to the loop at the end.
    std::int64_t dense = 1;
    bool isDense = true;
    for (std::size_t d = rank; d-- > 0;) {
        if (shape[d] > 1 && strides[d] != dense) isDense = false;
        dense *= shape[d];
    }
    if (isDense) {
        copyRun(0, count, out.data());
        return out;
    }
    for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = element(i);
    return out;
}

}  // namespace ossavin
