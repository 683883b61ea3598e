/*
 * Turns audio chunks and per-frame weights into embedding vectors with two chained models: the
 * FBANK model makes features from audio, and the embedding model combines those features with the
 * weights. The constructor does the checking once: it looks up the named inputs and outputs,
 * settles the two input shapes and the sample and frame counts, and refuses shapes that are too
 * large. The const methods then build arrays from those stored values and run the models. FBANK
 * runs take a batch, embedding runs a single item, and both check what the model returned before
 * handing it on.
 */
#include "ossavin/diarizer/offline/offline_embedding_extractor.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "mlrt/model/batch_provider.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/ml/zero_copy_feature_provider.h"

namespace ossavin {

namespace {

// Gives null both for an absent name and for a feature that is not a multiarray, so the
// constructor's "missing" errors cover either case. The pointer refers into the given list and is
// valid only as long as that list.
const mlrt::FeatureDescription* arrayFeature(const std::vector<mlrt::FeatureDescription>& features, const char* name) {
    for (const auto& f : features)
        if (f.name == name) return f.type == mlrt::FeatureType::multiArray ? &f : nullptr;
    return nullptr;
}

std::string dimsText(const mlrt::Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "\u00D7" : "") + std::to_string(shape[i]);
    return text;
}

// Product of the dimensions, or limit + 1 once it exceeds the limit.
std::int64_t boundedCount(const mlrt::Shape& shape, std::int64_t limit) {
    std::int64_t count = 1;
    for (std::int64_t d : shape) {
        // Dividing before multiplying keeps the product from overflowing. With limit 100 and shape
        // 20×10, the count reaches 20, then 20 > 100 / 10 ends it with 101. The floor of 1
        // prevents a division by zero.
        if (count > limit / std::max<std::int64_t>(d, 1)) return limit + 1;
        count *= d;
    }
    return count;
}

// The rank must be at least 1, since `back()` needs an element; the constructor passes at least 3
// for audio and 2 for weights. Rank 3 with a last value of 80000 gives 1×1×80000.
mlrt::Shape fallbackShape(std::size_t rank, std::int64_t last) {
    mlrt::Shape shape(rank, 1);
    shape.back() = last;
    return shape;
}

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<mlrt::Model> fbankModel,
                                                     std::shared_ptr<mlrt::Model> embeddingModel,
                                                     const OfflineEmbeddingSettings& settings)
    : fbankModel_(std::move(fbankModel)), embeddingModel_(std::move(embeddingModel)) {
    if (!fbankModel_ || !embeddingModel_)
        throw OfflineDiarizationError::modelNotLoaded("the FBANK and embedding models are required");
    // Logs and returns the exception instead of throwing it, so each call site keeps a visible
    // `throw`.
    auto fail = [&](const char* message) {
        logger_.error(message);
        return OfflineDiarizationError::processingFailed(message);
    };
    const auto& fbank = fbankModel_->description();
    const auto& embedding = embeddingModel_->description();
    const mlrt::FeatureDescription* audio = arrayFeature(fbank.inputs, fbankInputName);
    if (!audio) throw fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    const std::int64_t window = std::max<std::int64_t>(settings.samplesPerWindow, 1);
    // The smaller of the model's own length and the configured window. With a window of 160000, a
    // model fixed at 80000 yields 80000, and one that names no length yields 160000. This caps the
    // samples copied; the array's shape is settled separately below.
    audioSampleCount_ = std::max<std::int64_t>(std::min(resolveElementCount(audio, window), window), 1);
    fbankInputShape_ =
        sanitizedShape(*audio, fallbackShape(std::max<std::size_t>(dimensionHint(*audio), 3), audioSampleCount_));
    if (!arrayFeature(fbank.outputs, fbankOutputName))
        throw fail("FBANK model missing `fbank_features` multiarray output");
    if (!arrayFeature(embedding.inputs, fbankFeatureName))
        throw fail("Embedding model missing `fbank_features` multiarray input");
    const mlrt::FeatureDescription* weights = arrayFeature(embedding.inputs, weightInputName);
    if (!weights) throw fail("Embedding model missing `weights` multiarray input");
    // The model's declared length wins over the default, and the floor of 1 keeps the later array
    // and the warm-up weights from being empty.
    weightFrameCount_ = std::max<std::int64_t>(resolveElementCount(weights, defaultWeightFrames), 1);
    weightInputShape_ =
        sanitizedShape(*weights, fallbackShape(std::max<std::size_t>(dimensionHint(*weights), 2), weightFrameCount_));
    modelBatchLimit_ = std::clamp<std::int64_t>(settings.embeddingBatchSize, 1, maxBatch);
    // Only the presence of this output is checked here; its type and validity are checked on each
    // run in `runEmbeddingModel`.
    if (!embedding.output(embeddingOutputName)) throw fail("Embedding model missing `embedding` multiarray output");
    // The shapes come partly from the model files, so their size is bounded here, before any array
    // is allocated from them.
    if (boundedCount(fbankInputShape_, maxInputElements) > maxInputElements ||
        boundedCount(weightInputShape_, maxInputElements) > maxInputElements)
        throw fail("The embedding models' inputs would hold more values than an extraction may allocate");
    logger_.debug(std::string("Offline embedding configured with FBANK input ") + fbankInputName + "[" +
                  dimsText(fbankInputShape_) + "] \u2192 " + fbankOutputName + "; embedding consumes " +
                  fbankFeatureName + " + " + weightInputName + "[" + dimsText(weightInputShape_) +
                  "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                  ", output=" + embeddingOutputName);
}

// Reads a length from the last dimension, or from the one before it when the last is not positive:
// 1×1×80000 gives 80000, and 1×200×0 gives 200. Dimensions further forward are not consulted.
std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const mlrt::FeatureDescription* constraint,
                                                            std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const mlrt::Shape& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Looks at the enumerated shapes, the declared shape and the size ranges in the same order as
// `sanitizedShape`, so the fallback's rank is derived from the source that will supply the
// dimensions. Keep the two in step. The result is 0 when the model states nothing, which is why
// the constructor applies a minimum rank.
std::size_t OfflineEmbeddingExtractor::dimensionHint(const mlrt::FeatureDescription& constraint) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (constraint.shapeConstraint.kind == mlrt::ShapeConstraint::Kind::enumerated && !enumerated.empty() &&
        !enumerated.front().empty())
        return enumerated.front().size();
    if (!constraint.shape.empty()) return constraint.shape.size();
    return constraint.shapeConstraint.sizeRanges.size();
}

