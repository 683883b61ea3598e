/*
 * Implements the shared values of the Sortformer diarizers: errors with stable labels,
 * configuration building and checking, the streaming state's setup and reset, and the cutting of a
 * recording into model chunks. A configuration from make is clamped only in part, and validate is
 * the step that refuses what remains out of range. Configuration lengths are in model frames,
 * while the feature loader converts them once to mel frames and works in those throughout.
 */
#include "ossavin/diarizer/sortformer/sortformer_types.h"

#include <algorithm>

#include "ossavin/shared/audio_mel_spectrogram.h"

namespace ossavin {

namespace {

// There is no default case, so a compiler can warn when a new Kind is left out. The last
// enumerator breaks to the final return, which gives the function a result on every path.
const char* sortformerKindLabel(SortformerError::Kind kind) {
    switch (kind) {
        case SortformerError::Kind::modelLoadFailed: return "modelLoadFailed";
        case SortformerError::Kind::preprocessorFailed: return "preprocessorFailed";
        case SortformerError::Kind::inferenceFailed: return "inferenceFailed";
        case SortformerError::Kind::invalidState: return "invalidState";
        case SortformerError::Kind::configurationError: return "configurationError";
        case SortformerError::Kind::insufficientChunkLength: return "insufficientChunkLength";
        case SortformerError::Kind::insufficientPredsLength: return "insufficientPredsLength";
        case SortformerError::Kind::notInitialized: return "notInitialized";
        case SortformerError::Kind::invalidAudioData: break;
    }
    return "invalidAudioData";
}

}  // namespace

// The numeric code is the enumerator's position, from 0 for modelLoadFailed to 8 for
// invalidAudioData, so reordering Kind changes the codes that callers see.
SortformerError::SortformerError(Kind kind, const std::string& message)
    : base::Error("Ossavin.SortformerError", sortformerKindLabel(kind), static_cast<int>(kind), message), kind_(kind) {}

SortformerError SortformerError::modelLoadFailed(const std::string& detail) {
    return {Kind::modelLoadFailed, "Failed to load Sortformer model: " + detail};
}
SortformerError SortformerError::preprocessorFailed(const std::string& detail) {
    return {Kind::preprocessorFailed, "Preprocessor failed: " + detail};
}
SortformerError SortformerError::inferenceFailed(const std::string& detail) {
    return {Kind::inferenceFailed, "Inference failed: " + detail};
}
SortformerError SortformerError::invalidState(const std::string& detail) {
    return {Kind::invalidState, "Invalid state: " + detail};
}
SortformerError SortformerError::configurationError(const std::string& detail) {
    return {Kind::configurationError, "Configuration error: " + detail};
}
SortformerError SortformerError::insufficientChunkLength(const std::string& detail) {
    return {Kind::insufficientChunkLength, "Insufficient chunk length: " + detail};
}
SortformerError SortformerError::insufficientPredsLength(const std::string& detail) {
    return {Kind::insufficientPredsLength, "Insufficient preds length: " + detail};
}
SortformerError SortformerError::notInitialized() {
    return {Kind::notInitialized, "Sortformer diarizer not initialized. Call initialize() first."};
}
SortformerError SortformerError::invalidAudioData() { return {Kind::invalidAudioData, "Invalid audio data provided."}; }

namespace SortformerSettings {

using ModelNames::Sortformer::Variant;

SortformerConfig fastV2() { return ModelNames::Sortformer::defaultConfiguration(Variant::fastV2); }
SortformerConfig fastV2_1() { return ModelNames::Sortformer::defaultConfiguration(Variant::fastV2_1); }
SortformerConfig balancedV2() { return ModelNames::Sortformer::defaultConfiguration(Variant::balancedV2); }
SortformerConfig balancedV2_1() { return ModelNames::Sortformer::defaultConfiguration(Variant::balancedV2_1); }
SortformerConfig highContextV2() { return ModelNames::Sortformer::defaultConfiguration(Variant::highContextV2); }
SortformerConfig highContextV2_1() { return ModelNames::Sortformer::defaultConfiguration(Variant::highContextV2_1); }
SortformerConfig efficientV2_1() { return ModelNames::Sortformer::defaultConfiguration(Variant::efficientV2_1); }
SortformerConfig defaults() { return fastV2_1(); }

// Clamps only chunkLen, spkcacheLen and spkcacheUpdatePeriod. The contexts, fifoLen and the score
// settings are stored as given, so a negative context gets through here and is caught by validate.
SortformerConfig make(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                      ModelNames::Sortformer::ModelPrecision precision, int chunkLen, int chunkLeftContext,
                      int chunkRightContext, int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                      float silenceThreshold, int spkcacheSilFramesPerSpk, float predScoreThreshold,
                      float scoresBoostLatest, float strongBoostRate, float weakBoostRate, float minPosScoresRate,
                      bool debugMode) {
    SortformerConfig c;  // the fixed fields keep their constants
    c.modelVariant = modelVariant;
    c.precision = precision;
    // Must be set before the update period below, which uses the clamped value.
    c.chunkLen = std::max(chunkLen, 1);
    c.chunkLeftContext = chunkLeftContext;
    c.chunkRightContext = chunkRightContext;
    c.fifoLen = fifoLen;
    c.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
    // Leaves each of the four speakers its silence slots plus at least one real frame. With 3
    // silence frames the minimum is (3 + 1) * 4 = 16.
    c.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4);
    // With chunkLen 6 and fifoLen 40, a period of 188 becomes 46 and a period of 2 becomes 6. The
    // upper limit is what the FIFO can hold right after a chunk is added; the outer max wins if
    // the limits ever cross.
    c.spkcacheUpdatePeriod = std::max(c.chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + c.chunkLen));
    c.silenceThreshold = silenceThreshold;
    c.predScoreThreshold = predScoreThreshold;
    c.scoresBoostLatest = scoresBoostLatest;
    c.strongBoostRate = strongBoostRate;
    c.weakBoostRate = weakBoostRate;
    c.minPosScoresRate = minPosScoresRate;
    c.debugMode = debugMode;
    return c;
}

