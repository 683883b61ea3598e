#include "ossavin/tts/shared/long_text_characters.h"

#include <algorithm>

namespace ossavin {

namespace {

// Small enough that a piece takes well under a millisecond.
constexpr std::size_t kPieceBytes = 16 * 1024;

}  // namespace

std::size_t longTextPieceEnd(std::string_view text, std::size_t begin) {
    const std::size_t end = std::min(begin + kPieceBytes, text.size());
    // The first boundary at or after `end`.
    return end < text.size() ? base::text::nextCharacterBoundary(text, end - 1) : end;
}

std::vector<std::string_view> longTextCharacters(std::string_view text) {
    std::vector<std::string_view> characters;
    forEachCharacterOfLongText(text, [&](std::string_view character) { characters.push_back(character); });
    return characters;
}

std::vector<std::size_t> longTextCharacterBoundaries(std::string_view text) {
    std::vector<std::size_t> bounds{0};
    forEachCharacterOfLongText(text, [&](std::string_view character) {
        bounds.push_back(static_cast<std::size_t>(character.data() - text.data()) + character.size());
    });
    return bounds;
}

}  // namespace ossavin
