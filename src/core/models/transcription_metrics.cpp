/*
 * Converts the measurements of an engine call, and the provider usage nested in them, to and from
 * JSON. Audio duration, load time and processing time are required; the other measurements are
 * optional, so an absent one stays distinct from a measured zero. The ratios from realTimeFactor
 * and speedX are not stored, because they are computed from the durations on each call.
 */
#include "core/models/transcription_metrics.h"

namespace vantoril::core {

// No key is required, so a usage object may hold any subset of the numbers. totalTokens is taken
// as reported and is not recomputed from the input and output counts.
TranscriptionProviderUsage TranscriptionProviderUsage::decode(const base::json::ObjectReader& reader) {
    return TranscriptionProviderUsage{
        .type = reader.optional<std::string>("type"),
        .reportedAudioSeconds = reader.optional<double>("reportedAudioSeconds"),
        .inputTokens = reader.optional<std::int64_t>("inputTokens"),
        .audioInputTokens = reader.optional<std::int64_t>("audioInputTokens"),
        .textInputTokens = reader.optional<std::int64_t>("textInputTokens"),
        .outputTokens = reader.optional<std::int64_t>("outputTokens"),
        .totalTokens = reader.optional<std::int64_t>("totalTokens"),
    };
}

// The keys are matched with those in decode only as text, so the compiler cannot notice when one
// side is renamed.
void TranscriptionProviderUsage::encode(base::json::ObjectWriter& writer) const {
    writer.encode("type", type);
    writer.encode("reportedAudioSeconds", reportedAudioSeconds);
    writer.encode("inputTokens", inputTokens);
    writer.encode("audioInputTokens", audioInputTokens);
    writer.encode("textInputTokens", textInputTokens);
    writer.encode("outputTokens", outputTokens);
    writer.encode("totalTokens", totalTokens);
}

// Durations are stored as read, without a range check here. A zero or negative divisor is handled
// later by realTimeFactor and speedX, which then return 0.
TranscriptionMetrics TranscriptionMetrics::decode(const base::json::ObjectReader& reader) {
    return TranscriptionMetrics{
        .audioDuration = reader.required<double>("audioDuration"),
        .modelLoadTime = reader.required<double>("modelLoadTime"),
        .audioDecodeTime = reader.optional<double>("audioDecodeTime"),
        .processingTime = reader.required<double>("processingTime"),
        .firstPartialLatency = reader.optional<double>("firstPartialLatency"),
        .finalizationLatency = reader.optional<double>("finalizationLatency"),
        .modelConfidence = reader.optional<double>("modelConfidence"),
        .peakResidentMemoryBytes = reader.optional<std::uint64_t>("peakResidentMemoryBytes"),
        .providerUsage = reader.optional<TranscriptionProviderUsage>("providerUsage"),
        .providerRequestCount = reader.optional<std::int64_t>("providerRequestCount"),
    };
}

void TranscriptionMetrics::encode(base::json::ObjectWriter& writer) const {
    writer.encode("audioDuration", audioDuration);
    writer.encode("modelLoadTime", modelLoadTime);
    writer.encode("audioDecodeTime", audioDecodeTime);
    writer.encode("processingTime", processingTime);
    writer.encode("firstPartialLatency", firstPartialLatency);
    writer.encode("finalizationLatency", finalizationLatency);
    writer.encode("modelConfidence", modelConfidence);
    writer.encode("peakResidentMemoryBytes", peakResidentMemoryBytes);
    writer.encode("providerUsage", providerUsage);
    writer.encode("providerRequestCount", providerRequestCount);
}

}  // namespace vantoril::core
