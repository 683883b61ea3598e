#pragma once
// A small SSML subset for the synthesis engines. Text may hold phoneme, sub
// and say-as elements:
//   <phoneme alphabet="ipa" ph="t ə m">tomato</phoneme>  -> tomato, plus an override
//   <sub alias="World Wide Web">WWW</sub>                 -> World Wide Web
//   <say-as interpret-as="date" format="dmy">1/2/2024</say-as>
// Each recognised element is replaced by the words to speak; everything else,
// other markup included, passes through as written. A phoneme element also
// yields a phonetic override naming the word of the output text that starts
// with its content.
//
// An element is recognised when it has its required attribute (ph, alias,
// interpret-as), its content holds no "<" (so nested elements are not
// recognised; the inner one is) and it is closed by its own end tag. Names
// and attributes match without regard to case; values may be quoted with
// either quote character.
//
// The attribute text of an element is at most 4096 characters; an element
// with longer attribute text is not recognised.
//
// The text is outside input: its size, the nesting depth of its tags and the
// number of its tags are limited (SsmlLimits); past a limit, process and
// parse throw TTSError::processingFailed naming the limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

// Each tag start may cost the patterns a scan of up to 4096 characters.
struct SsmlLimits {
    std::size_t maxBytes = 64 * 1024;
    std::size_t maxDepth = 32;       // tags open at one time
    std::size_t maxElements = 1000;  // tag starts ("<" and a letter), recognised or not
};

struct TtsPhoneticOverride {
    // Index of the word of the output text that the element's content starts
    // (words as counted below, 0-based). Content glued to a preceding word
    // shares that word's index.
    std::int64_t wordIndex = 0;
    std::vector<std::string> tokens;        // ph split at blanks (one token when it has none)
    std::vector<std::string> scalarTokens;  // every Unicode scalar of ph, blanks included
    std::string raw;                        // ph as written
    std::string word;                       // the content, blanks and tabs trimmed
    friend bool operator==(const TtsPhoneticOverride&, const TtsPhoneticOverride&) = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending word index
};

struct SSMLParsedTag {
    enum class Type { phoneme, sub, sayAs };
    Type type = Type::phoneme;
    std::string alphabet;  // phoneme: "ipa" when absent
    std::string ph;        // phoneme
    std::string alias;     // sub
    std::string interpretAs;
    std::optional<std::string> format;  // say-as
    std::string content;
    // Byte range of the element in the input, from "<" to the end of its end tag.
    std::size_t begin = 0;
    std::size_t end = 0;
};

namespace SSMLTagParser {
// The recognised elements, last element first.
std::vector<SSMLParsedTag> parse(std::string_view text, const SsmlLimits& limits = {});
}  // namespace SSMLTagParser

namespace SSMLProcessor {
SSMLProcessingResult process(std::string_view text, const SsmlLimits& limits = {});
}  // namespace SSMLProcessor

}  // namespace ossavin
