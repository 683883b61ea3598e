#pragma once
// Text pieces both Chatterbox tokenizers share: the pair-merge loop of
// byte-pair encoding, the punctuation clean-up both front ends run (with
// their own tables), bounded reading of tokenizer files, and how a string
// from a file may appear in a message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/text/regex.h"
#include "ossavin/tts/shared/byte_pair_merge.h"

namespace ossavin::chatterbox_text {

// Bounds on tokenizer files: their size and the entries they may hold.
inline constexpr std::uintmax_t kMaximumTokenizerFileBytes = std::uintmax_t{64} << 20;
inline constexpr std::size_t kMaximumTokenizerEntries = 2'000'000;

// A string from a file as a message may show it: itself when short
// printable ASCII, else a placeholder.
std::string redacted(std::string_view text, std::size_t maximum = 64);

// The whole file, refused over kMaximumTokenizerFileBytes; a missing file is
// a base::fs::FileError.
std::string readTokenizerFile(const std::filesystem::path& file);

struct AddedToken {
    std::string content;
    int id = 0;
    std::size_t characters = 0;  // grapheme clusters of content
};

// A run of ordinary text or an added token's id (chatterbox_added_tokens.h
// cuts them).
using Segment = std::variant<std::string, int>;

// Every vocabulary and added-token id in 0 ..< rows, else malformedAsset:
// "<prefix>vocab id <id> for '<token>' outside 0..<rows" (or "added-token id").
void validateTokenIds(const std::unordered_map<std::string, int>& vocab, const std::vector<AddedToken>& added,
                      std::int64_t rows, std::string_view prefix);

// Ids of segmented text: an added token's id as it is; each match of the
// split expression in a text run cut into symbols, merged, and each merged
// symbol looked up (a symbol without an id contributes nothing). Stops once
// it holds more than maximumTokens ids, so a text far over a model's window
// is not tokenized to its end; checks for cancellation at every match.
std::vector<int> encodeSegments(const std::vector<Segment>& segments, const base::text::Regex& splitRegex,
                                const MergeRanks& ranks,
                                const std::function<std::vector<std::string>(const std::string&)>& symbolsOf,
                                const std::function<std::optional<int>(const std::string&)>& idOf,
                                std::size_t maximumTokens);

struct PunctuationRules {
    using Replacements = std::vector<std::pair<std::string_view, std::string_view>>;
    Replacements replacements;
    std::vector<std::string_view> sentenceEnds;
    // The result for a text that is empty after clean-up; none keeps it empty.
    std::optional<std::string_view> emptyResult;
};
// The fallback sentence for an empty text.
inline constexpr std::string_view kEmptyTextSentence = "You need to add some text for me to talk.";
// Capitalises a lower-case first character, collapses white space, applies
// the replacements in order, drops trailing spaces and ends the text with a
// sentence mark.
std::string normalizePunctuation(std::string_view text, const PunctuationRules& rules);
// `leading`, then the folds every Chatterbox tokenizer ends with: em and en
// dashes to "-", " ," to ",", curly quotes to straight ones.
PunctuationRules::Replacements withTypographicFolds(PunctuationRules::Replacements leading);

}  // namespace ossavin::chatterbox_text
