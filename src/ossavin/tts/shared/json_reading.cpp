/*
 * Checks and converts pieces of a JSON document, answering a misfit with an empty optional or
 * false. For a merge list the caller runs begin, then item for each element until one is refused,
 * then end, which closes the list and yields the key.
 */
#include "ossavin/tts/shared/json_reading.h"

#include <cstdint>
#include <limits>
#include <variant>

namespace ossavin {

std::optional<int> int32Value(const base::json::Value& value) {
    constexpr auto lowest = std::numeric_limits<int>::min();
    constexpr auto highest = std::numeric_limits<int>::max();
    if (value.kind() == base::json::Value::Kind::integer) {
        // Compared in 64 bits before the cast, so 2147483648 gives none instead of wrapping.
        const auto v = value.asInt64();
        if (v >= lowest && v <= highest) return static_cast<int>(v);
    } else if (value.kind() == base::json::Value::Kind::unsignedInteger && value.asUInt64() <= std::uint64_t{highest}) {
        return static_cast<int>(value.asUInt64());
    }
    return std::nullopt;
}

std::string decodingErrorText(const base::json::DecodingError& error) {
    return error.kind() == base::json::DecodingError::Kind::dataCorrupted ? "not valid JSON" : error.what();
}

bool isKeyAt(const base::json::CodingPath& path, std::size_t at, std::string_view key) {
    const auto* text = at < path.size() ? std::get_if<std::string>(&path[at]) : nullptr;
    return text && *text == key;
}

void MergeListReader::begin() {
    parts_.clear();
    open_ = true;
}

bool MergeListReader::item(const base::json::Value* value) {
    // The null test must come first; a third item is refused before it is stored.
    if (!value || !value->isString() || parts_.size() == 2) return false;
    parts_.push_back(value->asString());
    return true;
}

std::optional<std::string> MergeListReader::end() {
    // Closed even when the list was too short to give a key.
    open_ = false;
    if (parts_.size() != 2) return std::nullopt;
    return parts_[0] + " " + parts_[1];
}

std::string malformedMergeText(std::size_t position) {
    return "model.merges entry " + std::to_string(position) + " is neither a string nor a list of two strings";
}

}  // namespace ossavin
