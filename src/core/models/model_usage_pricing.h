#pragma once
// Prices of a cloud model, and the cost estimate of one call.

#include <optional>
#include <string>

#include "base/json/json.h"
#include "core/models/transcription_metrics.h"

namespace vantoril::core {

struct ModelUsagePricing {
    double usdPerAudioMinute = 0;
    std::optional<double> usdPerMillionInputTokens;
    std::optional<double> usdPerMillionOutputTokens;
    std::optional<bool> minuteRateIsEstimate;
    // Year, month and day from which the prices hold ("2026-07-30").
    std::string effectiveDate;
    std::string sourceURL;

    // Estimated US dollars for one call. Token prices apply when the usage
    // reports both input and output tokens and both token prices exist;
    // otherwise the minute rate applies to the reported audio seconds, or to
    // audioDuration when none were reported. Seconds that are not finite and
    // positive cost 0.
    double estimatedCost(double audioDuration, const std::optional<TranscriptionProviderUsage>& providerUsage) const;

    // JSON object whose keys are the field names.
    static ModelUsagePricing decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const ModelUsagePricing&, const ModelUsagePricing&) = default;
};

}  // namespace vantoril::core