// The operands become floats before the division, as integer division would truncate this fraction
// of a second to 0.
float frameDurationSeconds(const SortformerConfig& c) {
    return static_cast<float>(c.subsamplingFactor) * static_cast<float>(c.melStride) / static_cast<float>(c.sampleRate);
}

// With a subsampling factor of 8, a chunk of 6 with contexts 1 and 7 gives 14 * 8 = 112 mel
// frames.
int chunkMelFrames(const SortformerConfig& c) {
    return (c.chunkLen + c.chunkLeftContext + c.chunkRightContext) * c.subsamplingFactor;
}

int coreFrames(const SortformerConfig& c) { return c.subsamplingFactor * c.chunkLen; }

// Compares array sizes, not the split inside the chunk: 1 + 6 + 7 and 1 + 7 + 6 frames count as
// compatible because both total 14.
bool isCompatible(const SortformerConfig& a, const SortformerConfig& b) {
    return chunkMelFrames(a) == chunkMelFrames(b) && a.fifoLen == b.fifoLen && a.spkcacheLen == b.spkcacheLen;
}

void validate(const SortformerConfig& c) {
    // A default-constructed configuration carries the constants, so they are not repeated here.
    const SortformerConfig fixed;
    if (c.numSpeakers != fixed.numSpeakers || c.preEncoderDims != fixed.preEncoderDims ||
        c.subsamplingFactor != fixed.subsamplingFactor || c.sampleRate != fixed.sampleRate ||
        c.melWindow != fixed.melWindow || c.melStride != fixed.melStride || c.melFeatures != fixed.melFeatures)
        throw SortformerError::configurationError("the fixed model sizes (speakers, embedding, mel) were changed");
    const std::pair<const char*, int> sizes[] = {{"chunkLen", c.chunkLen},
                                                 {"fifoLen", c.fifoLen},
                                                 {"spkcacheLen", c.spkcacheLen},
                                                 {"spkcacheUpdatePeriod", c.spkcacheUpdatePeriod}};
    for (const auto& [name, value] : sizes) {
        if (value < 1 || value > maxFrames)
            throw SortformerError::configurationError(std::string(name) + " must lie in 1..." +
                                                      std::to_string(maxFrames));
    }
    // Unlike the sizes above, these may be 0: a model can run without context, and the cache
    // without reserved silence slots.
    const std::pair<const char*, int> contexts[] = {{"chunkLeftContext", c.chunkLeftContext},
                                                    {"chunkRightContext", c.chunkRightContext},
                                                    {"spkcacheSilFramesPerSpk", c.spkcacheSilFramesPerSpk}};
    for (const auto& [name, value] : contexts) {
        if (value < 0 || value > maxFrames)
            throw SortformerError::configurationError(std::string(name) + " must lie in 0..." +
                                                      std::to_string(maxFrames));
    }
    // Runs after the range checks, which keep the product small enough not to overflow. With 3
    // silence frames and 4 speakers, a cache of 12 is refused and one of 13 accepted.
    if (c.spkcacheSilFramesPerSpk * c.numSpeakers >= c.spkcacheLen)
        throw SortformerError::configurationError("the silence slots leave no room in the speaker cache");
}

}  // namespace SortformerSettings

