#pragma once
// Catalogue record of an asset that supports a transcription model without
// transcribing anything itself (the vocabulary-boosting model).

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/models/model_license_record.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {

struct CompanionAssetDescriptor {
    SpeechModelID id;
    std::string name;
    std::string provider;
    std::string summary;
    // Model-hub repository, "owner/name".
    std::string repository;
    std::string sourceRevision;
    std::vector<std::string> requiredPaths;
    std::int64_t approximateDownloadBytes = 0;
    ModelLicenseRecord license;

    CompanionAssetDescriptor() = default;
    // Keeps the distinct paths sorted ascending by code point and floors a
    // negative size at 0; stores the rest unchanged.
    CompanionAssetDescriptor(SpeechModelID id, std::string name, std::string provider, std::string summary,
                             std::string repository, std::string sourceRevision, std::vector<std::string> requiredPaths,
                             std::int64_t approximateDownloadBytes, ModelLicenseRecord license);

    // The required paths joined by "," in stored order.
    std::string selection() const;

    // JSON object whose keys are the field names.
    static CompanionAssetDescriptor decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const CompanionAssetDescriptor&, const CompanionAssetDescriptor&) = default;
};

}  // namespace vantoril::core
