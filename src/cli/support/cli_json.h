#pragma once
// The one JSON form of every "--json" output: pretty-printed, keys sorted,
// slashes unescaped, dates as ISO 8601 UTC whole seconds, and every control
// character escaped, so that outside text (a transcript) reaches a terminal
// as escapes, never as a sequence the terminal acts on.

#include <ostream>
#include <string>

#include "base/json/json.h"

namespace vantoril::cli {

inline base::json::EncodeOptions prettyJSONOptions() {
    return {.prettyPrinted = true,
            .sortedKeys = true,
            .withoutEscapingSlashes = true,
            .dateEncoding = base::json::DateEncodingStrategy::iso8601,
            .escapingAllControlCharacters = true};
}

// Encodes the whole value first (an encoding error throws before anything is
// written), then writes it and one line feed.
template <class T>
void printPrettyJSON(std::ostream& out, const T& value) {
    const std::string text = base::json::encode(value, prettyJSONOptions());
    out << text << '\n';
}

}  // namespace vantoril::cli
