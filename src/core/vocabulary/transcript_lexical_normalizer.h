#pragma once
// Word tokens of a text and the phrase keys that alias matching compares.
// A token is a maximal run of word characters; a word character is a
// grapheme with at least one alphanumeric scalar (L*, M*, N*) whose scalars
// are all alphanumerics, combining marks, "_", "'" or U+2019. A lone
// apostrophe or underscore therefore ends a token like punctuation does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/utf8.h"

namespace vantoril::core {

struct TranscriptLexicalNormalizer {
    TranscriptLexicalNormalizer() = delete;

    struct WordToken {
        // Bytes of the token in the text it was taken from.
        base::text::ByteRange range;
        // Folded without regard to case, diacritics and width (POSIX English
        // rules), then lower-cased.
        std::string normalized;

        friend bool operator==(const WordToken&, const WordToken&) = default;
    };

    // A text folded without regard to case, diacritics and width under the
    // POSIX English rules, then lower-cased: the normalized form of a token,
    // also applied to whole texts where the vocabulary compares them.
    static std::string normalized(std::string_view text);

    // The text's tokens in order, never overlapping; none for an empty text.
    static std::vector<WordToken> tokens(std::string_view text);

    // The normalized forms of the phrase's tokens joined by U+001F, or nothing
    // when the phrase has no token or anything but white space stands outside
    // its tokens (such as punctuation inside the phrase).
    static std::optional<std::string> phraseKey(std::string_view phrase);

    // Separator between the words of a phrase key.
    static constexpr char keySeparator = '\x1F';
};

}  // namespace vantoril::core
