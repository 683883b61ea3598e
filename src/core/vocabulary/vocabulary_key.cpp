/*
 * Computes the key by which terms are matched, trying the phrase key first and otherwise rejoining
 * the pieces between white space with single spaces before normalising, so spacing differences do
 * not separate equal terms.
 */
#include "core/vocabulary/vocabulary_key.h"

#include "base/text/character_set.h"
#include "core/vocabulary/transcript_lexical_normalizer.h"

namespace vantoril::core {

std::string VocabularyKey::term(std::string_view text) {
    if (std::optional<std::string> key = TranscriptLexicalNormalizer::phraseKey(text)) return std::move(*key);
    std::string collapsed;
    for (std::string_view piece : base::text::splitAtWhitespace(text)) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed.append(piece);
    }
    return TranscriptLexicalNormalizer::normalized(collapsed);
}

}  // namespace vantoril::core
