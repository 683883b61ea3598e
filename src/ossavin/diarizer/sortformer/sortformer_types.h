#pragma once
// The values the Sortformer diarizers share: the error vocabulary, the
// configuration presets and derived sizes, the streaming state (speaker
// cache, FIFO, silence profile), one state update's result, and the chunker
// of a whole recording.
//
// A mel frame is one 10 ms row of `melFeatures` log-mel values; a frame is
// one model output step of `subsamplingFactor` mel frames (0.08 s).
// Embeddings hold `preEncoderDims` floats per frame and probabilities
// `numSpeakers` per frame, both frame-major.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "ossavin/download/model_names_diarization.h"

namespace ossavin {

class SortformerError : public base::Error {
public:
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(const std::string& detail);
    static SortformerError preprocessorFailed(const std::string& detail);
    static SortformerError inferenceFailed(const std::string& detail);
    static SortformerError invalidState(const std::string& detail);
    static SortformerError configurationError(const std::string& detail);
    static SortformerError insufficientChunkLength(const std::string& detail);
    static SortformerError insufficientPredsLength(const std::string& detail);
    static SortformerError notInitialized();
    static SortformerError invalidAudioData();

    Kind kind() const noexcept { return kind_; }

private:
    SortformerError(Kind kind, const std::string& message);
    Kind kind_;
};

// Presets, the clamping constructor and derived sizes of SortformerConfig.
namespace SortformerSettings {

// Largest geometry accepted from a configuration, in frames: arrays are
// sized from these values, so absurd ones are refused before allocation.
inline constexpr int maxFrames = 4096;

SortformerConfig fastV2();
SortformerConfig fastV2_1();
SortformerConfig balancedV2();
SortformerConfig balancedV2_1();
SortformerConfig highContextV2();
SortformerConfig highContextV2_1();
SortformerConfig efficientV2_1();
// The same as fastV2_1.
SortformerConfig defaults();

// Sets the fixed fields and clamps: chunkLen ≥ 1, spkcacheLen ≥
// (spkcacheSilFramesPerSpk + 1) × 4, and spkcacheUpdatePeriod between one
// chunk and FIFO plus one chunk.
SortformerConfig make(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                      ModelNames::Sortformer::ModelPrecision precision, int chunkLen, int chunkLeftContext,
                      int chunkRightContext, int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                      float silenceThreshold = 0.2f, int spkcacheSilFramesPerSpk = 3, float predScoreThreshold = 0.25f,
                      float scoresBoostLatest = 0.05f, float strongBoostRate = 0.75f, float weakBoostRate = 1.5f,
                      float minPosScoresRate = 0.5f, bool debugMode = false);

// subsamplingFactor × melStride / sampleRate in single precision (0.08).
float frameDurationSeconds(const SortformerConfig& config);
// (chunkLen + both contexts) × subsamplingFactor: mel frames of one model input.
int chunkMelFrames(const SortformerConfig& config);
// subsamplingFactor × chunkLen: mel frames of a chunk's core.
int coreFrames(const SortformerConfig& config);
// Equal chunkMelFrames, fifoLen and spkcacheLen.
bool isCompatible(const SortformerConfig& a, const SortformerConfig& b);
// Refuses (configurationError) sizes that are negative, zero where a size is
// needed, or above maxFrames, and fixed fields that differ from their constants.
void validate(const SortformerConfig& config);

}  // namespace SortformerSettings

// `count` samples to follow a recording whose last sample is `last`, chosen
// so that their pre-emphasised values (coefficient `preemph`) are zero: the
// padding a centred whole-recording front end adds after pre-emphasis.
std::vector<float> sortformerEndPadding(float last, float preemph, std::size_t count);

struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // Empty queues with room for their working sizes; a zero silence mean.
    explicit SortformerStreamingState(const SortformerConfig& config);
    // Every array empty (the silence mean too), both predictions absent.
    void cleanup();
};

struct StreamingUpdateResult {
    std::vector<float> confirmed;  // the core frames' probabilities, final
    std::vector<float> tentative;  // the right-context frames', provisional
    int numSpeakers = 4;

    std::int64_t confirmedFrameCount() const noexcept {
        return numSpeakers > 0 ? static_cast<std::int64_t>(confirmed.size()) / numSpeakers : 0;
    }
    std::int64_t tentativeFrameCount() const noexcept {
        return numSpeakers > 0 ? static_cast<std::int64_t>(tentative.size()) / numSpeakers : 0;
    }
};

// Cuts a whole recording's log-mel features into model chunks; every chunk
// has its full right context, so features after the last such chunk are
// never returned. Counts in mel frames.
class SortformerFeatureLoader {
public:
    struct Chunk {
        std::vector<float> chunkFeatures;
        int chunkLength = 0;
        int leftOffset = 0;
        int rightOffset = 0;
    };

    // `audio` is mono at the configuration's rate.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    std::optional<Chunk> next();

    int numChunks = 0;
    int lc = 0;
    int rc = 0;
    int chunkLen = 0;
    int melFeatures = 128;
    std::vector<float> featSeq;
    int featLength = 0;
    int featSeqLength = 0;
    int startFeat = 0;
    int endFeat = 0;
};

}  // namespace ossavin
