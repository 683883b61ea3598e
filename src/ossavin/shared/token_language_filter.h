#pragma once
// Keeps multilingual recognisers in the writing system of a known language:
// re-picks an emitted token among the model's top-K candidates, keeping only
// pieces whose characters belong to the language's script.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ossavin {

enum class Script { latin, cyrillic, greek };

enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

// All languages in declaration order.
const std::vector<Language>& allLanguages();
// The two-letter code ("en", "sr", ...).
std::string_view toString(Language language);
// Exact codes only: "EN" or "eng" give none.
std::optional<Language> languageFromString(std::string_view code);
Script scriptOf(Language language);

struct TokenLanguageFilter {
    TokenLanguageFilter() = delete;

    struct Choice {
        int tokenId;
        float probability;
        bool operator==(const Choice&) const = default;
    };

    // The best-logit candidate whose piece (boundary marks removed) is in the
    // script, with its probability in the softmax over all considered
    // candidates; none when no candidate fits or the lists are empty.
    static std::optional<Choice> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                            const std::unordered_map<int, std::string>& vocabulary,
                                            Script preferredScript);
    // Every Unicode scalar of the UTF-8 text is accepted by the script; an
    // empty text matches every script; invalid UTF-8 matches none.
    static bool matches(std::string_view text, Script script);
};

}  // namespace ossavin
