/*
 * Looks up a token's piece and tells from its leading mark or its characters whether it starts a
 * word or carries none.
 */
#include "ossavin/asr/parakeet/vocabulary_pieces.h"

#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/shared/asr_constants.h"

namespace ossavin {

// The pointer refers into the vocabulary, and so does the view that pieceOrEmpty makes from it;
// neither may outlive the entry.
const std::string* findPiece(const Vocabulary& vocabulary, int id) {
    auto it = vocabulary.find(id);
    return it == vocabulary.end() ? nullptr : &it->second;
}

std::string_view pieceOrEmpty(const Vocabulary& vocabulary, int id) {
    const std::string* piece = findPiece(vocabulary, id);
    return piece ? std::string_view(*piece) : std::string_view();
}

bool pieceStartsWord(std::string_view piece) {
    return piece.starts_with(ASRConstants::sentencePieceWordBoundary) || piece.starts_with(" ");
}

std::string_view pieceAfterWordStart(std::string_view piece) {
    if (piece.starts_with(ASRConstants::sentencePieceWordBoundary))
        piece.remove_prefix(ASRConstants::sentencePieceWordBoundary.size());
    else if (piece.starts_with(" "))
        piece.remove_prefix(1);
    return piece;
}

bool pieceIsPunctuationOrSymbols(std::string_view piece) {
    // Starts true so that a piece with no scalars passes; a single letter or digit anywhere turns
    // it false for good.
    bool only = true;
    base::text::forEachScalar(piece, [&](char32_t c, std::size_t, std::size_t) {
        if (!base::text::isPunctuation(c) && !base::text::isSymbol(c)) only = false;
    });
    return only;
}

}  // namespace ossavin
