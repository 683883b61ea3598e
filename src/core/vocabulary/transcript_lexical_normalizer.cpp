/*
 * Cuts text into words and reduces phrases to keys that are equal when the words are equal apart
 * from case, diacritics and width. Text made of ASCII bytes takes a short path that works on
 * single bytes; other text is cut into graphemes, and each run of word graphemes becomes a token.
 * Phrase keys of such text are built from its tokens and their byte ranges. Both paths have to
 * agree on what a word is, so a change to one needs the same change in the other.
 */
#include "core/vocabulary/transcript_lexical_normalizer.h"

#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"

namespace vantoril::core {

namespace {

using base::text::CharacterSet;

// The set is built on the first call and shared by later ones, since it is consulted for each
// scalar.
const CharacterSet& alphanumerics() {
    static const CharacterSet set = CharacterSet::alphanumerics();
    return set;
}

const CharacterSet& wordScalars() {
    static const CharacterSet set =
        CharacterSet::alphanumerics().united(CharacterSet::nonBaseCharacters()).united(CharacterSet::of("_'\u2019"));
    return set;
}

// The two flags answer separate questions: "e" with a combining accent passes both, a lone "_"
// fails the first, and a grapheme holding a letter plus a foreign scalar fails the second.
bool isWordCharacter(std::string_view grapheme) {
    bool hasAlphanumeric = false;
    bool allWord = true;
    base::text::forEachScalar(grapheme, [&](char32_t scalar, std::size_t, std::size_t) {
        if (alphanumerics().contains(scalar)) hasAlphanumeric = true;
        if (!wordScalars().contains(scalar)) allWord = false;
    });
    return hasAlphanumeric && allWord;
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool isAsciiAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII text needs none of ICU: every byte is a character (CR LF is not a
// word character either way), the word characters are letters and digits,
// and folding is plain lower-casing.
std::vector<TranscriptLexicalNormalizer::WordToken> asciiTokens(std::string_view text) {
    std::vector<TranscriptLexicalNormalizer::WordToken> result;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isAsciiAlphanumeric(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && isAsciiAlphanumeric(text[i])) ++i;
        result.push_back({{start, i}, TranscriptLexicalNormalizer::normalized(text.substr(start, i - start))});
    }
    return result;
}

// The phrase key of an ASCII text in one pass: letters and digits lower-cased,
// runs of the ASCII white space (tab to carriage return, space) between words
// turned into one separator, anything else no key.
std::optional<std::string> asciiPhraseKey(std::string_view phrase) {
    std::string key;
    key.reserve(phrase.size());
    bool pendingSeparator = false;
    for (char c : phrase) {
        if (isAsciiAlphanumeric(c)) {
            // The separator is written only once a further word begins, so white space at either
            // end leaves no trace: " New  York " becomes "new", U+001F, "york".
            if (pendingSeparator && !key.empty()) key += TranscriptLexicalNormalizer::keySeparator;
            pendingSeparator = false;
            key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
            pendingSeparator = true;
        } else {
            return std::nullopt;
        }
    }
    // Reached with an empty key when the phrase is empty or holds only white space.
    if (key.empty()) return std::nullopt;
    return key;
}

}  // namespace

std::string TranscriptLexicalNormalizer::normalized(std::string_view text) {
    // Lower-casing suffices here, because ASCII letters carry no diacritics or width variants.
    if (isAscii(text)) return base::text::asciiLowercased(text);
    const base::text::FoldOptions options{
        .caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = true};
    return base::text::lowercased(base::text::folded(text, options));
}

std::vector<TranscriptLexicalNormalizer::WordToken> TranscriptLexicalNormalizer::tokens(std::string_view text) {
    std::vector<WordToken> result;
    if (text.empty()) return result;
    if (isAscii(text)) return asciiTokens(text);
    const std::vector<std::size_t> bounds = base::text::graphemeBoundaries(text);
    std::optional<std::size_t> start;
    // Neighbouring offsets enclose one grapheme, so the loop stops one short of the last offset.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view grapheme = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (isWordCharacter(grapheme)) {
            if (!start) start = bounds[i];
            continue;
        }
        // The first grapheme that is not a word character closes the open run; the token ends
        // where that grapheme begins.
        if (start) {
            result.push_back({{*start, bounds[i]}, normalized(text.substr(*start, bounds[i] - *start))});
            start.reset();
        }
    }
    // A token that reaches the end of the text has no following grapheme to close it.
    if (start) result.push_back({{*start, text.size()}, normalized(text.substr(*start))});
    return result;
}

std::optional<std::string> TranscriptLexicalNormalizer::phraseKey(std::string_view phrase) {
    if (isAscii(phrase)) return asciiPhraseKey(phrase);
    const std::vector<WordToken> words = tokens(phrase);
    if (words.empty()) return std::nullopt;
    std::size_t cursor = 0;
    std::string key;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Checks the gap before each token. In "é-b" the tokens cover bytes 0 to 2 and 3 to 4, the
        // gap holds "-", and the phrase gets no key.
        if (!base::text::isWhiteSpaceOnly(phrase.substr(cursor, words[i].range.begin - cursor))) return std::nullopt;
        if (i) key += keySeparator;
        key += words[i].normalized;
        cursor = words[i].range.end;
    }
    // The loop looks only at gaps before tokens, so what follows the last one is checked here.
    if (!base::text::isWhiteSpaceOnly(phrase.substr(cursor))) return std::nullopt;
    return key;
}

}  // namespace vantoril::core
