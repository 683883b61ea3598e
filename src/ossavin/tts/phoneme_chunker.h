#pragma once
// Cutting a long phoneme string (or any text) into pieces no longer than a
// model's input limit, and the place for a NeMo-style text normaliser, which
// this system does not ship.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ossavin {

namespace PhonemeChunker {

// "," "." ";" ":" "!" "?" U+2026 (ellipsis) and U+2014 (em dash).
const std::unordered_set<std::string>& defaultBoundaryPunctuation();

// Chunks of at most maxLength characters (extended grapheme clusters), in
// text order. A cut falls after the rightmost blank or boundary character of
// the window (never at its first character); a window without one is cut
// hard after maxLength characters. No chunk is empty or starts or ends with
// white space; punctuation at a cut stays with the chunk before it. Throws
// TTSError::processingFailed when maxLength is below 1.
std::vector<std::string> chunk(
    std::string_view text, std::ptrdiff_t maxLength,
    const std::unordered_set<std::string>& boundaryPunctuation = defaultBoundaryPunctuation());

}  // namespace PhonemeChunker

namespace NemoTextNormalizer {

enum class Language { english, mandarin, japanese, french, spanish, german, hindi };

// "en", "zh", "ja", "fr", "es", "de", "hi".
std::string_view rawValue(Language language) noexcept;
std::optional<Language> languageFromRawValue(std::string_view code);

// Always false: no normaliser is available.
constexpr bool isAvailable = false;
// The text unchanged, for every language.
std::string normalize(std::string_view text, Language language);

}  // namespace NemoTextNormalizer

}  // namespace ossavin
