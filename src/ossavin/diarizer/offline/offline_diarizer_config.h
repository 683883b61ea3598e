#pragma once
// The whole-recording diarizer's configuration, its error type and the
// records that pass between its stages (segmentation, embedding, PLDA,
// clustering). Plain values; copy them between threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace ossavin {

class OfflineDiarizationError : public base::Error {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected
    };

    static OfflineDiarizationError modelNotLoaded(const std::string& message);        // "Model not loaded: "
    static OfflineDiarizationError invalidConfiguration(const std::string& message);  // "Invalid configuration: "
    static OfflineDiarizationError invalidBatchSize(const std::string& message);      // "Invalid batch size: "
    static OfflineDiarizationError processingFailed(const std::string& message);      // "Processing failed: "
    static OfflineDiarizationError exportFailed(const std::string& message);          // "Failed to export data: "
    static OfflineDiarizationError noSpeechDetected();                                // "No speech detected in audio"

    Kind kind() const noexcept { return kind_; }

private:
    OfflineDiarizationError(Kind kind, const std::string& text);
    Kind kind_;
};

struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        std::int64_t sampleRate = 16000;
        double minDurationOn = 0.0;   // shortest kept stretch of activity, seconds
        double minDurationOff = 0.0;  // shortest kept gap in activity, seconds
        double stepRatio = 0.2;       // window step as a fraction of the window
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;  // checked by validate(); no stage reads it
        static Segmentation community() { return {}; }
    };

    // The extractor may reuse an embedding for a mask similar enough to one
    // it already embedded (maskSimilarity) or always run the model (none).
    struct MaskSimilarity {
        float threshold = 0;
        bool operator==(const MaskSimilarity&) const = default;
    };
    using EmbeddingSkipStrategy = std::variant<std::monostate, MaskSimilarity>;  // monostate: none

    struct Embedding {
        std::int64_t batchSize = 32;  // at most the PLDA model's 32 rows
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy;
        static Embedding community() { return {}; }
    };

    struct Clustering {
        double threshold = 0.6;     // merge threshold of the agglomerative clustering
        double warmStartFa = 0.07;  // VBx acoustic scaling
        double warmStartFb = 0.8;   // VBx speaker regularisation
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;  // overrides both bounds when set
        bool constrainedAssignment = true;        // local speakers of one window get distinct speakers
        static Clustering community() { return {}; }
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;
        static VBx community() { return {}; }
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;  // same-speaker gaps up to this merge
        bool exclusiveSegments = true;       // remove overlaps between speakers
        static PostProcessing community() { return {}; }
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;
        static ZeroVoteReembed disabled() { return {}; }
    };

    struct Export {
        std::optional<std::string> embeddingsPath;
        static Export none() { return {}; }
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    ZeroVoteReembed zeroVoteReembed;
    Export exportSettings;
    bool exposeChunkEmbeddings = false;

    static OfflineDiarizerConfig defaultConfig() { return {}; }

    // The settings in one flat record; each field lands in the nested field
    // of the view with the same name below. Unset fields keep the presets.
    struct FlatSettings {
        double clusteringThreshold = Clustering::community().threshold;
        double Fa = Clustering::community().warmStartFa;
        double Fb = Clustering::community().warmStartFb;
        double windowDuration = Segmentation::community().windowDurationSeconds;
        std::int64_t sampleRate = Segmentation::community().sampleRate;
        double segmentationStepRatio = Segmentation::community().stepRatio;
        std::int64_t embeddingBatchSize = Embedding::community().batchSize;
        bool embeddingExcludeOverlap = Embedding::community().excludeOverlap;
        EmbeddingSkipStrategy embeddingSkipStrategy = Embedding::community().skipStrategy;
        double minSegmentDuration = Embedding::community().minSegmentDurationSeconds;
        double minGapDuration = PostProcessing::community().minGapDurationSeconds;
        bool exclusiveSegments = PostProcessing::community().exclusiveSegments;
        float speechOnsetThreshold = Segmentation::community().speechOnsetThreshold;
        float speechOffsetThreshold = Segmentation::community().speechOffsetThreshold;
        double segmentationMinDurationOn = Segmentation::community().minDurationOn;
        double segmentationMinDurationOff = Segmentation::community().minDurationOff;
        std::int64_t maxVBxIterations = VBx::community().maxIterations;
        double convergenceTolerance = VBx::community().convergenceTolerance;
        std::optional<std::string> embeddingExportPath;
    };
    // No speaker counts, constrained assignment, zero-vote re-embedding off
    // and no chunk embeddings, as in the default configuration.
    static OfflineDiarizerConfig flat(const FlatSettings& settings);

    // Views of single nested fields, for reading and writing.
    double& clusteringThreshold() noexcept { return clustering.threshold; }
    double clusteringThreshold() const noexcept { return clustering.threshold; }
    double& Fa() noexcept { return clustering.warmStartFa; }
    double Fa() const noexcept { return clustering.warmStartFa; }
    double& Fb() noexcept { return clustering.warmStartFb; }
    double Fb() const noexcept { return clustering.warmStartFb; }
    double& windowDuration() noexcept { return segmentation.windowDurationSeconds; }
    double windowDuration() const noexcept { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() noexcept { return segmentation.sampleRate; }
    std::int64_t sampleRate() const noexcept { return segmentation.sampleRate; }
    double& segmentationStepRatio() noexcept { return segmentation.stepRatio; }
    double segmentationStepRatio() const noexcept { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() noexcept { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const noexcept { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() noexcept { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const noexcept { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() noexcept { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const noexcept { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() noexcept { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const noexcept { return segmentation.speechOffsetThreshold; }
    std::int64_t& embeddingBatchSize() noexcept { return embedding.batchSize; }
    std::int64_t embeddingBatchSize() const noexcept { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() noexcept { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const noexcept { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() noexcept { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const noexcept { return embedding.skipStrategy; }
    double& minSegmentDuration() noexcept { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const noexcept { return embedding.minSegmentDurationSeconds; }
    std::int64_t& maxVBxIterations() noexcept { return vbx.maxIterations; }
    std::int64_t maxVBxIterations() const noexcept { return vbx.maxIterations; }
    double& convergenceTolerance() noexcept { return vbx.convergenceTolerance; }
    double convergenceTolerance() const noexcept { return vbx.convergenceTolerance; }
    double& minGapDuration() noexcept { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const noexcept { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() noexcept { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const noexcept { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() noexcept { return exportSettings.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const noexcept { return exportSettings.embeddingsPath; }

    // Largest window, in samples, that validate() accepts (about 37 hours at
    // 16 kHz): the window is one model input and the product must convert to
    // an integer without loss.
    static constexpr std::int64_t maxSamplesPerWindow = 2'147'483'647;
    // Most windows that validate() lets cover one instant (window / step).
    static constexpr std::int64_t maxWindowsPerInstant = 100;

    // windowDurationSeconds × sampleRate truncated toward zero; 0 when the
    // product is not finite or out of range (validate() refuses both).
    std::int64_t samplesPerWindow() const noexcept;
    // samplesPerWindow × stepRatio truncated toward zero, at least 1.
    std::int64_t samplesPerStep() const noexcept;

    // Copies with the speaker-count wishes replaced; neither validates.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    // Throws OfflineDiarizationError at the first rule broken, in a fixed
    // order; NaN fails every comparison.
    void validate() const;
};

// The segmentation of one window, handed on while segmentation still runs.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    std::vector<std::vector<float>> logProbs;        // per frame, per class
    std::vector<std::vector<float>> speakerWeights;  // per frame, per local speaker slot
};

// The segmentation of a whole recording.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;        // window, frame, class
    std::vector<std::vector<std::vector<float>>> speakerWeights;  // window, frame, slot
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;        // frames per window
    std::int64_t numSpeakers = 0;      // local speaker slots per window
    std::vector<double> chunkOffsets;  // window starts, seconds
    double frameDuration = 0;          // seconds per frame
};

// One local speaker of one window with its embedding and PLDA projection.
struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

// The result of VBx refinement.
struct VBxOutput {
    std::vector<std::vector<double>> gamma;               // per training embedding, per cluster
    std::vector<double> pi;                               // weight per cluster
    std::vector<std::vector<std::int64_t>> hardClusters;  // one list: a label per training embedding
    std::vector<std::vector<double>> centroids;           // only when speaker-count constraints re-clustered
    std::int64_t numClusters = 0;
    std::vector<double> elbos;  // lower bound after each iteration
    bool wasAdjusted = false;
    std::optional<std::int64_t> originalClusterCount;

    static constexpr double activeClusterEpsilon = 1e-7;

    // Weights above the epsilon; numClusters when pi is empty.
    std::int64_t activeClusterCount() const;
    // Distinct arg-max columns of the non-empty gamma rows; the active count
    // when there are none.
    std::int64_t assignedClusterCount() const;
};

}  // namespace ossavin
