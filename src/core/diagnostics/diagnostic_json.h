#pragma once
// The coder settings of every diagnostics writer and reader: ISO 8601 dates
// in UTC with whole seconds, keys sorted at every level, the solidus never
// escaped; compact single-line output except the pretty support bundle.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace vantoril::core::DiagnosticJSON {

base::json::EncodeOptions encoderOptions(bool pretty);
base::json::DecodeOptions decoderOptions();

template <class T>
std::string encode(const T& value, bool pretty = false) {
    return base::json::encode(value, encoderOptions(pretty));
}

// Throws base::json::DecodingError.
template <class T>
T decode(std::string_view text) {
    return base::json::decode<T>(text, decoderOptions());
}

// Nothing when the text does not decode.
template <class T>
std::optional<T> tryDecode(std::string_view text) {
    try {
        return decode<T>(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vantoril::core::DiagnosticJSON
