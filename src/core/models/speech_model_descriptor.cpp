/*
 * Reads and writes a model's catalogue record as a JSON object with twenty keys. Nine are
 * required, from id to supportedLanguages; the sizes, measurements, evidence, licence and prices
 * after them are optional. Enumerations, licence and prices are handled by their own codings, so
 * their rules apply here as well.
 */
#include "core/models/speech_model_descriptor.h"

namespace vantoril::core {

// Designated initialisers must follow the order of the fields in the struct and need it to stay an
// aggregate, so reordering fields or adding a constructor there breaks this code. Labels must
// match their raw values exactly: "local" is accepted, "Local" is not. A license or usagePricing
// that is present must carry its own required keys, including a valid sourceURL.
SpeechModelDescriptor SpeechModelDescriptor::decode(const base::json::ObjectReader& reader) {
    return SpeechModelDescriptor{
        .id = reader.required<SpeechModelID>("id"),
        .name = reader.required<std::string>("name"),
        .provider = reader.required<std::string>("provider"),
        .location = reader.required<ModelLocation>("location"),
        .maturity = reader.required<ModelMaturity>("maturity"),
        .integrationStatus = reader.required<ModelIntegrationStatus>("integrationStatus"),
        .summary = reader.required<std::string>("summary"),
        .capabilities = reader.required<std::set<ModelCapability>>("capabilities"),
        .supportedLanguages = reader.required<std::set<SpeechLanguage>>("supportedLanguages"),
        .approximateDownloadBytes = reader.optional<std::int64_t>("approximateDownloadBytes"),
        .measuredWER = reader.optional<double>("measuredWER"),
        .measuredProductWER = reader.optional<double>("measuredProductWER"),
        .measuredSpeedX = reader.optional<double>("measuredSpeedX"),
        .measuredPreparationSeconds = reader.optional<double>("measuredPreparationSeconds"),
        .measuredFirstInferenceSeconds = reader.optional<double>("measuredFirstInferenceSeconds"),
        .evidenceLabel = reader.optional<std::string>("evidenceLabel"),
        .benchmarkArtifact = reader.optional<std::string>("benchmarkArtifact"),
        .sourceRevision = reader.optional<std::string>("sourceRevision"),
        .license = reader.optional<ModelLicenseRecord>("license"),
        .usagePricing = reader.optional<ModelUsagePricing>("usagePricing"),
    };
}

// A new field needs a line here, one in decode and one in the std::hash chain, with the same key
// in both codings.
void SpeechModelDescriptor::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id);
    writer.encode("name", name);
    writer.encode("provider", provider);
    writer.encode("location", location);
    writer.encode("maturity", maturity);
    writer.encode("integrationStatus", integrationStatus);
    writer.encode("summary", summary);
    writer.encode("capabilities", capabilities);
    writer.encode("supportedLanguages", supportedLanguages);
    // Optional in this record, unlike the companion asset's field of the same name, which is a
    // plain number and required when read.
    writer.encode("approximateDownloadBytes", approximateDownloadBytes);
    writer.encode("measuredWER", measuredWER);
    writer.encode("measuredProductWER", measuredProductWER);
    writer.encode("measuredSpeedX", measuredSpeedX);
    writer.encode("measuredPreparationSeconds", measuredPreparationSeconds);
    writer.encode("measuredFirstInferenceSeconds", measuredFirstInferenceSeconds);
    writer.encode("evidenceLabel", evidenceLabel);
    writer.encode("benchmarkArtifact", benchmarkArtifact);
    writer.encode("sourceRevision", sourceRevision);
    writer.encode("license", license);
    writer.encode("usagePricing", usagePricing);
}

}  // namespace vantoril::core
