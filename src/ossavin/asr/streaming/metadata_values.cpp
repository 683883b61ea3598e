/*
 * Loads a model folder's metadata under a size limit and converts its values by tolerant rules.
 * readFile gives the parsed JSON; integer and integerArray turn a value of the wrong type into an
 * empty result, while outOfRange and checkRange throw an ASRError that names the key. Oversized
 * numbers and arrays become values that a later range or length check can reject. No state is kept
 * between calls.
 */
#include "ossavin/asr/streaming/metadata_values.h"

#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "base/fs/files.h"
#include "base/json/parse.h"
#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin::metadata {

namespace fs = std::filesystem;

base::json::Value readFile(const fs::path& url, std::uintmax_t maximumBytes) {
    const std::string tooLarge = "metadata.json is larger than " + std::to_string(maximumBytes) + " bytes: ";
    std::error_code ec;
    // A failed status call throws nothing here: a missing or unreachable path skips both checks
    // and is left to readTextFile to report.
    const auto status = fs::status(url, ec);
    if (!ec && fs::exists(status) && !fs::is_regular_file(status))
        throw ASRError::processingFailed("metadata.json is not a regular file: " + url.string());
    if (!ec && fs::is_regular_file(status)) {
        const auto size = fs::file_size(url, ec);
        if (!ec && size > maximumBytes) throw ASRError::processingFailed(tooLarge + url.string());
    }
    const std::string text = base::fs::readTextFile(url);
    // The file may have grown between the size check and the read.
    if (text.size() > maximumBytes) throw ASRError::processingFailed(tooLarge + url.string());
    return base::json::parse(text);
}

std::optional<std::int64_t> integer(const base::json::Value& value) {
    using Kind = base::json::Value::Kind;
    switch (value.kind()) {
        case Kind::integer: return value.asInt64();
        case Kind::unsignedInteger: {
            const std::uint64_t v = value.asUInt64();
            return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(v);
        }
        case Kind::floating: {
            const double d = value.asDouble();
            if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
            // 2^63 is about 9.223e18, so stopping at 9.2e18 keeps the cast below defined. Thus 3.0
            // gives 3, 3.5 gives none and 1e19 gives the maximum.
            if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
            if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(d);
        }
        default: return std::nullopt;
    }
}

std::optional<std::vector<std::int64_t>> integerArray(const base::json::Value& value, std::size_t maximumCount) {
    if (!value.isArray()) return std::nullopt;
    // With a maximum of 4, ten elements come back as five ones, whatever their types.
    if (value.size() > maximumCount) return std::vector<std::int64_t>(maximumCount + 1, 1);
    std::vector<std::int64_t> out;
    out.reserve(value.size());
    for (const auto& element : value.asArray()) {
        auto v = integer(element);
        // One unusable element discards the whole array, so positions never shift.
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

void outOfRange(std::string_view key, const std::string& what) {
    throw ASRError::processingFailed("metadata.json: \"" + std::string(key) + "\" " + what);
}

void checkRange(std::string_view key, std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value < low || value > high)
        outOfRange(key, "must be between " + std::to_string(low) + " and " + std::to_string(high) + ", got " +
                            std::to_string(value));
}

}  // namespace ossavin::metadata
