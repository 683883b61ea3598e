#pragma once
// The word structure of SentencePiece vocabulary pieces that the decoders
// and the chunk merging read: a piece that begins with the word-boundary
// mark "▁" (or a space) starts a word. Pure functions.

#include <string>
#include <string_view>

#include "ossavin/asr/parakeet/asr_types.h"

namespace ossavin {

// The id's piece, or nullptr when the vocabulary has none.
const std::string* findPiece(const Vocabulary& vocabulary, int id);

// The id's piece, empty when the vocabulary has none.
std::string_view pieceOrEmpty(const Vocabulary& vocabulary, int id);

// Begins with "▁" or a space.
bool pieceStartsWord(std::string_view piece);

// The piece without the one leading "▁" or space that starts a word.
std::string_view pieceAfterWordStart(std::string_view piece);

// Every character is punctuation or a symbol (true for an empty piece):
// such a piece carries no word.
bool pieceIsPunctuationOrSymbols(std::string_view piece);

}  // namespace ossavin
