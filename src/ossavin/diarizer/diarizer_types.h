#pragma once
// The records every diarizer exchanges with its callers: the streaming
// diarizer's configuration, the result of a run with its speaker turns,
// per-chunk embeddings and stage timings, the model locations and the
// verdict of an audio check. Plain values: copy them between threads freely.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/coding.h"
#include "base/value/uuid.h"

namespace ossavin {

struct DiarizerConfig {
    // Cosine-distance threshold of speaker matching.
    float clusteringThreshold = 0.7f;
    // Shortest speaker segment kept, in seconds.
    float minSpeechDuration = 1.0f;
    // Shortest segment whose embedding may refine a known speaker.
    float minEmbeddingUpdateDuration = 2.0f;
    // Carried for callers; the streaming pipeline does not consult it.
    float minSilenceGap = 0.5f;
    // A requested number of speakers; carried, not consulted (-1: any).
    std::int64_t numClusters = -1;
    // Active segmentation frames a local speaker needs in a chunk.
    float minActiveFramesCount = 10.0f;
    // Adds the speaker database and the stage timings to a result.
    bool debugMode = false;
    // Length of one analysis chunk and the overlap of consecutive chunks.
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;

    static DiarizerConfig defaultConfig() { return {}; }
    bool operator==(const DiarizerConfig&) const = default;
};

// One speaker turn. Every constructed segment draws a fresh id, so two
// segments built from equal values differ.
struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    base::UUID id;
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds = 0;
    float endTimeSeconds = 0;
    float qualityScore = 0;

    float durationSeconds() const noexcept { return endTimeSeconds - startTimeSeconds; }
};

// One local speaker's embedding within one segmentation chunk.
struct ChunkEmbedding {
    std::string speakerId;
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    bool operator==(const ChunkEmbedding&) const = default;
    void encode(base::json::ObjectWriter& writer) const;
    static ChunkEmbedding decode(const base::json::ObjectReader& reader);
};

// Stage durations in seconds. The two totals are derived when built from the
// six stages and kept as read when decoded.
struct PipelineTimings {
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;   // segmentation + embedding extraction + clustering
    double totalProcessingSeconds = 0;  // all six stages

    // Each stage's share of the total in percent, by stage name; empty when
    // the total is not above zero.
    std::map<std::string, double> stagePercentages() const;
    // The stage with the most seconds; ties go to the earlier stage.
    std::string bottleneckStage() const;

    bool operator==(const PipelineTimings&) const = default;
    void encode(base::json::ObjectWriter& writer) const;
    static PipelineTimings decode(const base::json::ObjectReader& reader);

private:
    PipelineTimings() = default;
};

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
    bool operator==(const ModelPaths&) const = default;
};

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;  // one line per problem found
    bool operator==(const AudioValidationResult&) const = default;
};

}  // namespace ossavin
