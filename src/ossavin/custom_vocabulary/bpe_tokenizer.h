#pragma once
// Character-level byte-pair encoding read from a model's "tokenizer.json":
// the text is lower-cased, NFKC-normalised, spaces become the word-boundary
// mark "▁", the characters (grapheme clusters) are merged by the ranked merge
// rules, and the final pieces are looked up (added tokens first, then the
// vocabulary, then "<unk>", else 0). No other pre-tokenisation is applied and
// nothing else in the file (normalisers, pre-tokenisers, their patterns) is
// read or run.
//
// Immutable after loading: one instance may be shared by any number of
// threads.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "ossavin/shared/asr_constants.h"

namespace ossavin {

class BpeTokenizerError : public base::Error {
public:
    enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
    // "tokenizer.json not found at <path>"
    static BpeTokenizerError fileNotFound(const std::filesystem::path& file);
    // "Invalid JSON: <detail>"
    static BpeTokenizerError invalidJSON(const std::string& detail);
    // "Missing required field: <dotted path>"
    static BpeTokenizerError missingField(const std::string& field);
    // "Unsupported tokenizer type: <type>. Only 'BPE' is supported."
    static BpeTokenizerError unsupportedTokenizerType(const std::string& type);
    Kind kind() const noexcept { return kind_; }

private:
    BpeTokenizerError(Kind kind, const char* label, const std::string& message);
    Kind kind_;
};

class BpeTokenizer {
public:
    static constexpr std::string_view wordBoundary = ASRConstants::sentencePieceWordBoundary;

    // Reads folder/"tokenizer.json". Missing file: fileNotFound. Read and
    // JSON parse errors are thrown unchanged; a malformed structure is a
    // BpeTokenizerError; files and tables beyond BoostingInputLimits are a
    // BoostingInputError.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // Token ids of text. addSpecialTokens is accepted and has no effect.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens = false,
                            bool prependWordBoundary = true) const;

    // The text of token ids: pieces joined, "▁" turned into spaces, spaces
    // trimmed at both ends; ids without a piece are skipped.
    std::string decode(const std::vector<int>& ids) const;

    const std::unordered_map<std::string, int>& vocab() const noexcept { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const noexcept { return merges_; }
    const std::unordered_map<std::string, int>& addedTokens() const noexcept { return addedTokens_; }

    BpeTokenizer(std::unordered_map<std::string, int> vocab, std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, int> addedTokens);

private:
    int idOf(const std::string& piece) const;

    std::unordered_map<std::string, int> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, int> addedTokens_;
    // Rank of each merge pair (first rule wins), keyed by left + '\0' + right.
    std::unordered_map<std::string, std::size_t> ranks_;
    // Piece of each id, for decoding (added tokens override the vocabulary).
    std::unordered_map<int, std::string> pieces_;
};

}  // namespace ossavin