// Keeps the positive dimensions and fills the others from the same position in the fallback. Shape
// 1×-1×-1 with fallback 1×1×160000 becomes 1×1×160000. Positions past the fallback's end reuse its
// last value, and an empty shape takes over the whole fallback, each value raised to at least 1.
mlrt::Shape OfflineEmbeddingExtractor::sanitizedShape(const mlrt::Shape& shape, const mlrt::Shape& fallback) {
    auto fallbackAt = [&](std::size_t i) -> std::int64_t {
        if (fallback.empty()) return 1;
        return std::max<std::int64_t>(i < fallback.size() ? fallback[i] : fallback.back(), 1);
    };
    if (shape.empty()) {
        mlrt::Shape out;
        for (std::size_t i = 0; i < fallback.size(); ++i) out.push_back(fallbackAt(i));
        return out;
    }
    mlrt::Shape out(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) out[i] = shape[i] >= 1 ? shape[i] : fallbackAt(i);
    return out;
}

mlrt::Shape OfflineEmbeddingExtractor::sanitizedShape(const mlrt::FeatureDescription& constraint,
                                                      const mlrt::Shape& fallback) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    // Of several enumerated shapes the first one is used, and later runs are tied to it because
    // the shape is stored once.
    if (constraint.shapeConstraint.kind == mlrt::ShapeConstraint::Kind::enumerated && !enumerated.empty() &&
        !enumerated.front().empty())
        return sanitizedShape(enumerated.front(), fallback);
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    const auto& ranges = constraint.shapeConstraint.sizeRanges;
    if (!ranges.empty()) {
        mlrt::Shape out(ranges.size());
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const std::int64_t fromFallback =
                fallback.empty() ? 1 : (i < fallback.size() ? fallback[i] : fallback.back());
            // A range contributes its first value when that is positive, otherwise the fallback's
            // value for that position; the outer maximum keeps the dimension at 1 or more.
            out[i] = std::max<std::int64_t>(ranges[i].first >= 1 ? ranges[i].first : fromFallback, 1);
        }
        return out;
    }
    return sanitizedShape(mlrt::Shape{}, fallback);
}

// `values` must hold at least `count` floats unless it is null, in which case nothing is copied.
mlrt::MultiArray OfflineEmbeddingExtractor::preparedInput(const mlrt::Shape& shape, const float* values,
                                                          std::int64_t count, std::int64_t limit) const {
    mlrt::MultiArray array = memoryOptimizer_->createAlignedArray(shape, mlrt::MultiArrayDataType::Float32);
    // The copy stops at the tightest of three bounds: the room in the array, the configured limit
    // and the values supplied. A chunk of 50000 samples for an 80000-sample input copies 50000,
    // and a longer chunk is cut at 80000.
    const std::int64_t n = std::min({array.count(), limit, count});
    if (n > 0 && values)
        ANEMemoryOptimizer::optimizedCopy(std::span<const float>(values, static_cast<std::size_t>(n)), array, 0, false);
    return array;
}

