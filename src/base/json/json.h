#pragma once
// JSON with the platform coder's rules: strict decoding into records
// (reader.h), encoding with declaration-order or sorted keys, compact or
// pretty text (node.h), dates and UUIDs in their stored forms.
//
//   auto doc = base::json::decode<VocabularyDocument>(text, {.dateDecoding = DateDecodingStrategy::iso8601});
//   std::string out = base::json::encode(doc, {.prettyPrinted = true, .sortedKeys = true,
//                                               .dateEncoding = DateEncodingStrategy::iso8601});

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding.h"
#include "base/json/coding_error.h"
#include "base/json/node.h"
#include "base/json/parse.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace base::json {

// Parses `text` and decodes it as T. Throws DecodingError.
template <class T>
T decode(std::string_view text, const DecodeOptions& options = {}) {
    Value value = parse(text);
    return decodeValue<T>(ValueReader(value, options));
}

template <class T>
T decode(std::span<const std::uint8_t> bytes, const DecodeOptions& options = {}) {
    Value value = parse(bytes);
    return decodeValue<T>(ValueReader(value, options));
}

// Decodes an already parsed value as T. Throws DecodingError.
template <class T>
T decodeFrom(const Value& value, const DecodeOptions& options = {}) {
    return decodeValue<T>(ValueReader(value, options));
}

// Encodes `value` into its JSON text. Throws EncodingError.
template <class T>
std::string encode(const T& value, const EncodeOptions& options = {}) {
    return serialize(encodeValue(value, options), options);
}

}  // namespace base::json
