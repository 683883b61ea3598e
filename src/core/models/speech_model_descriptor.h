#pragma once
// Catalogue record of one transcription model.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/json/json.h"
#include "core/models/model_labels.h"
#include "core/models/model_license_record.h"
#include "core/models/model_usage_pricing.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {

struct SpeechModelDescriptor {
    SpeechModelID id;
    std::string name;
    std::string provider;
    ModelLocation location = ModelLocation::local;
    ModelMaturity maturity = ModelMaturity::supported;
    ModelIntegrationStatus integrationStatus = ModelIntegrationStatus::available;
    std::string summary;
    std::set<ModelCapability> capabilities;
    std::set<SpeechLanguage> supportedLanguages;
    // Absent for cloud models.
    std::optional<std::int64_t> approximateDownloadBytes;
    // Word error rates as fractions (0.0811 is 8.11 %), lower is better.
    std::optional<double> measuredWER;
    std::optional<double> measuredProductWER;
    // Seconds of audio per second of processing.
    std::optional<double> measuredSpeedX;
    std::optional<double> measuredPreparationSeconds;
    std::optional<double> measuredFirstInferenceSeconds;
    std::optional<std::string> evidenceLabel;
    std::optional<std::string> benchmarkArtifact;
    // Pinned repository revision, 40 hexadecimal digits; absent for cloud models.
    std::optional<std::string> sourceRevision;
    std::optional<ModelLicenseRecord> license;
    std::optional<ModelUsagePricing> usagePricing;

    bool has(ModelCapability capability) const { return capabilities.count(capability) != 0; }

    // JSON object whose keys are the field names.
    static SpeechModelDescriptor decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const SpeechModelDescriptor&, const SpeechModelDescriptor&) = default;
};

}  // namespace vantoril::core
