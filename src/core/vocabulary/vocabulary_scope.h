#pragma once
// Where a vocabulary entry applies, and where it came from.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace vantoril::core {

struct VocabularyScope {
    enum class Kind { everywhere, bundles };

    Kind kind = Kind::everywhere;
    // The applications' bundle identifiers; empty for everywhere.
    std::set<std::string> bundleIdentifiers;

    static VocabularyScope everywhere() { return {}; }
    static VocabularyScope bundles(std::set<std::string> identifiers) {
        return {Kind::bundles, std::move(identifiers)};
    }

    // everywhere: always, also without an application. bundles: only for an
    // identifier in the set (exact, case-sensitive); never without one.
    bool includes(std::optional<std::string_view> bundleIdentifier) const;

    // {"kind": "everywhere"} or {"kind": "bundles", "bundles": [sorted ids]}.
    // Reading ignores "bundles" for everywhere and requires it for bundles;
    // another kind fails.
    static VocabularyScope decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const VocabularyScope&, const VocabularyScope&) = default;
};

enum class VocabularySource { manual, imported, learned };

std::string_view toString(VocabularySource source);
std::optional<VocabularySource> vocabularySourceFromString(std::string_view raw);

}  // namespace vantoril::core

template <>
struct base::json::Coding<vantoril::core::VocabularySource> {
    static constexpr std::string_view typeName = "VocabularySource";
    static std::optional<vantoril::core::VocabularySource> fromString(std::string_view raw) {
        return vantoril::core::vocabularySourceFromString(raw);
    }
    static std::string_view toString(vantoril::core::VocabularySource value) { return vantoril::core::toString(value); }
};
