/*
 * Cuts text into trimmed chunks with a greedy window, and maps languages to their codes and back.
 * chunk() counts in characters throughout and turns to byte offsets only through one table of
 * boundaries, so no cut lands inside a character.
 */
#include "ossavin/tts/phoneme_chunker.h"

#include <array>

#include "base/concurrency/cancellation.h"
#include "base/text/character_set.h"
#include "ossavin/tts/shared/long_text_characters.h"
#include "ossavin/tts/tts_error.h"

namespace ossavin {

namespace text = base::text;

const std::unordered_set<std::string>& PhonemeChunker::defaultBoundaryPunctuation() {
    static const std::unordered_set<std::string> set = {",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return set;
}

std::vector<std::string> PhonemeChunker::chunk(std::string_view input, std::ptrdiff_t maxLength,
                                               const std::unordered_set<std::string>& boundaryPunctuation) {
    if (maxLength < 1) {
        throw TTSError::processingFailed("a chunk must be at least 1 character long; got " + std::to_string(maxLength) +
                                         ".");
    }
    // Character i spans bounds[i] to bounds[i + 1], so there is one boundary more than there are
    // characters, and even empty input must yield one for this subtraction to hold.
    const std::vector<std::size_t> bounds = longTextCharacterBoundaries(input);
    const std::size_t count = bounds.size() - 1;
    const auto length = static_cast<std::size_t>(maxLength);
    std::vector<std::string> chunks;
    auto append = [&](std::size_t from, std::size_t to) {
        std::string piece = text::trimmed(input.substr(bounds[from], bounds[to] - bounds[from]));
        if (!piece.empty()) chunks.push_back(std::move(piece));
    };
    if (count == 0) return chunks;
    if (length >= count) {
        append(0, count);
        return chunks;
    }
    auto character = [&](std::size_t i) { return input.substr(bounds[i], bounds[i + 1] - bounds[i]); };
    auto isSpace = [&](std::size_t i) { return text::startsWithWhiteSpace(character(i)); };
    std::size_t start = 0;
    while (start < count && isSpace(start)) ++start;
    while (count - start > length) {
        // A long text makes many chunks: its task may stop between them.
        base::checkCancellation();
        std::size_t end = start + length;
        // Searching from the right gives the longest chunk. With maxLength 5, "ab, cdef" finds the
        // blank at index 3, cuts at 4 and yields "ab," and then "cdef". Without a match end stays
        // at start + length, so each round moves forward.
        for (std::size_t i = start + length - 1; i > start; --i) {
            if (isSpace(i) || boundaryPunctuation.count(std::string(character(i))) != 0) {
                end = i + 1;
                break;
            }
        }
        append(start, end);
        // Blanks after the cut are skipped here so that they do not use up room in the next
        // window.
        start = end;
        while (start < count && isSpace(start)) ++start;
    }
    if (start < count) append(start, count);
    return chunks;
}

namespace {
// The order must match the Language enumerators, because both conversions use the position as the
// enum value.
constexpr std::array<std::string_view, 7> kLanguageCodes = {"en", "zh", "ja", "fr", "es", "de", "hi"};
}

std::string_view NemoTextNormalizer::rawValue(Language language) noexcept {
    return kLanguageCodes[static_cast<std::size_t>(language)];
}

std::optional<NemoTextNormalizer::Language> NemoTextNormalizer::languageFromRawValue(std::string_view code) {
    for (std::size_t i = 0; i < kLanguageCodes.size(); ++i) {
        if (kLanguageCodes[i] == code) return static_cast<Language>(i);
    }
    return std::nullopt;
}

std::string NemoTextNormalizer::normalize(std::string_view input, Language) { return std::string(input); }

}  // namespace ossavin
