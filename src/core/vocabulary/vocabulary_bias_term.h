#pragma once
// One vocabulary term as it is passed to engines: the term and its other
// spellings or heard-as forms.

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace vantoril::core {

struct VocabularyBiasTerm {
    std::string text;
    std::vector<std::string> aliases;

    // Trims white space and line breaks from both ends of the term and of
    // every alias, and drops aliases that are empty after trimming. Order and
    // duplicates of the remaining aliases are kept.
    VocabularyBiasTerm(std::string_view text, const std::vector<std::string>& aliases = {});

    // {"text", "aliases"}, both required; read as stored.
    static VocabularyBiasTerm decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const VocabularyBiasTerm&, const VocabularyBiasTerm&) = default;
};

}  // namespace vantoril::core
