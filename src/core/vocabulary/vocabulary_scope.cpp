/*
 * Decides whether an entry applies to an application and converts scopes and sources to and from
 * their stored names. decode and encode must agree on the kind names, while both directions for a
 * source rest on one toString.
 */
#include "core/vocabulary/vocabulary_scope.h"

namespace vantoril::core {

bool VocabularyScope::includes(std::optional<std::string_view> bundleIdentifier) const {
    if (kind == Kind::everywhere) return true;
    if (!bundleIdentifier) return false;
    // The view is copied into a string because the set's default comparison looks up std::string
    // keys.
    return bundleIdentifiers.find(std::string(*bundleIdentifier)) != bundleIdentifiers.end();
}

VocabularyScope VocabularyScope::decode(const base::json::ObjectReader& reader) {
    const std::string kind = reader.required<std::string>("kind");
    if (kind == "everywhere") return everywhere();
    if (kind == "bundles") return bundles(reader.required<std::set<std::string>>("bundles"));
    // Has to leave by throwing, as no scope is returned after it.
    reader.dataCorrupted("kind", "Cannot initialize Kind from invalid String value " + kind);
}

void VocabularyScope::encode(base::json::ObjectWriter& writer) const {
    if (kind == Kind::everywhere) {
        writer.encode("kind", std::string("everywhere"));
        return;
    }
    writer.encode("kind", std::string("bundles"));
    // The set is ordered, so one set always writes one array.
    writer.encode("bundles", bundleIdentifiers);
}

std::string_view toString(VocabularySource source) {
    switch (source) {
        case VocabularySource::manual: return "manual";
        case VocabularySource::imported: return "imported";
        case VocabularySource::learned: return "learned";
    }
    return "";
}

std::optional<VocabularySource> vocabularySourceFromString(std::string_view raw) {
    // Compares with the names from toString, so each is spelled once. A new source must be added
    // to this list as well as to the switch, or its stored name reads as nullopt. The match is
    // exact: "Manual" is not found.
    for (VocabularySource source : {VocabularySource::manual, VocabularySource::imported, VocabularySource::learned})
        if (toString(source) == raw) return source;
    return std::nullopt;
}

}  // namespace vantoril::core
