#pragma once
// Reading NeuTTS's "tokenizer.json" as parser events, so the memory it takes
// is the text and the tables kept from it, never a tree of the document:
// the vocabulary, the merges ranked by position, the added tokens and the
// Split pre-tokenizer's pattern.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ossavin/tts/shared/byte_pair_merge.h"

namespace ossavin {

struct NeuTtsTokenizerFile {
    std::unordered_map<std::string, int> vocab;  // entries whose id is a 32-bit integer
    std::unordered_map<std::string, int> addedTokens;
    MergeRanks mergeRanks;
    std::optional<std::string> pattern;  // none: the file names none
};

// Errors: NeuTtsError::malformedTokenizerJson ("not valid JSON", "root is
// not an object", "missing model.vocab", "missing model.merges", a table
// over maxTokenizerEntries). The last of duplicate keys wins, as in a tree.
NeuTtsTokenizerFile readNeuTtsTokenizerFile(std::string_view json);

}  // namespace ossavin
