#pragma once
// Mandarin readings: the pinyin syllable (letters, tone, r-colouring), its
// two written forms, and the pinyin dictionary of phrases and characters.
//
// "pinyin_single.bin": records back to back, no header:
//   u32le scalar, u8 count, count x (u8 length L, L bytes UTF-8 reading)
// "pinyin_phrases.bin": records back to back, no header:
//   u16le key length K, K bytes UTF-8 key, u8 count, count x (u8 L, L bytes)
// A later record replaces an earlier one with the same key. Every length is
// checked before it is read; the first bad record refuses the whole file
// with "Mandarin G2P dict <part> is truncated".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_assets.h"

namespace ossavin {

struct MandarinPinyinNormalizer {
    struct Syllable {
        std::string base;  // letters without tone marks, v for ü
        int tone = 5;      // 1-4 the lexical tones, 5 neutral
        bool erhua = false;
        bool operator==(const Syllable&) const = default;
    };

    // A syllable written with tone marks (zhōng): marked vowels lose their
    // mark, the last mark gives the tone (5 without one); any other
    // character is kept as it is. Marks match under canonical equivalence.
    static Syllable normalize(std::string_view text);
    // A syllable with a trailing tone digit 1-5 (zi4, ZHONG1, lü3); none
    // unless every other character is a letter a-z or ü after lower-casing.
    static std::optional<Syllable> parseDigitForm(std::string_view token);
};

class MandarinPinyinDict {
public:
    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<char32_t, std::vector<std::string>>;

    MandarinPinyinDict(Phrases phrases, Singles singles);

    // Throw MandarinAssetError "truncated" on the first bad record, or when
    // the file holds more than limits.maximumRecords records.
    static Singles parseSingles(std::string_view data, const MandarinAssetLimits& limits = {});
    static Phrases parsePhrases(std::string_view data, const MandarinAssetLimits& limits = {});
    // Reads and parses the singles file, then the phrases file.
    static MandarinPinyinDict load(const std::filesystem::path& singlesFile, const std::filesystem::path& phrasesFile,
                                   const MandarinAssetLimits& limits = {});

    const Phrases& phrases() const noexcept { return phrases_; }
    const Singles& singles() const noexcept { return singles_; }
    // The longest phrase in characters, at least 1.
    std::ptrdiff_t maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }

private:
    Phrases phrases_;
    Singles singles_;
    std::ptrdiff_t maxPhraseCharCount_ = 1;
};

}  // namespace ossavin
