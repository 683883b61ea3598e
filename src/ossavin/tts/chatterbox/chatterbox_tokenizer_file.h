#pragma once
// Reading the multilingual tokenizer's JSON file: the vocabulary
// ("model" -> "vocab"), the merges ("model" -> "merges", ranked by
// position) and the added tokens ("added_tokens"). The file is walked as
// parser events, so the memory it takes is the file and the tables read
// from it, never a tree of the whole document.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "ossavin/tts/chatterbox/chatterbox_text_support.h"

namespace ossavin::chatterbox_text {

struct TokenizerFile {
    std::unordered_map<std::string, int> vocab;
    std::vector<AddedToken> addedTokens;  // in file order
    MergeRanks mergeRanks;
};

// File errors pass through; a document that is not JSON, or whose layout is
// wrong, is ChatterboxError::malformedAsset, whose text quotes none of the
// file beyond short printable names (redacted()). Later duplicate keys win,
// as in a tree of the document.
TokenizerFile readMultilingualTokenizer(const std::filesystem::path& file);

// A flat JSON object of string keys and 32-bit integer ids, read the same
// way; errors name the file.
std::unordered_map<std::string, int> readIdObject(const std::filesystem::path& file);

}  // namespace ossavin::chatterbox_text
