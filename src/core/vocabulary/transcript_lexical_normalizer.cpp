#include "core/vocabulary/transcript_lexical_normalizer.h"

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"

namespace vantoril::core {

namespace {

using base::text::CharacterSet;

const CharacterSet& alphanumerics() {
    static const CharacterSet set = CharacterSet::alphanumerics();
    return set;
}

const CharacterSet& wordScalars() {
    static const CharacterSet set =
        CharacterSet::alphanumerics().united(CharacterSet::nonBaseCharacters()).united(CharacterSet::of("_'\u2019"));
    return set;
}

bool isWordCharacter(std::string_view grapheme) {
    bool hasAlphanumeric = false;
    bool allWord = true;
    base::text::forEachScalar(grapheme, [&](char32_t scalar, std::size_t, std::size_t) {
        if (alphanumerics().contains(scalar)) hasAlphanumeric = true;
        if (!wordScalars().contains(scalar)) allWord = false;
    });
    return hasAlphanumeric && allWord;
}

std::string normalize(std::string_view token) {
    const base::text::FoldOptions options{
        .caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = true};
    return base::text::lowercased(base::text::folded(token, options));
}

}  // namespace

std::vector<TranscriptLexicalNormalizer::WordToken> TranscriptLexicalNormalizer::tokens(std::string_view text) {
    std::vector<WordToken> result;
    if (text.empty()) return result;
    const std::vector<std::size_t> bounds = base::text::graphemeBoundaries(text);
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view grapheme = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (isWordCharacter(grapheme)) {
            if (!start) start = bounds[i];
            continue;
        }
        if (start) {
            result.push_back({{*start, bounds[i]}, normalize(text.substr(*start, bounds[i] - *start))});
            start.reset();
        }
    }
    if (start) result.push_back({{*start, text.size()}, normalize(text.substr(*start))});
    return result;
}

std::optional<std::string> TranscriptLexicalNormalizer::phraseKey(std::string_view phrase) {
    const std::vector<WordToken> words = tokens(phrase);
    if (words.empty()) return std::nullopt;
    std::size_t cursor = 0;
    std::string key;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!base::text::isWhiteSpaceOnly(phrase.substr(cursor, words[i].range.begin - cursor))) return std::nullopt;
        if (i) key += keySeparator;
        key += words[i].normalized;
        cursor = words[i].range.end;
    }
    if (!base::text::isWhiteSpaceOnly(phrase.substr(cursor))) return std::nullopt;
    return key;
}

}  // namespace vantoril::core
