#pragma once
// One entry of an alias list: a spoken phrase and the text that replaces it.

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace vantoril::core {

struct TranscriptAlias {
    std::string spoken;
    std::string written;

    TranscriptAlias() = default;
    // Trims white space and line breaks from both ends of each side.
    TranscriptAlias(std::string_view spoken, std::string_view written);

    // {"spoken", "written"}, both required; read as stored, without trimming.
    static TranscriptAlias decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    // Each side compared by canonical equivalence.
    friend bool operator==(const TranscriptAlias& a, const TranscriptAlias& b);
};

}  // namespace vantoril::core
