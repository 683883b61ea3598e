#pragma once
// Byte-level BPE of the NeuTTS language model, read from the repository's
// "tokenizer.json": text is split by the file's pre-tokenising pattern, each
// piece's UTF-8 bytes become the byte alphabet's symbols, symbols merge by
// rank and the results are looked up in the vocabulary. Immutable once
// built, so any number of threads may encode at once.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text/regex.h"

namespace ossavin {

class NeuTtsBpeTokenizer {
public:
    // The pattern used when the file names none.
    static constexpr std::string_view kDefaultPattern =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| "
        "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
        "\\s+(?!\\S)|\\s+";

    // Reads at most maxTokenizerBytes without following a link, and without
    // a tree of the document. Errors: the file's (base::fs::FileError),
    // malformedTokenizerJson ("not valid JSON", "root is not an object",
    // "missing model.vocab", "missing model.merges", or a table over
    // maxTokenizerEntries), pattern errors.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJson);
    static NeuTtsBpeTokenizer fromJson(std::string_view json);

    // Never fails; symbols missing from the vocabulary are dropped.
    std::vector<int> encode(std::string_view text) const;

    const std::unordered_map<std::string, int>& vocab() const noexcept { return vocab_; }
    const std::unordered_map<std::string, int>& addedTokens() const noexcept { return addedTokens_; }
    // A special token's id: the added tokens first, then the vocabulary.
    std::optional<int> specialId(std::string_view text) const;
    const std::string& pattern() const noexcept { return splitRegex_.pattern(); }

private:
    NeuTtsBpeTokenizer(std::unordered_map<std::string, int> vocab, std::unordered_map<std::string, int> addedTokens,
                       std::unordered_map<std::string, int> mergeRank, const std::string& pattern);

    std::unordered_map<std::string, int> vocab_;
    std::unordered_map<std::string, int> addedTokens_;
    std::unordered_map<std::string, int> mergeRank_;
    base::text::Regex splitRegex_;
    std::array<std::string, 256> byteChars_;
};

}  // namespace ossavin
