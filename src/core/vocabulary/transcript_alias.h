#pragma once
// One entry of the user's alias list: a spoken phrase and the text that
// replaces it.

#include <string>

namespace vantoril::core {

struct TranscriptAlias {
    std::string spoken;
    std::string written;

    friend bool operator==(const TranscriptAlias&, const TranscriptAlias&) = default;
};

}  // namespace vantoril::core
