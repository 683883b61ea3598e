#pragma once
// Identifier of a speech model: one string, never validated. Catalogue ids of
// on-device models begin "local." and cloud ones "cloud.", but nothing parses
// the text; where a model runs is read from its descriptor.

#include <cstddef>
#include <functional>
#include <string>

#include "base/json/coding.h"

namespace vantoril::core {

struct SpeechModelID {
    std::string rawValue;

    SpeechModelID() = default;
    explicit SpeechModelID(std::string raw) : rawValue(std::move(raw)) {}
    SpeechModelID(const char* raw) : rawValue(raw) {}  // NOLINT: built from literals like a string

    const std::string& id() const noexcept { return rawValue; }

    // Equal when the texts are canonically equivalent Unicode (byte-equal
    // texts always are).
    friend bool operator==(const SpeechModelID& a, const SpeechModelID& b);
};

// Hash of the text, consistent with operator== (canonically equivalent texts
// hash alike).
std::size_t hashValue(const SpeechModelID& id) noexcept;

}  // namespace vantoril::core

template <>
struct std::hash<vantoril::core::SpeechModelID> {
    std::size_t operator()(const vantoril::core::SpeechModelID& id) const noexcept {
        return vantoril::core::hashValue(id);
    }
};

// Stored as the bare string, never an object; reading fails only when the
// value is not a string.
template <>
struct base::json::Coding<vantoril::core::SpeechModelID> {
    static constexpr std::string_view typeName = "String";
    static vantoril::core::SpeechModelID decode(const ValueReader& reader) {
        return vantoril::core::SpeechModelID(reader.decode<std::string>());
    }
    static Node encode(const vantoril::core::SpeechModelID& id, const EncodeOptions&) {
        return Node::makeString(id.rawValue);
    }
};
