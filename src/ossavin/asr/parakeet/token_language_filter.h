#pragma once
// Recognition languages of the multilingual decoder, their scripts, and the
// filter that keeps decoded tokens in a script.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
    finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
    croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

enum class Script { latin, cyrillic, greek };

// cyrillic for russian, ukrainian, belarusian, bulgarian and serbian; greek
// for greek; latin otherwise.
Script scriptOf(Language language) noexcept;

struct TokenLanguageFilter {
    struct Candidate {
        std::int64_t tokenId;
        float probability;
    };

    // True when every scalar of the UTF-8 text lies in the script's ranges
    // (an empty text matches; malformed UTF-8 does not).
    static bool matches(std::string_view text, Script script);

    // Best candidate among the first min(ids, logits) whose piece, without
    // "▁", is empty or in the script; its probability is the softmax of its
    // logit over those logits (0 when not computable).
    static std::optional<Candidate> filterTopK(const std::vector<std::int64_t>& topKIds,
                                               const std::vector<float>& topKLogits,
                                               const std::map<std::int64_t, std::string>& vocabulary,
                                               Script preferredScript);
};

}  // namespace ossavin
