/*
 * Codes the licence record as JSON and supplies the URL check that ModelUsagePricing::decode also
 * uses. Only reading checks the address; encode writes it as held.
 */
#include "core/models/model_license_record.h"

#include "core/models/url_text.h"

namespace vantoril::core {

std::string readURLText(const base::json::ObjectReader& reader, std::string_view key) {
    std::string text = reader.required<std::string>(key);
    if (!isValidURLText(text)) reader.dataCorrupted(key, "Invalid URL string.");
    return text;
}

// Designated initialisers are evaluated in field order, so with several bad keys the first one in
// that order is reported.
ModelLicenseRecord ModelLicenseRecord::decode(const base::json::ObjectReader& reader) {
    return ModelLicenseRecord{
        .name = reader.required<std::string>("name"),
        .sourceURL = readURLText(reader, "sourceURL"),
        .notice = reader.required<std::string>("notice"),
        .redistributionCleared = reader.required<bool>("redistributionCleared"),
    };
}

void ModelLicenseRecord::encode(base::json::ObjectWriter& writer) const {
    writer.encode("name", name);
    writer.encode("sourceURL", sourceURL);
    writer.encode("notice", notice);
    writer.encode("redistributionCleared", redistributionCleared);
}

}  // namespace vantoril::core
