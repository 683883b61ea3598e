#pragma once
// Phoneme symbols to the ids the LuxTTS text encoder expects, from the
// repository's "tokens.txt": one "symbol<TAB>id" line per symbol, "_" being
// the pad symbol. Immutable once read; safe to share between threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

class LuxTtsTokenizer {
public:
    // Bounds on a tokens file: the real one holds a few hundred short lines.
    static constexpr std::uintmax_t kMaximumFileBytes = 1u << 20;
    static constexpr std::size_t kMaximumSymbols = 65536;

    // Reads the file (opened without following a link at its place). Throws
    // LuxTtsError::tokenizerFailed when it cannot be read, is larger than the
    // limits, has a malformed or duplicate line, or lacks "_".
    explicit LuxTtsTokenizer(const std::filesystem::path& tokensFile);
    // Parses the text of a tokens file; the same failures.
    static LuxTtsTokenizer fromText(std::string_view text);

    // One id per Unicode scalar found in the table; unknown scalars are
    // dropped and named once in a warning of the "LuxTtsTokenizer" logger.
    std::vector<int> tokenIds(std::string_view phonemes) const;
    // The ids of the symbols found in the table, in order.
    std::vector<int> tokenIds(const std::vector<std::string>& tokens) const;

    const std::map<std::string, int, std::less<>>& tokenToId() const noexcept { return tokenToId_; }
    int padId() const noexcept { return padId_; }
    std::size_t vocabSize() const noexcept { return tokenToId_.size(); }

private:
    LuxTtsTokenizer() = default;
    std::map<std::string, int, std::less<>> tokenToId_;
    int padId_ = 0;
};

}  // namespace ossavin
