#pragma once
// The JSON header of a safetensors file, read as parser events: each tensor
// entry with the three members the engines use, the numbers of its shape and
// offsets kept as they were written, so each engine applies its own rules
// and messages. No tree of the header is built, and what is kept of each
// entry is bounded, so a hostile header costs a small multiple of its size.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace ossavin {

struct SafetensorsHeaderEntry {
    bool isObject = false;
    std::optional<std::string> dtype;  // none: missing or not a string
    // None: missing or not an array. Elements that are not scalars stand as
    // null; past kMaximumKeptElements, only one more element is kept, so
    // a count check still sees the array as too long.
    std::optional<std::vector<base::json::Value>> shape;
    std::optional<std::vector<base::json::Value>> offsets;
};

struct SafetensorsHeader {
    static constexpr std::size_t kMaximumKeptElements = 16;

    bool isObject = false;
    // Top-level members, "__metadata__" included; reading stops once it
    // passes the caller's maximum.
    std::size_t members = 0;
    // By name, the last of duplicate names winning; "__metadata__" left out.
    std::map<std::string, SafetensorsHeaderEntry> entries;
};

// Throws base::json::DecodingError when the text is not JSON (its message
// quotes the text: callers give their own).
SafetensorsHeader readSafetensorsHeader(std::string_view json, std::size_t maximumMembers);

}  // namespace ossavin
