#pragma once
// The multilingual engine's tokenizer: byte-pair encoding over Unicode
// scalars after compatibility decomposition, with added tokens in square
// brackets for the language tag ("[en]") and for spaces ("[SPACE]"). Built
// once per model set from "tokenizer/grapheme_mtl_merged_expanded_v1.json"
// and then read-only, so any number of threads may encode at once.

#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text/regex.h"
#include "ossavin/tts/chatterbox/chatterbox_added_tokens.h"
#include "ossavin/tts/chatterbox/chatterbox_text_support.h"

namespace ossavin {

class ChatterboxTokenizer {
public:
    // Reads the JSON file ("model" -> "vocab" and "merges", top-level
    // "added_tokens") without building a tree of it. File errors pass
    // through; a file that is not JSON or of a malformed layout is
    // ChatterboxError::malformedAsset.
    explicit ChatterboxTokenizer(const std::filesystem::path& tokenizerJson);

    // Every id must be a row of the text embedding table.
    void validate(std::int64_t embeddingRows) const;

    // Lower-cased, decomposed (NFKD) text behind the "[<language>]" tag, spaces
    // as "[SPACE]"; symbols missing from the vocabulary become the unknown id.
    // Tokenizing stops once more than maximumTokens ids are made.
    std::vector<int> encode(std::string_view text, std::string_view languageId,
                            std::size_t maximumTokens = std::numeric_limits<std::size_t>::max()) const;

    // The punctuation clean-up the synthesizer runs before encoding.
    static std::string puncNorm(std::string_view text);

    int unknownId() const noexcept { return unkId_; }

private:
    std::unordered_map<std::string, int> vocab_;
    chatterbox_text::AddedTokenSet addedTokens_;
    MergeRanks mergeRank_;
    int unkId_ = 1;
    base::text::Regex splitRegex_;
};

}  // namespace ossavin
