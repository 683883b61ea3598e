/*
 * Builds, joins and codes the catalogue record. The constructor normalises its paths and size,
 * while decode fills the fields directly, so the two routes can give different records from the
 * same values. selection() joins whatever order the record holds, and encode writes the fields as
 * they stand.
 */
#include "core/models/companion_asset_descriptor.h"

#include <algorithm>

namespace vantoril::core {

CompanionAssetDescriptor::CompanionAssetDescriptor(SpeechModelID id, std::string name, std::string provider,
                                                   std::string summary, std::string repository,
                                                   std::string sourceRevision, std::vector<std::string> requiredPaths,
                                                   std::int64_t approximateDownloadBytes, ModelLicenseRecord license)
    : id(std::move(id)),
      name(std::move(name)),
      provider(std::move(provider)),
      summary(std::move(summary)),
      repository(std::move(repository)),
      sourceRevision(std::move(sourceRevision)),
      requiredPaths(std::move(requiredPaths)),
      approximateDownloadBytes(std::max<std::int64_t>(approximateDownloadBytes, 0)),
      license(std::move(license)) {
    // UTF-8 byte order is code-point order, so plain string comparison sorts
    // upper-case ASCII before lower-case as required.
    std::sort(this->requiredPaths.begin(), this->requiredPaths.end());
    // std::unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes
    // a, b, b and then a, b. The this-> matters, because the bare name is the constructor
    // parameter, which has already been moved from.
    this->requiredPaths.erase(std::unique(this->requiredPaths.begin(), this->requiredPaths.end()),
                              this->requiredPaths.end());
}

std::string CompanionAssetDescriptor::selection() const {
    std::string joined;
    for (std::size_t i = 0; i < requiredPaths.size(); ++i) {
        // The comma goes before each path but the first, so a and b give "a,b", one path stands
        // alone and an empty list gives empty text.
        if (i) joined += ',';
        joined += requiredPaths[i];
    }
    return joined;
}

}  // namespace vantoril::core

namespace vantoril::core {

// Read as stored: the constructor's normalisation of paths and size is not
// applied.
CompanionAssetDescriptor CompanionAssetDescriptor::decode(const base::json::ObjectReader& reader) {
    // Starting from the default constructor is what bypasses the sorting and the floor at 0: a
    // stored size of -5 stays -5, and paths stored as b, a are joined as "b,a".
    CompanionAssetDescriptor d;
    d.id = reader.required<SpeechModelID>("id");
    d.name = reader.required<std::string>("name");
    d.provider = reader.required<std::string>("provider");
    d.summary = reader.required<std::string>("summary");
    d.repository = reader.required<std::string>("repository");
    d.sourceRevision = reader.required<std::string>("sourceRevision");
    d.requiredPaths = reader.required<std::vector<std::string>>("requiredPaths");
    d.approximateDownloadBytes = reader.required<std::int64_t>("approximateDownloadBytes");
    d.license = reader.required<ModelLicenseRecord>("license");
    return d;
}

void CompanionAssetDescriptor::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id);
    writer.encode("name", name);
    writer.encode("provider", provider);
    writer.encode("summary", summary);
    writer.encode("repository", repository);
    writer.encode("sourceRevision", sourceRevision);
    writer.encode("requiredPaths", requiredPaths);
    writer.encode("approximateDownloadBytes", approximateDownloadBytes);
    writer.encode("license", license);
}

}  // namespace vantoril::core
