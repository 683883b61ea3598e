#pragma once
// Licence or service terms under which a model is used.

#include <string>

#include "base/json/json.h"

namespace vantoril::core {

struct ModelLicenseRecord {
    std::string name;
    // Absolute address of the page where the licence or model card is read.
    std::string sourceURL;
    std::string notice;
    // True when the product may redistribute the model files itself.
    bool redistributionCleared = false;

    // JSON object whose keys are the field names.
    static ModelLicenseRecord decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const ModelLicenseRecord&, const ModelLicenseRecord&) = default;
};

}  // namespace vantoril::core

namespace vantoril::core {

// The string at a required key, failing as data corrupted when it is no
// valid URL text.
std::string readURLText(const base::json::ObjectReader& reader, std::string_view key);

}  // namespace vantoril::core
