#pragma once
// The Nano engine's tokenizer: byte-level BPE of the GPT-2 kind. Added tokens
// are cut out first, the rest is pre-split by the GPT-2 expression, every
// piece's UTF-8 bytes are mapped to printable characters, merged by ranked
// pairs and looked up in the vocabulary. Built once per model set from
// "tokenizer/vocab.json", "tokenizer/merges.txt" and
// "tokenizer/added_tokens.json", then read-only.

#include <array>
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

class ChatterboxNanoTokenizer {
public:
    // Reads the three files in this order. File and UTF-8 errors pass
    // through; a JSON file that is not JSON or of a malformed layout is
    // ChatterboxError::malformedAsset.
    ChatterboxNanoTokenizer(const std::filesystem::path& vocabFile, const std::filesystem::path& mergesFile,
                            const std::filesystem::path& addedTokensFile);

    void validate(std::int64_t embeddingRows) const;
    // Ids in text order; symbols missing from the vocabulary are dropped.
    // Tokenizing stops once more than maximumTokens ids are made.
    std::vector<int> encode(std::string_view text,
                            std::size_t maximumTokens = std::numeric_limits<std::size_t>::max()) const;
    static std::string puncNorm(std::string_view text);

    // The GPT-2 byte encoder: printable bytes keep their code point, the
    // other 68 take U+0100 onward in ascending byte order.
    static std::array<std::string, 256> bytesToUnicode();

private:
    std::unordered_map<std::string, int> vocab_;
    chatterbox_text::AddedTokenSet addedTokens_;
    MergeRanks mergeRank_;
    base::text::Regex splitRegex_;
    std::array<std::string, 256> byteChars_;
};

}  // namespace ossavin
