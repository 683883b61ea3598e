#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_characters.h"

#include <algorithm>
#include <cstddef>

#include "base/concurrency/cancellation.h"
#include "base/text/graphemes.h"

namespace ossavin {

namespace {

// Small enough that a piece takes well under a millisecond.
constexpr std::size_t kPieceBytes = 16 * 1024;

}  // namespace

std::vector<std::string_view> mandarinCharacters(std::string_view text) {
    std::vector<std::string_view> characters;
    for (std::size_t begin = 0; begin < text.size();) {
        base::checkCancellation();
        std::size_t end = std::min(begin + kPieceBytes, text.size());
        // The first boundary at or after `end`.
        if (end < text.size()) end = base::text::nextCharacterBoundary(text, end - 1);
        for (const auto character : base::text::graphemes(text.substr(begin, end - begin)))
            characters.push_back(character);
        begin = end;
    }
    return characters;
}

}  // namespace ossavin
