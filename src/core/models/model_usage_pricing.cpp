/*
 * Estimates what one call costs and codes the price record as JSON. The estimate tries token
 * prices first and falls back to a rate per minute, so a call is charged by one method and never
 * by a sum of both.
 */
#include "core/models/model_usage_pricing.h"

#include <cmath>

#include "core/models/model_license_record.h"

namespace vantoril::core {

double ModelUsagePricing::estimatedCost(double audioDuration,
                                        const std::optional<TranscriptionProviderUsage>& providerUsage) const {
    // All four values must exist. With only the output count or one price missing, the token route
    // is skipped entirely instead of giving a partial sum.
    if (providerUsage && providerUsage->inputTokens && providerUsage->outputTokens && usdPerMillionInputTokens &&
        usdPerMillionOutputTokens) {
        const double input = static_cast<double>(*providerUsage->inputTokens);
        const double output = static_cast<double>(*providerUsage->outputTokens);
        // Prices are per million tokens: 500,000 input at 2.00 and 100,000 output at 10.00 give
        // 1.00 + 1.00 = 2.00.
        return (input / 1'000'000.0) * *usdPerMillionInputTokens + (output / 1'000'000.0) * *usdPerMillionOutputTokens;
    }
    double seconds = audioDuration;
    // A reported value replaces audioDuration even when it is 0, and the cost is then 0.
    if (providerUsage && providerUsage->reportedAudioSeconds) seconds = *providerUsage->reportedAudioSeconds;
    // 90 seconds at 0.006 a minute cost 1.5 * 0.006 = 0.009.
    if (std::isfinite(seconds) && seconds > 0) return (seconds / 60.0) * usdPerAudioMinute;
    return 0;
}

}  // namespace vantoril::core

namespace vantoril::core {

ModelUsagePricing ModelUsagePricing::decode(const base::json::ObjectReader& reader) {
    return ModelUsagePricing{
        .usdPerAudioMinute = reader.required<double>("usdPerAudioMinute"),
        .usdPerMillionInputTokens = reader.optional<double>("usdPerMillionInputTokens"),
        .usdPerMillionOutputTokens = reader.optional<double>("usdPerMillionOutputTokens"),
        .minuteRateIsEstimate = reader.optional<bool>("minuteRateIsEstimate"),
        .effectiveDate = reader.required<std::string>("effectiveDate"),
        .sourceURL = readURLText(reader, "sourceURL"),
    };
}

void ModelUsagePricing::encode(base::json::ObjectWriter& writer) const {
    writer.encode("usdPerAudioMinute", usdPerAudioMinute);
    writer.encode("usdPerMillionInputTokens", usdPerMillionInputTokens);
    writer.encode("usdPerMillionOutputTokens", usdPerMillionOutputTokens);
    writer.encode("minuteRateIsEstimate", minuteRateIsEstimate);
    writer.encode("effectiveDate", effectiveDate);
    writer.encode("sourceURL", sourceURL);
}

}  // namespace vantoril::core
