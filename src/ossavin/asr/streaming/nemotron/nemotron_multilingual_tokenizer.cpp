/*
 * Joins vocabulary pieces into clean text while diverting language tags into a detected language,
 * and finds the tag id for a given code.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_tokenizer.h"

#include <utility>

namespace ossavin {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const std::int64_t> ids) const {
    NemotronMultilingualDecoded result;
    std::string joined;
    for (std::int64_t id : ids) {
        if (langTagTokenIds_.contains(id)) {
            // A tag whose id has no piece leaves the language unset, so a later tag can still
            // supply it. Tags are dropped from the text either way.
            if (!result.detectedLanguage)
                if (auto piece = base_.piece(id)) result.detectedLanguage = stripAngleBrackets(*piece);
            continue;
        }
        if (auto piece = base_.piece(id)) joined += *piece;
    }
    std::string text = Tokenizer::trimHorizontalSpace(Tokenizer::replaceWordBoundaries(joined));
    result.text.reserve(text.size());
    // A space is kept only after a non-space, so "a   b" becomes "a b". Tabs inside the text stay.
    for (char ch : text)
        if (ch != ' ' || result.text.empty() || result.text.back() != ' ') result.text.push_back(ch);
    return result;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(const std::string& language) const {
    const std::string tag = "<" + language + ">";
    // The set is ordered, so the lowest id wins if two share a piece.
    for (std::int64_t id : langTagTokenIds_)
        if (base_.piece(id) == tag) return id;
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(const std::string& piece) {
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') return piece.substr(1, piece.size() - 2);
    return piece;
}

}  // namespace ossavin
