/*
 * Fills the diarizer's result records and carries two of them, chunk embeddings and stage timings,
 * to and from JSON objects. Each encode writes the same keys its decode reads, so a renamed or
 * added field has to change in both. One helper turns the six stage timings into named pairs, from
 * which both the percentages and the slowest stage are worked out, so the two agree on names and
 * order.
 */
#include "ossavin/diarizer/diarizer_types.h"

#include <array>
#include <utility>

namespace ossavin {

// Inside the parentheses each name means the parameter, not the field, so the moves take over the
// by-value arguments without a second copy. Times are stored as given: an end before the start
// yields a negative duration.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id(base::UUID::random()),
      speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore) {}

void ChunkEmbedding::encode(base::json::ObjectWriter& writer) const {
    writer.encode("speakerId", speakerId);
    writer.encode("chunkIndex", chunkIndex);
    writer.encode("speakerIndex", speakerIndex);
    writer.encode("startTimeSeconds", startTimeSeconds);
    writer.encode("endTimeSeconds", endTimeSeconds);
    writer.encode("embedding256", embedding256);
    writer.encode("rho128", rho128);
}

ChunkEmbedding ChunkEmbedding::decode(const base::json::ObjectReader& reader) {
    ChunkEmbedding chunk;
    chunk.speakerId = reader.required<std::string>("speakerId");
    chunk.chunkIndex = reader.required<std::int64_t>("chunkIndex");
    chunk.speakerIndex = reader.required<std::int64_t>("speakerIndex");
    chunk.startTimeSeconds = reader.required<double>("startTimeSeconds");
    chunk.endTimeSeconds = reader.required<double>("endTimeSeconds");
    chunk.embedding256 = reader.required<std::vector<float>>("embedding256");
    chunk.rho128 = reader.required<std::vector<double>>("rho128");
    return chunk;
}

namespace {

// The order here decides ties in bottleneckStage(), and the names are the keys of
// stagePercentages(), so changing either changes what callers see.
std::array<std::pair<const char*, double>, 6> stages(const PipelineTimings& t) {
    return {{{"Model Compilation", t.modelCompilationSeconds},
             {"Audio Loading", t.audioLoadingSeconds},
             {"Segmentation", t.segmentationSeconds},
             {"Embedding Extraction", t.embeddingExtractionSeconds},
             {"Speaker Clustering", t.speakerClusteringSeconds},
             {"Post Processing", t.postProcessingSeconds}}};
}

}  // namespace

// Stages of 1, 2, 3, 4, 5 and 6 seconds give 3 + 4 + 5 = 12 for inference and 21 for processing.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> shares;
    // The negated test turns away a NaN total as well as zero and negative ones before it becomes
    // a divisor.
    if (!(totalProcessingSeconds > 0)) return shares;
    // Divides by the stored total: 3 of 21 seconds is about 14.3 percent. A decoded record keeps
    // the total it was read with, so its shares need not add up to 100.
    for (const auto& [name, seconds] : stages(*this)) shares[name] = seconds / totalProcessingSeconds * 100;
    return shares;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto all = stages(*this);
    // With all stages at zero no later one is strictly greater, so the answer is "Model
    // Compilation", not an empty string.
    auto best = all.front();
    for (const auto& stage : all)
        if (stage.second > best.second) best = stage;
    return best.first;
}

void PipelineTimings::encode(base::json::ObjectWriter& writer) const {
    writer.encode("modelCompilationSeconds", modelCompilationSeconds);
    writer.encode("audioLoadingSeconds", audioLoadingSeconds);
    writer.encode("segmentationSeconds", segmentationSeconds);
    writer.encode("embeddingExtractionSeconds", embeddingExtractionSeconds);
    writer.encode("speakerClusteringSeconds", speakerClusteringSeconds);
    writer.encode("postProcessingSeconds", postProcessingSeconds);
    writer.encode("totalInferenceSeconds", totalInferenceSeconds);
    writer.encode("totalProcessingSeconds", totalProcessingSeconds);
}

PipelineTimings PipelineTimings::decode(const base::json::ObjectReader& reader) {
    // Starts from the private default constructor, since the six-argument one would compute the
    // totals instead of taking the stored ones.
    PipelineTimings t;
    t.modelCompilationSeconds = reader.required<double>("modelCompilationSeconds");
    t.audioLoadingSeconds = reader.required<double>("audioLoadingSeconds");
    t.segmentationSeconds = reader.required<double>("segmentationSeconds");
    t.embeddingExtractionSeconds = reader.required<double>("embeddingExtractionSeconds");
    t.speakerClusteringSeconds = reader.required<double>("speakerClusteringSeconds");
    t.postProcessingSeconds = reader.required<double>("postProcessingSeconds");
    t.totalInferenceSeconds = reader.required<double>("totalInferenceSeconds");
    t.totalProcessingSeconds = reader.required<double>("totalProcessingSeconds");
    return t;
}

}  // namespace ossavin