// Pre-emphasis computes x[n] - preemph * x[n-1], which is zero when each sample is preemph times
// the one before. From a last sample of 0.5 and a coefficient of 0.5 the padding runs 0.25, 0.125,
// 0.0625.
std::vector<float> sortformerEndPadding(float last, float preemph, std::size_t count) {
    std::vector<float> padding(count, 0.0f);
    // Without pre-emphasis plain zeros are right, and returning here keeps them zero even if
    // `last` is infinite or NaN, which the multiplication would turn into NaN.
    if (preemph == 0) return padding;
    float value = last;
    for (float& sample : padding) {
        value *= preemph;
        sample = value;
    }
    return padding;
}

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config) {
    // Negative sizes are raised to 0 before the cast, since they would otherwise turn into
    // enormous unsigned counts. The reserved room covers each queue at its fullest, just after an
    // append and before frames are popped or compressed.
    const auto dims = static_cast<std::size_t>(std::max(config.preEncoderDims, 0));
    spkcache.reserve(static_cast<std::size_t>(std::max(config.spkcacheLen + config.spkcacheUpdatePeriod, 0)) * dims);
    fifo.reserve(static_cast<std::size_t>(std::max(config.fifoLen + config.chunkLen, 0)) * dims);
    meanSilenceEmbedding.assign(dims, 0.0f);
}

// Not the same as a freshly configured state: the silence mean ends up with no elements here,
// where the constructor gives it preEncoderDims zeros. Clearing keeps the vectors' capacity, while
// the two optional predictions are destroyed.
void SortformerStreamingState::cleanup() {
    spkcache.clear();
    fifo.clear();
    meanSilenceEmbedding.clear();
    spkcachePreds.reset();
    fifoPreds.reset();
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
}

// Computes the features of the whole recording up front, so memory grows with its length and next
// only copies slices.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures) {
    AudioMelSpectrogram mel;
    AudioMelSpectrogram::FlatResult result = mel.computeFlatTransposed(audio, 0.0f);
    featSeq = std::move(result.mel);
    featLength = result.melLength;
    featSeqLength = result.numFrames;
    // The right context is set aside first, then whole chunks are counted: 200 mel frames with rc
    // 56 and chunkLen 48 give 144 / 48 = 3. A recording shorter than the context gives 0, and the
    // test on chunkLen prevents a division by zero.
    numChunks = chunkLen > 0 ? std::max(0, (featLength - rc) / chunkLen) : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    const int end = std::min(featLength, startFeat + chunkLen);
    endFeat = end;
    if (startFeat >= end) return std::nullopt;
    // Ends the sequence when the right context would run past the features. startFeat is not
    // moved, so further calls also return nothing. With rc 0 this test cannot refuse, and a
    // shorter last chunk is returned.
    if (featLength < end + rc) return std::nullopt;
    Chunk chunk;
    // The left context is limited to what precedes the chunk. With lc 8 the first chunk has offset
    // 0 and a chunk starting at 48 has offset 8, so the first one carries fewer rows.
    chunk.leftOffset = std::min(startFeat, lc);
    const int start = startFeat - chunk.leftOffset;
    // Rows lie one after another, melFeatures values each. The cast comes before the
    // multiplication so that a long recording does not overflow int.
    chunk.chunkFeatures.assign(featSeq.begin() + static_cast<std::ptrdiff_t>(start) * melFeatures,
                               featSeq.begin() + static_cast<std::ptrdiff_t>(end + rc) * melFeatures);
    chunk.chunkLength = std::max(0, std::min(end + rc - start, featSeqLength - startFeat + chunk.leftOffset));
    chunk.rightOffset = rc;
    // Advances by the core alone, so this chunk's right context is read again as core frames of
    // the following chunks.
    startFeat = end;
    return chunk;
}

}  // namespace ossavin
