/*
 * Parses a whole text as one signed 64-bit number, or gives nothing.
 */
#include "ossavin/tts/shared/integer_text.h"

#include <charconv>

namespace ossavin {

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) noexcept {
    // from_chars takes a leading minus but no plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12a" stops parsing early, so it is refused.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace ossavin
