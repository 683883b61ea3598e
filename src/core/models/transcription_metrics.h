#pragma once
// Measurements of one engine call, and the cloud provider's reported usage
// behind it. Every duration is in seconds.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace vantoril::core {

// Usage a cloud provider reported. When a result took several requests, each
// number is the sum over the requests that reported it; "mixed" marks
// differing usage types.
struct TranscriptionProviderUsage {
    std::optional<std::string> type;
    std::optional<double> reportedAudioSeconds;
    std::optional<std::int64_t> inputTokens;
    std::optional<std::int64_t> audioInputTokens;
    std::optional<std::int64_t> textInputTokens;
    std::optional<std::int64_t> outputTokens;
    std::optional<std::int64_t> totalTokens;

    // JSON object whose keys are the field names.
    static TranscriptionProviderUsage decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const TranscriptionProviderUsage&, const TranscriptionProviderUsage&) = default;
};

struct TranscriptionMetrics {
    double audioDuration = 0;
    double modelLoadTime = 0;
    std::optional<double> audioDecodeTime;
    double processingTime = 0;
    std::optional<double> firstPartialLatency;
    std::optional<double> finalizationLatency;
    std::optional<double> modelConfidence;
    std::optional<std::uint64_t> peakResidentMemoryBytes;
    std::optional<TranscriptionProviderUsage> providerUsage;
    std::optional<std::int64_t> providerRequestCount;

    // processingTime / audioDuration when audioDuration > 0, else 0.
    double realTimeFactor() const noexcept { return audioDuration > 0 ? processingTime / audioDuration : 0; }
    // audioDuration / processingTime when processingTime > 0, else 0.
    double speedX() const noexcept { return processingTime > 0 ? audioDuration / processingTime : 0; }

    // JSON object whose keys are the field names.
    static TranscriptionMetrics decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const TranscriptionMetrics&, const TranscriptionMetrics&) = default;
};

}  // namespace vantoril::core