mlrt::MultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk, std::int64_t length) const {
    return preparedInput(fbankInputShape_, chunk, length, audioSampleCount_);
}

mlrt::MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) const {
    return preparedInput(weightInputShape_, weights.data(), static_cast<std::int64_t>(weights.size()),
                         weightFrameCount_);
}

// Feature arrays come back in the order of the audio arrays. One bad entry fails the whole batch,
// so no partial result is returned. The batch is submitted at the size given; `modelBatchLimit_`
// is not applied here.
std::vector<mlrt::MultiArray> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<mlrt::MultiArray>& audioArrays) const {
    if (audioArrays.empty()) return {};
    std::vector<std::shared_ptr<const mlrt::FeatureProvider>> providers;
    providers.reserve(audioArrays.size());
    for (const auto& array : audioArrays)
        providers.push_back(ZeroCopyDiarizerFeatureProvider::create({{fbankInputName, mlrt::FeatureValue(array)}}));
    const auto results = fbankModel_->predictions(mlrt::ArrayBatchProvider(std::move(providers)));
    // Equal counts are what let a caller match feature i to chunk i. A null result is reported as
    // 0 outputs.
    if (!results || results->count() != audioArrays.size())
        throw OfflineDiarizationError::processingFailed(
            "FBANK batch produced " + std::to_string(results ? results->count() : 0) + " outputs for " +
            std::to_string(audioArrays.size()) + " inputs");
    std::vector<mlrt::MultiArray> features;
    features.reserve(audioArrays.size());
    for (std::size_t i = 0; i < results->count(); ++i) {
        auto value = results->features(i).featureValue(fbankOutputName);
        if (!value || value->type() != mlrt::FeatureType::multiArray || !value->multiArrayValue().isValid())
            throw OfflineDiarizationError::processingFailed(std::string("FBANK model missing ") + fbankOutputName +
                                                            " output at batch index " + std::to_string(i));
        features.push_back(value->multiArrayValue());
    }
    return features;
}

// Goes through the batch path with a single element, so single and batched runs share the same
// output checks.
mlrt::MultiArray OfflineEmbeddingExtractor::runFbankModel(const mlrt::MultiArray& audioArray) const {
    auto features = runFbankBatch({audioArray});
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return features.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const mlrt::MultiArray& fbankFeatures,
                                                                const mlrt::MultiArray& weightsArray) const {
    auto provider = ZeroCopyDiarizerFeatureProvider::create(
        {{fbankFeatureName, mlrt::FeatureValue(fbankFeatures)}, {weightInputName, mlrt::FeatureValue(weightsArray)}});
    const auto output = embeddingModel_->prediction(*provider);
    // A null prediction becomes an empty value, so one check covers no result, no such output, a
    // wrong type and an invalid array.
    auto value = output ? output->featureValue(embeddingOutputName) : std::nullopt;
    if (!value || value->type() != mlrt::FeatureType::multiArray || !value->multiArrayValue().isValid())
        throw OfflineDiarizationError::processingFailed(std::string("Embedding model missing ") + embeddingOutputName +
                                                        " output");
    const mlrt::MultiArray& array = value->multiArrayValue();
    // Checked before the vector is sized, since the count is set by the model's output and not by
    // this class.
    if (array.count() > maxInputElements)
        throw OfflineDiarizationError::processingFailed(
            "The embedding model returned more values than an embedding may hold");
    std::vector<float> embedding(static_cast<std::size_t>(array.count()));
    // Reads element by element through the array's accessor and converts to float, so the caller
    // gets a plain vector independent of the model's output array.
    for (std::int64_t i = 0; i < array.count(); ++i)
        embedding[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    return embedding;
}

// Runs both models once through the same methods as real work, so the stored shapes are exercised.
// The null chunk copies no samples, the weights are all zero, and the resulting embedding is
// dropped. An error from either model is passed on to the caller.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    const mlrt::MultiArray audio = prepareFbankInput(nullptr, 0);
    const mlrt::MultiArray features = runFbankModel(audio);
    const std::vector<float> zeros(static_cast<std::size_t>(weightFrameCount_), 0.0f);
    runEmbeddingModel(features, prepareWeightsInput(zeros));
}

void OfflineEmbeddingExtractor::emitProfileLog(std::string_view line) {
    // The line and its newline are joined first so that they go out in a single write.
    const std::string text = "[Profiling] " + std::string(line) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size()) {
        // Created only when a write first fails, then kept for later failures.
        static const AppLogger profilingLogger("OfflineEmbedding");
        profilingLogger.warning("Failed to write profiling log: the standard error stream refused the line");
    }
}

}  // namespace ossavin
