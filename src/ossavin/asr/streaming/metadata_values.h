#pragma once
// Reading of the Nemotron model folders' metadata.json: the file with a size
// bound, and its values by the folders' lenient rules (a value of another
// type counts as missing; an integral float counts as an integer).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace ossavin::metadata {

// The parsed file. A path that is not a regular file, or a file over
// `maximumBytes`, is ASRError::processingFailed naming the path; read errors
// (base::FileError) and JSON errors pass through.
base::json::Value readFile(const std::filesystem::path& url, std::uintmax_t maximumBytes);

// The value as an integer when it is one exactly; none for another type or
// a fraction. Values beyond the signed 64-bit range saturate, so a range
// check can name the key.
std::optional<std::int64_t> integer(const base::json::Value& value);

// The elements when the value is an array of integers; none otherwise. An
// array longer than `maximumCount` yields `maximumCount` + 1 ones without
// reading it, so the caller's length check fails.
std::optional<std::vector<std::int64_t>> integerArray(const base::json::Value& value, std::size_t maximumCount);

// ASRError::processingFailed `metadata.json: "<key>" <what>`: a value the
// recogniser cannot run with.
[[noreturn]] void outOfRange(std::string_view key, const std::string& what);

// outOfRange "must be between <low> and <high>, got <value>" unless
// low <= value <= high.
void checkRange(std::string_view key, std::int64_t value, std::int64_t low, std::int64_t high);

}  // namespace ossavin::metadata
