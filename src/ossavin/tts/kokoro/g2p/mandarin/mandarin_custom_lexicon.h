#pragma once
// A user's Mandarin pronunciation overrides: word -> tokens, each a pinyin
// syllable with a tone digit (zi4) or, after "@", phoneme text in the
// Kokoro Mandarin symbols (@ㄓ中1). Text file, one word per line:
//   # comment
//   重庆  chong2 qing4
// Everything is validated when the lexicon is built; errors are
// RoveruZedError.inputProcessingFailed "MandarinCustomLexicon: ..." and
// quote the user's text shortened and cleaned.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_assets.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_pinyin.h"

namespace ossavin {

class MandarinCustomLexicon {
public:
    struct Bopomofo {
        std::string text;
        bool operator==(const Bopomofo&) const = default;
    };
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, Bopomofo>;
    using Entries = std::map<std::string, std::vector<Token>>;

    MandarinCustomLexicon() = default;
    explicit MandarinCustomLexicon(Entries entries);
    // Validates and parses every token text.
    static MandarinCustomLexicon fromTexts(const std::map<std::string, std::vector<std::string>>& entries);
    static MandarinCustomLexicon parse(std::string_view text, const MandarinAssetLimits& limits = {});
    static MandarinCustomLexicon load(const std::filesystem::path& file, const MandarinAssetLimits& limits = {});

    const Entries& entries() const noexcept { return entries_; }
    std::size_t maxKeyCharCount() const noexcept { return maxKeyCharCount_; }
    std::size_t count() const noexcept { return entries_.size(); }
    bool isEmpty() const noexcept { return entries_.empty(); }
    // This lexicon with the other's words laid over it.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;
    // The longest word starting at `start` among the characters: its length
    // in characters and its tokens.
    std::optional<std::pair<std::size_t, const std::vector<Token>*>> longestMatch(
        const std::vector<std::string>& characters, std::size_t start) const;

    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    Entries entries_;
    std::size_t maxKeyCharCount_ = 0;
};

}  // namespace ossavin
